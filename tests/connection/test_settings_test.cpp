/*
 * Tests for read_test_overrides, which reads a fixed set of HALVENOR_TEST_* variables through an
 * injected lookup only when told it runs in an automation build. Each variable is checked apart
 * from the others: a value that fails its rule leaves that override as nullopt and does not stop
 * the rest from being read. FakeEnvironment supplies the lookup and records every name asked for,
 * and the base64 helpers build key values in the forms the reader expects. The tables list
 * accepted values next to near misses, so each rule's boundary is pinned by one case on either
 * side.
 */
#include "connection/test_settings.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvenor::connection {
namespace {

std::string base64(std::string_view bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating zero, so a 32-byte key gets 45 bytes here: 44
  // characters of text and the zero.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// A public key made for the test, as standard base64.
std::string fresh_public_key() {
  std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string secret_key(crypto_sign_SECRETKEYBYTES, '\0');
  // Key generation needs libsodium set up. sodium_init returns 1 when it is already set up, so any
  // result of zero or more counts as success.
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                      reinterpret_cast<unsigned char*>(secret_key.data()));
  return base64(public_key);
}

// The two-line public-key file of the signing tool, base64-encoded as the compiled update key is.
std::string update_key_file(std::string_view key_line, std::string_view comment = "untrusted comment: minisign public key: 42E9DFEAC831E824") {
  // The key line keeps its own line feed, so the encoded text matches a file that ends in a
  // newline.
  return base64(std::string(comment) + "\n" + std::string(key_line) + "\n");
}

constexpr std::string_view kKeyLine = "RWQk6DHI6t/pQpFXIWg5ntbx7xuGasR+Oy7ngwSquJUDo3cdvaPLaMXF";

struct FakeEnvironment {
  // std::less<> lets find take the string_view name directly without building a std::string for
  // each lookup.
  std::map<std::string, std::string, std::less<>> values;
  // Mutable because lookup() is const and its lambda appends to this list. A test can then check
  // whether the reader asked for anything.
  mutable std::vector<std::string> asked{};

  EnvironmentLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
};

TEST(TestOverrides, OnlyAnAutomationBuildReadsThem) {
  const std::string key = fresh_public_key();
  FakeEnvironment environment{.values = {{"HALVENOR_TEST_DOWNLOAD_ORIGIN", "https://127.0.0.1:40123"},
                                         {"HALVENOR_TEST_RELEASE_KEY", "test-release.key_1:" + key},
                                         {"HALVENOR_TEST_UPDATE_PUBLIC_KEY", update_key_file(kKeyLine)},
                                         {"HALVENOR_TEST_RUN_REQUEST_TIMEOUT", "5"},
                                         {"HALVENOR_TEST_REQUEST_TIMEOUT", "300"},
                                         {"HALVENOR_TEST_SELF_TEST_LIMIT", "90"},
                                         {"HALVENOR_TEST_KEYRING_CALL_BOUND", "45"},
                                         {"HALVENOR_TEST_PAGE_SCRIPT", "/tmp/first.js"}}};

  // With the automation flag false the result must equal the all-empty TestOverrides, even though
  // every variable is set to a valid value.
  EXPECT_EQ(read_test_overrides(environment.lookup(), false), TestOverrides{});
  // Stronger than the line above: the reader must not even query the environment when the flag is
  // false.
  EXPECT_TRUE(environment.asked.empty());

  const TestOverrides overrides = read_test_overrides(environment.lookup(), true);
  EXPECT_EQ(overrides.download_origin, "https://127.0.0.1:40123");
  EXPECT_EQ(overrides.release_key, (ReleaseKey{"test-release.key_1", key}));
  EXPECT_EQ(overrides.update_public_key, update_key_file(kKeyLine));
  EXPECT_EQ(overrides.run_request_timeout, std::chrono::seconds(5));
  EXPECT_EQ(overrides.request_timeout, std::chrono::seconds(300));
  EXPECT_EQ(overrides.self_test_limit, std::chrono::seconds(90));
  EXPECT_EQ(overrides.keyring_call_bound, std::chrono::seconds(45));
  EXPECT_EQ(overrides.page_script, std::filesystem::path("/tmp/first.js"));

  // An empty environment gives every field nullopt rather than a default value.
  EXPECT_EQ(read_test_overrides(FakeEnvironment{}.lookup(), true), TestOverrides{});
  // A relative path would depend on where the program was started from.
  for (const char* path : {"first.js", "", "./first.js"}) {
    const FakeEnvironment relative{.values = {{"HALVENOR_TEST_PAGE_SCRIPT", path}}};
    // "first.js", "" and "./first.js" are all refused, so only an absolute path such as
    // "/tmp/first.js" is kept.
    EXPECT_EQ(read_test_overrides(relative.lookup(), true).page_script, std::nullopt) << path;
  }
}

TEST(TestOverrides, TheDownloadOriginMustBeAnHttpsOrigin) {
  struct Case {
    std::string value;
    std::optional<std::string> origin;
  };
  for (const Case& c : {
           // The value is normalized: the host is lowercased, a lone trailing slash is dropped and
           // the default port 443 is removed. Anything beyond scheme, host and port is refused,
           // such as a path, a query, a fragment or user info, as is a non-https scheme, a missing
           // host or a missing scheme.
           Case{"https://127.0.0.1:40123", "https://127.0.0.1:40123"},
           Case{"https://LOCALHOST:40123/", "https://localhost:40123"},
           Case{"https://downloads.example:443", "https://downloads.example"},
           Case{"http://127.0.0.1:40123", std::nullopt},
           Case{"https://127.0.0.1:40123/downloads", std::nullopt},
           Case{"https://127.0.0.1:40123?x=1", std::nullopt},
           Case{"https://127.0.0.1:40123#top", std::nullopt},
           Case{"https://user@127.0.0.1:40123", std::nullopt},
           Case{"https://", std::nullopt},
           Case{"127.0.0.1:40123", std::nullopt},
           Case{"", std::nullopt},
       }) {
    // SCOPED_TRACE tags each failure with the offending value, since one loop runs all cases.
    SCOPED_TRACE(c.value);
    const FakeEnvironment environment{.values = {{"HALVENOR_TEST_DOWNLOAD_ORIGIN", c.value}}};
    EXPECT_EQ(read_test_overrides(environment.lookup(), true).download_origin, c.origin);
  }
}

TEST(TestOverrides, TheReleaseKeyIsAnIdAndA32ByteKeySplitAtTheFirstColon) {
  const std::string key = fresh_public_key();
  // 31 bytes encode to 44 characters, the same length as a real key, so this case is refused only
  // for the decoded byte count.
  const std::string short_key = base64(std::string(31, 'k'));
  std::string unpadded = key;
  // A 32-byte key encodes to 44 characters ending in one '='. Dropping that character leaves 43
  // characters, which the reader must refuse.
  unpadded.pop_back();
  struct Case {
    std::string value;
    std::optional<ReleaseKey> release_key;
  };
  for (const Case& c : {
           // The id may hold letters, digits, '-', '.' and '_'. Everything after the first colon
           // must be the key, so "a:b:key" fails because the key part then starts with "b:".
           Case{"rk-2026.01_a:" + key, ReleaseKey{"rk-2026.01_a", key}},
           Case{"k:" + key, ReleaseKey{"k", key}},
           Case{key, std::nullopt},               // no id at all
           Case{":" + key, std::nullopt},         // empty id
           Case{"a b:" + key, std::nullopt},      // white space in the id
           Case{"ключ:" + key, std::nullopt},     // not ASCII
           Case{"a:b:" + key, std::nullopt},      // the key part holds a colon
           Case{"k:" + short_key, std::nullopt},  // 31 bytes
           Case{"k:" + unpadded, std::nullopt},   // padding missing
           Case{"k:" + key + "\n", std::nullopt},
           Case{"k:", std::nullopt},
       }) {
    SCOPED_TRACE(c.value);
    const FakeEnvironment environment{.values = {{"HALVENOR_TEST_RELEASE_KEY", c.value}}};
    EXPECT_EQ(read_test_overrides(environment.lookup(), true).release_key, c.release_key);
  }
}

TEST(TestOverrides, TheUpdateKeyIsABase64TwoLinePublicKeyFile) {
  // A key line of 42 bytes that does not start with "Ed".
  const std::string wrong_algorithm = base64("Xy" + std::string(40, 'k'));
  // 79 bytes: the base64 text ends in padding.
  const std::string padded = update_key_file(kKeyLine, "untrusted comment: ke");
  std::string unpadded = padded;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  struct Case {
    const char* name;
    std::string value;
    bool used;
  };
  for (const Case& c : {
           Case{"the compiled key's form", update_key_file(kKeyLine), true},
           Case{"without the last line feed", base64("untrusted comment: k\n" + std::string(kKeyLine)), true},
           Case{"the file itself, not base64", "untrusted comment: k\n" + std::string(kKeyLine) + "\n", false},
           Case{"with padding", padded, true},
           Case{"padding missing", unpadded, false},
           Case{"one line only", base64(std::string(kKeyLine) + "\n"), false},
           Case{"no comment line", update_key_file(kKeyLine, "trusted comment: x"), false},
           Case{"key line too short", update_key_file(kKeyLine.substr(0, 52)), false},
           Case{"another algorithm", update_key_file(wrong_algorithm), false},
           Case{"empty", "", false},
       }) {
    SCOPED_TRACE(c.name);
    const FakeEnvironment environment{.values = {{"HALVENOR_TEST_UPDATE_PUBLIC_KEY", c.value}}};
    const auto overrides = read_test_overrides(environment.lookup(), true);
    EXPECT_EQ(overrides.update_public_key.has_value(), c.used);
    if (c.used) {
      // An accepted value is stored as given, still base64-encoded, and is not decoded or
      // normalized.
      EXPECT_EQ(overrides.update_public_key, c.value);
    }
  }
}

// The sync run's bound and the window's are whole seconds up to the longest request bound (600 s).
TEST(TestOverrides, TheRequestTimeoutsAreWholeSecondsUpToTheLongestRequestBound) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> timeout;
  };
  for (const Case& c : {
           // Only plain decimal digits from 1 to 600 with no leading zero are accepted. Signs,
           // spaces, units, fractions, zero, and a number too large for any integer type are all
           // refused rather than clamped.
           Case{"1", std::chrono::seconds(1)},
           Case{"45", std::chrono::seconds(45)},
           Case{"600", std::chrono::seconds(600)},
           Case{"601", std::nullopt},
           Case{"0", std::nullopt},
           Case{"05", std::nullopt},
           Case{"-5", std::nullopt},
           Case{"+5", std::nullopt},
           Case{" 5", std::nullopt},
           Case{"5s", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"99999999999999999999", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.value);
    const FakeEnvironment environment{
        .values = {{"HALVENOR_TEST_RUN_REQUEST_TIMEOUT", c.value}, {"HALVENOR_TEST_REQUEST_TIMEOUT", c.value}}};
    const TestOverrides overrides = read_test_overrides(environment.lookup(), true);
    EXPECT_EQ(overrides.run_request_timeout, c.timeout);
    EXPECT_EQ(overrides.request_timeout, c.timeout);
  }
}

