/*
 * Finds embedded assets by binary search over the key-sorted table, collects the script hashes
 * that apply to a page, and fills the application context from compiled constants. The context
 * keeps a pointer to the asset table rather than a copy, so the table must outlive every context
 * built from it.
 */
#include "app/app_config.hpp"

#include <algorithm>

namespace halvenor::app {

namespace {

// The public half of the update signing key, in the signing tool's two-line format, base64-encoded.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQyRTlERkVBQzgzMUU4MjQKUldRazZESEk2dC9wUXBGWElXZzVudGJ4"
    "N3h1R2FzUitPeTduZ3dTcXVKVURvM2NkdmFQTGFNWEYK";

}  // namespace

const Asset* AssetTable::find(std::string_view key) const {
  // lower_bound needs the table sorted by key; if it is unsorted, keys that are present can be
  // missed.
  const auto it = std::lower_bound(assets.begin(), assets.end(), key,
                                   [](const Asset& asset, std::string_view k) { return asset.key < k; });
  // lower_bound stops at the first key not less than the one sought, so equality is checked to
  // return null for an absent key.
  return it != assets.end() && it->key == key ? &*it : nullptr;
}

std::vector<std::string_view> AssetTable::hashes_for_page(std::string_view page) const {
  std::vector<std::string_view> hashes(global_script_hashes.begin(), global_script_hashes.end());
  for (const auto& entry : page_script_hashes) {
    // Every entry naming the page is appended, so several entries for one page all contribute,
    // after the global hashes.
    if (entry.page == page) hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return hashes;
}

AppContext build_application_context(const AssetTable& assets) {
  AppContext context;
  context.deep_link_schemes = {kDeepLinkScheme};
  context.updater.endpoint = std::string(kBuiltInConsoleOrigin) + "/downloads/desktop/stable/latest.json";
  context.updater.pubkey = kUpdaterPublicKey;
  context.assets = &assets;
  return context;
}

}  // namespace halvenor::app
