#include "support/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvenor::support {
namespace {

struct UrlCase {
    std::string input;
    std::optional<std::string> href;  // nullopt: the input must not parse
};

class UrlParseTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParseTest, SerialisesAsTheStandardDoesAndReparsesToItself) {
    const auto& [input, href] = GetParam();
    const auto url = parse_url(input);
    ASSERT_EQ(url.has_value(), href.has_value()) << input;
    if (!url) {
        return;
    }
    EXPECT_EQ(url->href(), *href) << input;
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << input;
    EXPECT_EQ(again->href(), *href) << input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParseTest,
    ::testing::Values(
        // Scheme and authority slashes.
        UrlCase{"HTTPS://H", "https://h/"}, UrlCase{"https:///h", "https://h/"},
        UrlCase{"https:h", "https://h/"}, UrlCase{"https:\\\\h\\p", "https://h/p"},
        UrlCase{"1https://h", std::nullopt}, UrlCase{"/relative", std::nullopt},
        UrlCase{"no-scheme", std::nullopt}, UrlCase{"", std::nullopt},
        UrlCase{"file:///etc/passwd", std::nullopt},
        // Stripped and removed characters.
        UrlCase{" https://h ", "https://h/"}, UrlCase{"\x01https://h\x1f", "https://h/"},
        UrlCase{"ht\ttps://h\n/p\r", "https://h/p"},
        // Query and fragment: empty ones count.
        UrlCase{"https://h?", "https://h/?"}, UrlCase{"https://h#", "https://h/#"},
        UrlCase{"https://h/?q=a b'\"", "https://h/?q=a%20b%27%22"},
        UrlCase{"zentrik://h/?q=a b'", "zentrik://h/?q=a%20b'"},
        UrlCase{"https://h/#a b#c", "https://h/#a%20b#c"},
        // Ports: the default one is dropped.
        UrlCase{"https://h:443/", "https://h/"}, UrlCase{"https://h:0443", "https://h/"},
        UrlCase{"http://h:80/", "http://h/"}, UrlCase{"https://h:80/", "https://h:80/"},
        UrlCase{"https://h:", "https://h/"}, UrlCase{"https://h:65535", "https://h:65535/"},
        UrlCase{"https://h:65536", std::nullopt}, UrlCase{"https://h:4x3", std::nullopt},
        UrlCase{"https://:443", std::nullopt},
        // User info.
        UrlCase{"https://u:p@h/", "https://u:p@h/"}, UrlCase{"https://u:@h", "https://u@h/"},
        UrlCase{"https://a@b@h", "https://a%40b@h/"}, UrlCase{"https://u:p:q@h", "https://u:p%3Aq@h/"},
        UrlCase{"https://u@", std::nullopt},
        // Paths: dot segments and percent-encoding.
        UrlCase{"https://h/a/./b/../c", "https://h/a/c"}, UrlCase{"https://h/a/%2e%2E/b", "https://h/b"},
        UrlCase{"https://h/a/..", "https://h/"}, UrlCase{"https://h/../../x", "https://h/x"},
        UrlCase{"https://h/\xC3\xA4 b{}", "https://h/%C3%A4%20b%7B%7D"},
        UrlCase{"https://h/%41", "https://h/%41"}, UrlCase{"https://h/\xFF", "https://h/%EF%BF%BD"},
        // Hosts: lower-cased, percent-decoded, checked.
        UrlCase{"https://%41.b/", "https://a.b/"}, UrlCase{"https://h%2F", std::nullopt},
        UrlCase{"https://h h", std::nullopt}, UrlCase{"https://h<", std::nullopt},
        UrlCase{"https://a%25b", std::nullopt}, UrlCase{"https://h\x7F", std::nullopt},
        UrlCase{"https://h\xC3\xA9llo", std::nullopt},
        UrlCase{"https://XN--MNCHEN-3YA.de", "https://xn--mnchen-3ya.de/"},
        UrlCase{"https://xn--.de", std::nullopt}, UrlCase{"https://xn--ab$c.de", std::nullopt},
        // IPv4 in its WHATWG number forms.
        UrlCase{"https://127.1", "https://127.0.0.1/"}, UrlCase{"https://0x7f.0.0.01", "https://127.0.0.1/"},
        UrlCase{"https://1.2.3.4.", "https://1.2.3.4/"}, UrlCase{"https://4294967295", "https://255.255.255.255/"},
        UrlCase{"https://4294967296", std::nullopt}, UrlCase{"https://256.0.0.1", std::nullopt},
        UrlCase{"https://1.2.3.4.5", std::nullopt}, UrlCase{"https://foo.1", std::nullopt},
        UrlCase{"https://1.2.09", std::nullopt}, UrlCase{"https://foo.bar", "https://foo.bar/"},
        // IPv6.
        UrlCase{"https://[0:0::1]", "https://[::1]/"},
        UrlCase{"https://[2001:DB8::1]:8080/", "https://[2001:db8::1]:8080/"},
        UrlCase{"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
        UrlCase{"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"},
        UrlCase{"https://[::1", std::nullopt}, UrlCase{"https://[1:2:3:4:5:6:7:8:9]", std::nullopt},
        UrlCase{"https://[::1.2.3]", std::nullopt}, UrlCase{"https://[:1]", std::nullopt},
        // Non-special schemes: opaque host kept as written, optional path, opaque paths.
        UrlCase{"zentrik://auth/callback?code=a&state=b&code=c", "zentrik://auth/callback?code=a&state=b&code=c"},
        UrlCase{"ZENTRIK://AUTH/Callback", "zentrik://AUTH/Callback"},
        UrlCase{"zentrik://a%41\xC3\xA9/", "zentrik://a%41%C3%A9/"}, UrlCase{"zentrik://auth", "zentrik://auth"},
        UrlCase{"zentrik:///x", "zentrik:///x"}, UrlCase{"zentrik://h:1/x", "zentrik://h:1/x"},
        UrlCase{"zentrik:/.//x", "zentrik:/.//x"}, UrlCase{"zentrik:x y", "zentrik:x y"},
        UrlCase{"zentrik:x ?q", "zentrik:x%20?q"}, UrlCase{"zentrik://h/a\\b", "zentrik://h/a\\b"},
        UrlCase{"zentrik://h\\p", std::nullopt}, UrlCase{"zentrik://h h", std::nullopt}, UrlCase{"zentrik://:1", std::nullopt}));

TEST(UrlTest, SpecialUrlComponents) {
    const auto url = parse_url(" HTTPS://User:Pa%20ss@Example.COM:8443/a/b?x=1#frag ");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "User");
    EXPECT_EQ(url->password(), "Pa%20ss");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->origin(), "https://example.com:8443");
}