// The update's self-test's bound and each keyring call's are read the same way, up to 120 s: a loaded
// test machine may need them longer than the product's.
TEST(TestOverrides, TheSelfTestsAndTheKeyringsBoundsAreWholeSecondsUpToTwoMinutes) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> limit;
  };
  for (const auto& [variable, field] :
       {std::pair{"HALVENOR_TEST_SELF_TEST_LIMIT", &TestOverrides::self_test_limit},
        std::pair{"HALVENOR_TEST_KEYRING_CALL_BOUND", &TestOverrides::keyring_call_bound}}) {
    // The cap here is 120, so "121" fails, while the request timeouts above accept up to 600.
    // Leading zeros, signs and suffixes are refused as before.
    for (const Case& c : {Case{"1", std::chrono::seconds(1)}, Case{"120", std::chrono::seconds(120)},
                          Case{"121", std::nullopt}, Case{"0", std::nullopt}, Case{"060", std::nullopt},
                          Case{"+60", std::nullopt}, Case{"60s", std::nullopt}, Case{"", std::nullopt}}) {
      SCOPED_TRACE(std::string(variable) + "=" + c.value);
      const FakeEnvironment environment{.values = {{variable, c.value}}};
      EXPECT_EQ(read_test_overrides(environment.lookup(), true).*field, c.limit);
    }
  }
}

}  // namespace
}  // namespace halvenor::connection
