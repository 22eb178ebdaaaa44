// Serving the embedded interface: which asset answers a request, media types, the policy header, and
// the generated table against the folder it was packed from.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/asset_protocol.hpp"
#include "host/host.hpp"
#include "support/files.hpp"
#include "testing/build_paths.hpp"

namespace halvenor::host {
namespace {

// Compresses `text` with Brotli at quality 5 into a buffer sized by
// `BrotliEncoderMaxCompressedSize` plus 16 spare bytes, so the one-shot encoder never runs out of
// room. A failed encode is recorded by `EXPECT_TRUE` but still returns, so later checks also fail.
std::string pack(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // In and out: the encoder reads this as the buffer's capacity and overwrites it with the number
  // of bytes it wrote.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Trims the spare capacity so only the compressed stream remains, which lets `unpack_brotli`
  // reject any trailing bytes.
  out.resize(size);
  return out;
}

// A view over the string's bytes with no copy, valid only while that string lives and is not
// changed.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A small table: the page, a script, a stylesheet, an image, fonts, and pages under other names.
class SmallTable {
 public:
  // Each body is "content of " followed by its key, compressed, so a serving test can tell which
  // asset was answered from the unpacked body alone. The keys are listed in ascending byte order,
  // the same order the embedded table is checked for below.
  SmallTable() {
    for (const char* key : {"/about.html", "/assets/app.css", "/assets/app.js", "/assets/font.woff",
                            "/assets/font.woff2", "/assets/logo.png", "/assets/logo.webp", "/docs/index.html",
                            "/index.html"}) {
      packed_.push_back(pack(std::string("content of ") + key));
      keys_.push_back(key);
    }
    // The spans are taken only after `packed_` has stopped growing, because a reallocation during
    // `push_back` may move the strings' bytes and leave earlier views dangling.
    for (std::size_t i = 0; i < keys_.size(); ++i) assets_.push_back({keys_[i], bytes_of(packed_[i])});
    // `table_` is assigned before `context_` is built from it.
    table_ = app::AssetTable{assets_, hashes_, pages_};
    context_ = app::build_application_context(table_);
  }
  const app::AssetTable& table() const { return table_; }
  const app::AppContext& context() const { return context_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> packed_;
  std::vector<app::Asset> assets_;
  // The single global script hash, which ends the page policy expected in the serving test.
  std::vector<std::string_view> hashes_{"'sha256-AAAA'"};
  // Only `/index.html` has an entry, and its list is empty.
  std::vector<app::PageScriptHashes> pages_{{"/index.html", {}}};
  app::AssetTable table_;
  app::AppContext context_;
};

// Expected resolution: empty or "/" gives the index page; unknown paths such as `/connect` or
// `/assets/nope.js` fall back to it; escapes are decoded, an encoded slash included; a malformed
// escape (`%zz`, a trailing `%`) falls back; `/about` finds `/about.html`; `/docs` with any number
// of trailing slashes finds `/docs/index.html`; a missing leading slash is allowed; `..` cannot
// climb above the root.
TEST(AssetResolution, AnswersEachPathWithTheRightAsset) {
  const SmallTable small;
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/connect", "/index.html"},
      {"/connect/", "/index.html"},
      {"/assets/nope.js", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets/%61pp%2Ejs", "/assets/app.js"},
      {"%2Fassets%2Fapp.js", "/assets/app.js"},
      {"%zz", "/index.html"},
      {"/assets/app.js%", "/index.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs//", "/docs/index.html"},
      {"assets/app.css", "/assets/app.css"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto key = resolve_asset_key(small.table(), c.path);
    // `ASSERT` stops the test at the first path that resolves to nothing, and the path is streamed
    // so the failing case is named.
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
}

TEST(AssetResolution, TakesThePathOfLocalOriginUrisOnly) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"halvenor://localhost/", "/"},
      {"halvenor://localhost", ""},
      {"halvenor://localhost/assets/app.js?v=2#top", "/assets/app.js"},
      {"halvenor://localhost/connect#section", "/connect"},
      {"halvenor://localhost?x=1", ""},
      {"halvenor://localhost.example/", std::nullopt},
      {"halvenor://localhost:8080/", std::nullopt},
      {"halvenor://user@localhost/", std::nullopt},
      {"halvenor://elsewhere/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"file:///index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_request_path(c.uri), c.path) << c.uri;
}

// Page routes (`/`, `/connect`, `/about`, `/docs/`) get the policy header and every other asset
// gets none. The expected policy is the base policy with a `script-src` appended, built from
// `default-src`'s `'self'` followed by the table's one hash.
TEST(AssetServing, SendsThePolicyWithPagesOnlyAndTheRightMediaTypes) {
  const SmallTable small;
  const std::string page_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:; "
      "script-src 'self' 'sha256-AAAA'";
  const struct {
    const char* path;
    const char* media_type;
    bool policy;
  } cases[] = {
      {"/", "text/html; charset=utf-8", true},
      {"/connect", "text/html; charset=utf-8", true},
      {"/about", "text/html; charset=utf-8", true},
      {"/docs/", "text/html; charset=utf-8", true},
      {"/assets/app.js", "text/javascript; charset=utf-8", false},
      {"/assets/app.css", "text/css; charset=utf-8", false},
      {"/assets/logo.png", "image/png", false},
      {"/assets/logo.webp", "image/webp", false},
      {"/assets/font.woff", "font/woff", false},
      {"/assets/font.woff2", "font/woff2", false},
  };
  for (const auto& c : cases) {
    const auto response = serve_asset(small.context(), c.path);
    ASSERT_TRUE(response.has_value()) << c.path;
    // The body must equal "content of " plus the key the response names, which checks both that
    // the body was unpacked and that the reported key matches it.
    EXPECT_EQ(response->body, "content of " + response->key) << c.path;
    EXPECT_EQ(response->media_type, c.media_type) << c.path;
    if (c.policy) {
      EXPECT_EQ(response->content_security_policy, page_policy) << c.path;
    } else {
      EXPECT_FALSE(response->content_security_policy.has_value()) << c.path;
    }
  }
}

// Worked cases: with no `script-src`, a new one copies `default-src`'s sources and then adds the
// hashes. An existing `script-src` gets the hashes appended, and its trailing ";" is dropped.
// Without `default-src`, only the hashes are added. With no hashes, the policy comes back
// unchanged.
TEST(AssetServing, PolicyKeepsTheDefaultSourcesBesideTheHashes) {
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  EXPECT_EQ(page_content_security_policy("default-src 'self' data:; img-src data:", hashes),
            "default-src 'self' data:; img-src data:; script-src 'self' data: 'sha256-A' 'sha256-B'");
  EXPECT_EQ(page_content_security_policy("default-src 'self'; script-src 'self' blob:;", hashes),
            "default-src 'self'; script-src 'self' blob: 'sha256-A' 'sha256-B'");
  EXPECT_EQ(page_content_security_policy("img-src data:", hashes), "img-src data:; script-src 'sha256-A' 'sha256-B'");
  EXPECT_EQ(page_content_security_policy(app::kContentSecurityPolicy, {}), app::kContentSecurityPolicy);
}

// `unpack_brotli` gives `nullopt` for a stream cut in half, a complete stream followed by extra
// bytes, and bytes that are not Brotli at all.
TEST(AssetServing, DamagedStreamIsNotServed) {
  const std::string packed = pack("some text that compresses");
  EXPECT_EQ(unpack_brotli(bytes_of(packed)), "some text that compresses");
  EXPECT_FALSE(unpack_brotli(bytes_of(packed.substr(0, packed.size() / 2))).has_value());
  EXPECT_FALSE(unpack_brotli(bytes_of(packed + "trailing")).has_value());
  EXPECT_FALSE(unpack_brotli(bytes_of("not brotli at all")).has_value());
}

std::string read_file(const std::filesystem::path& file) {
  // The read is capped at 64 MiB. An unreadable file becomes the text "(unreadable)", so the
  // comparison fails showing that text instead of aborting.
  return support::read_bounded(file, std::size_t{64} * 1024 * 1024).value_or("(unreadable)");
}

// Builds the policy token for a script: the 32-byte SHA-256 digest in base64 is 44 characters plus
// a terminating zero, which fits the 64-byte buffer. With "'sha256-" and the closing quote, that
// makes 8 + 44 + 1 = 53 characters, the length checked below.
std::string csp_hash(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

// The generated table holds every file of the folder it was packed from, each unpacking to exactly its
// source, and one policy hash per script file.
TEST(EmbeddedTable, RoundTripsTheWebBuild) {
  const std::filesystem::path& dist = testing::embedded_dist();
  const app::AssetTable& table = embedded_web_assets();
  // Counting the folder's files and comparing the count with the table size proves the table holds
  // no entries beyond the folder's files.
  std::size_t files = 0;
  std::set<std::string> expected_hashes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The table key is "/" followed by the path relative to the folder with forward slashes, so
    // `dist/assets/app.js` becomes `/assets/app.js`.
    const std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    const app::Asset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    const std::string content = read_file(entry.path());
    EXPECT_EQ(unpack_brotli(asset->brotli), content) << key;
    // Only `.js` files contribute hashes, and a set ignores files with identical content.
    if (key.ends_with(".js")) expected_hashes.insert(csp_hash(content));
  }
  EXPECT_EQ(table.assets.size(), files);
  ASSERT_NE(table.find("/index.html"), nullptr);
  // The table's assets must be in ascending key order.
  EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                             [](const app::Asset& a, const app::Asset& b) { return a.key < b.key; }));

