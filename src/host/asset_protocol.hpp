#pragma once
// Serving the embedded web interface to the window: which asset answers a request, its media type, and
// the content security policy that goes with pages. Plain C++; the WebKit scheme handler wraps it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_config.hpp"

namespace halvenor::host {

struct AssetResponse {
  std::string key;         // the asset that answered
  std::string body;        // unpacked content
  std::string media_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// The path of a local-origin URI ("halvenor://localhost/a/b?q#f" -> "/a/b"), or nothing when the URI is
// not on the local origin.
std::optional<std::string> local_request_path(std::string_view uri);

// Which asset answers a request path: a trailing "/" is dropped and percent-escapes decoded (an invalid
// escape stays as written); then the path itself, the path + ".html", the path + "/index.html", and
// last the page "/index.html". Nothing only when the table has no page at all.
std::optional<std::string_view> resolve_asset_key(const app::AssetTable& table, std::string_view path);

// Unpacks one Brotli stream; nothing when the stream is damaged.
std::optional<std::string> unpack_brotli(std::span<const unsigned char> packed);

std::string media_type_for(std::string_view key);

// The policy sent with a page: the configured policy with the page's script hashes added to
// `script-src`, which keeps the sources `default-src` gives so that same-origin module files still load.
std::string page_content_security_policy(std::string_view policy, std::span<const std::string_view> hashes);

// The full answer to a request path: asset, body, media type, and the policy header for ".html" names.
std::optional<AssetResponse> serve_asset(const app::AppContext& context, std::string_view path);

}  // namespace halvenor::host