TEST(UrlTest, AbsentAndEmptyQueryAndFragmentDiffer) {
    const auto plain = parse_url("https://h");
    const auto empty = parse_url("https://h?#");
    ASSERT_TRUE(plain && empty);
    EXPECT_EQ(plain->query(), std::nullopt);
    EXPECT_EQ(plain->fragment(), std::nullopt);
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_EQ(plain->port(), std::nullopt);
}

TEST(UrlTest, DeepLinkComponents) {
    const auto url = parse_url("zentrik://auth/callback?code=a+b&state=s");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "zentrik");
    EXPECT_EQ(url->host(), "auth");
    EXPECT_EQ(url->path(), "/callback");
    EXPECT_EQ(url->query(), "code=a+b&state=s");
    EXPECT_FALSE(url->is_special());
    EXPECT_EQ(url->origin(), std::nullopt);

    const auto opaque = parse_url("mailto:someone@example.com");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->host(), std::nullopt);
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_EQ(opaque->path(), "someone@example.com");
}

TEST(FormUrlencodedTest, ParsesPairsInOrderWithDuplicates) {
    const FormPairs expected{{"code", "a"}, {"state", "b c"}, {"code", "+"}};
    EXPECT_EQ(parse_form_urlencoded("code=a&state=b+c&code=%2B"), expected);
}

TEST(FormUrlencodedTest, DecodingTable) {
    struct Case {
        std::string input;
        FormPairs pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"&&a&=b&", {{"a", ""}, {"", "b"}}},
        {"a==b", {{"a", "=b"}}},
        {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
        {"%C3%A9=%E2%82%AC", {{"\xC3\xA9", "\xE2\x82\xAC"}}},
        // Invalid UTF-8 after decoding: each maximal bad subpart becomes one U+FFFD.
        {"a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"a=%E2%82x", {{"a", "\xEF\xBF\xBDx"}}},
        {"a=%ED%A0%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    };
    for (const auto& [input, pairs] : cases) {
        EXPECT_EQ(parse_form_urlencoded(input), pairs) << input;
    }
}

TEST(FormUrlencodedTest, SerialisesWithTheFormSetAndRoundTrips) {
    const FormPairs link{{"id", "outbound-0123456789abcdef0123456789abcdef"}, {"path", "/work/abc"}};
    EXPECT_EQ(serialize_form_urlencoded(link),
              "id=outbound-0123456789abcdef0123456789abcdef&path=%2Fwork%2Fabc");

    const FormPairs odd{{"a b", "*-._~!'()"}, {"\xC3\xA9", "+&="}, {"", ""}};
    const std::string text = serialize_form_urlencoded(odd);
    EXPECT_EQ(text, "a+b=*-._%7E%21%27%28%29&%C3%A9=%2B%26%3D&=");
    EXPECT_EQ(parse_form_urlencoded(text), odd);
}

}  // namespace
}  // namespace halvenor::support