  const std::set<std::string> actual_hashes(table.global_script_hashes.begin(), table.global_script_hashes.end());
  EXPECT_EQ(actual_hashes, expected_hashes);
  EXPECT_FALSE(actual_hashes.empty());
  for (const auto& hash : actual_hashes) EXPECT_EQ(hash.size(), 53u) << hash;
  // The page carries no inline script: its hashes are the global ones.
  const auto page_hashes = table.hashes_for_page("/index.html");
  EXPECT_EQ(std::set<std::string>(page_hashes.begin(), page_hashes.end()), expected_hashes);
}

// The page names the 32 x 32 application icon, and the table holds that picture.
TEST(EmbeddedTable, HoldsThePageIcon) {
  // Skipped when the page is the placeholder built without the web interface, since that page has
  // no icon link.
  const app::AssetTable& table = embedded_web_assets();
  const app::Asset* page = table.find("/index.html");
  ASSERT_NE(page, nullptr);
  const auto html = unpack_brotli(page->brotli);
  ASSERT_TRUE(html.has_value());
  if (html->find("index-placeholder") != std::string::npos) GTEST_SKIP() << "built without the web interface";
  const std::string link = "<link rel=\"icon\" type=\"image/png\" href=\".";
  const auto at = html->find(link);
  ASSERT_NE(at, std::string::npos) << *html;
  const auto start = at + link.size();
  // The link text ends at `href=".`, so the extracted key starts at the "/" after the dot and runs
  // to the closing quote.
  const std::string key = html->substr(start, html->find('"', start) - start);
  EXPECT_TRUE(key.starts_with("/assets/32x32-") && key.ends_with(".png")) << key;
  const app::Asset* icon = table.find(key);
  ASSERT_NE(icon, nullptr) << key;
  const auto png = unpack_brotli(icon->brotli);
  ASSERT_TRUE(png.has_value());
  // 24 bytes cover the 8-byte signature, the chunk's 4-byte length and 4-byte name, and the 8
  // bytes of width and height read at offset 16.
  ASSERT_GE(png->size(), 24u);
  // The fixed 8-byte PNG signature.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width and height, big-endian, right after the chunk's length and name.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));
}

}  // namespace
}  // namespace halvenor::host
