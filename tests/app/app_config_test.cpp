// The compiled configuration: the values the host and the updater read, independent of the environment.

#include "app/app_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "updater/updater_signature.hpp"

namespace halvenor::app {
namespace {

// Decodes without the strict end check used by the updater. It returns an empty string on failure,
// so the assertions that follow then fail on a missing prefix or size.
std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

TEST(AppConfig, ContextCarriesTheCompiledSettings) {
  const AssetTable assets{};
  const AppContext context = build_application_context(assets);
  EXPECT_EQ(context.identifier, "com.halvenor.zentrik");
  EXPECT_EQ(context.product_name, "Halvenor");
  EXPECT_EQ(context.package.version, HALVENOR_VERSION);
  // The program's release, from the CMake project's one number; `plugin:app|version` answers it.
  EXPECT_EQ(context.package.version, "0.7.1");
  // Both the context's version and kVersion must give the same release number.
  EXPECT_EQ(kVersion, "0.7.1");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Halvenor");
  EXPECT_EQ(context.window.width, 900);
  EXPECT_EQ(context.window.height, 640);
  EXPECT_EQ(context.window.min_width, 680);
  EXPECT_EQ(context.window.min_height, 520);
  EXPECT_TRUE(context.window.resizable && context.window.centered && context.window.visible);
  ASSERT_EQ(context.deep_link_schemes.size(), 1u);
  EXPECT_EQ(context.deep_link_schemes[0], "zentrik");
  // The context keeps the address of the table it was built from, not a copy.
  EXPECT_EQ(context.assets, &assets);
  // No script-src of its own: scripts fall back to the page's origin and serving adds the hashes.
  EXPECT_EQ(context.content_security_policy.find("script-src"), std::string_view::npos);
  EXPECT_NE(context.content_security_policy.find("default-src 'self'"), std::string_view::npos);
}

TEST(AppConfig, UpdateFeedStaysOnTheBuiltInOriginWhateverTheEnvironmentSays) {
  // Both overrides point somewhere else, so the test shows that the update endpoint is not derived
  // from either variable.
  ASSERT_EQ(setenv("ZENTRIK_CONSOLE_ORIGIN", "https://elsewhere.test", 1), 0);
  ASSERT_EQ(setenv("ZENTRIK_API_ORIGIN", "https://elsewhere.test/api", 1), 0);
  const AssetTable assets{};
  const AppContext context = build_application_context(assets);
  // The variables are unset right after building, before any expectation can fail, so later tests
  // never see them.
  unsetenv("ZENTRIK_CONSOLE_ORIGIN");
  unsetenv("ZENTRIK_API_ORIGIN");
  EXPECT_EQ(context.updater.endpoint, std::string(kBuiltInConsoleOrigin) + "/downloads/desktop/stable/latest.json");
  EXPECT_TRUE(context.updater.endpoint.starts_with("https://"));
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
}

TEST(AppConfig, UpdaterKeyIsTheSigningToolsTwoLinePublicKeyFile) {
  const AssetTable assets{};
  const AppContext context = build_application_context(assets);
  // 152 base64 characters decode to a 114-byte file.
  ASSERT_EQ(context.updater.pubkey.size(), 152u);
  const std::string file = from_base64(context.updater.pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const auto line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  // Everything after the first line break is taken as the key line. A third line would stay in it
  // and make the decode fail.
  std::string key_line = file.substr(line_end + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  // "Ed", an 8-byte key id, a 32-byte Ed25519 public key.
  const std::string key = from_base64(key_line);
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));
  // And the updater reads it as its key.
  const auto read = updater::read_update_public_key(context.updater.pubkey);
  // The same text passes the updater's own stricter reader.
  EXPECT_TRUE(read) << read.error();
}

TEST(AssetTableLookup, FindsExactKeysAndListsPageHashes) {
  static const unsigned char bytes[] = {1};
  const Asset assets[] = {{"/a.js", bytes}, {"/b/index.html", bytes}, {"/index.html", bytes}};
  const std::string_view global[] = {"'sha256-G'"};
  const std::string_view own[] = {"'sha256-P'"};
  const PageScriptHashes pages[] = {{"/index.html", {}}, {"/b/index.html", own}};
  const AssetTable table{assets, global, pages};
  for (const auto& asset : assets) EXPECT_EQ(table.find(asset.key), &asset);
  // Lookup is exact: no prefix, no trailing slash, no change of case and no shorter name matches.
  for (const char* missing : {"", "/", "/a", "/a.js/", "/A.js", "/index.htm", "/b"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  }
  // A page with no hashes of its own gets only the global ones. A page with its own gets the
  // global ones first, then its own.
  EXPECT_EQ(table.hashes_for_page("/index.html"), (std::vector<std::string_view>{"'sha256-G'"}));
  EXPECT_EQ(table.hashes_for_page("/b/index.html"), (std::vector<std::string_view>{"'sha256-G'", "'sha256-P'"}));
}

}  // namespace
}  // namespace halvenor::app
