/*
 * Maps a request on the local origin to an embedded asset and builds the answer to it.
 * local_request_path strips the origin, query and fragment, and resolve_asset_key decodes that
 * path and tries several fallback names in the asset table. unpack_brotli inflates the stored
 * bytes, and media_type_for picks a type from the name's suffix. For ".html" keys,
 * page_content_security_policy appends the page's script hashes to the configured policy.
 * serve_asset runs these steps in that order and gives nothing as soon as any step gives nothing.
 */
#include "host/asset_protocol.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace halvenor::host {

namespace {

// Gives -1 for anything that is not a hex digit, which percent_decode takes as a sign to copy the
// escape unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%', so a "%4" at the end of the text is copied literally;
    // "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // Any byte can come out here, so "%2F" becomes a '/' inside the key.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A policy's directives without their separators and surrounding blanks.
std::vector<std::string> directives_of(std::string_view policy) {
  std::vector<std::string> out;
  while (!policy.empty()) {
    // On the last directive, find gives npos and substr takes the rest. Empty pieces such as those
    // from ";;" or a trailing ';' are dropped.
    const auto end = policy.find(';');
    std::string_view directive = policy.substr(0, end);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) out.emplace_back(directive);
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return out;
}

bool is_directive(std::string_view directive, std::string_view name) {
  // The name must be followed by a blank or the end, so "script-src-elem" does not count as
  // "script-src".
  return directive.starts_with(name) && (directive.size() == name.size() || directive[name.size()] == ' ');
}

}  // namespace

std::optional<std::string> local_request_path(std::string_view uri) {
  if (!uri.starts_with(app::kLocalOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(app::kLocalOrigin.size());
  // Whatever follows the origin must start a path, query or fragment, so a longer host that merely
  // starts with the origin text is refused. A bare origin gives an empty path.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest);
}

std::optional<std::string_view> resolve_asset_key(const app::AssetTable& table, std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string key = percent_decode(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  // The last candidate makes every unknown path answer with the main page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    // The view returned points into the table's entry, not into the candidate strings, which end
    // with the loop.
    if (const app::Asset* asset = table.find(candidate)) return asset->key;
  }
  return std::nullopt;
}

std::optional<std::string> unpack_brotli(std::span<const unsigned char> packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  // A 64 KiB output chunk is reused on each round; all of the input is offered in the first call.
  std::array<uint8_t, 64 * 1024> buffer{};
  std::size_t available_in = packed.size();
  const uint8_t* next_in = packed.data();
  for (;;) {
    std::size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // buffer.size() - available_out is what this round produced.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    // Bytes left over after a finished stream make the whole result count as damaged.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    // NEEDS_MORE_INPUT can only mean a truncated stream here, since all input was already given;
    // it fails like an error.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::string media_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Suffixes are compared case-sensitively, so ".PNG" falls through to the generic type. ".woff2"
  // never matches ".woff".
  for (const auto& [extension, type] : types) {
    if (key.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string page_content_security_policy(std::string_view policy, std::span<const std::string_view> hashes) {
  std::vector<std::string> directives = directives_of(policy);
  // With no hashes, the policy comes back only re-joined in normal form.
  if (!hashes.empty()) {
    std::string sources;
    for (const auto hash : hashes) sources += " " + std::string(hash);
    auto script_src = std::find_if(directives.begin(), directives.end(),
                                   [](const std::string& d) { return is_directive(d, "script-src"); });
    if (script_src == directives.end()) {
      // Without a script-src, scripts fell back to default-src; keep those sources beside the hashes.
      const auto fallback = std::find_if(directives.begin(), directives.end(),
                                         [](const std::string& d) { return is_directive(d, "default-src"); });
      // substr(11) drops the 11 characters of "default-src" but keeps its sources. For example,
      // "default-src 'self'" plus hash H becomes "script-src 'self' H".
      directives.push_back(fallback == directives.end() ? "script-src"
                                                        : "script-src" + fallback->substr(11));
      // push_back may move the elements, so the iterator is set again to the directive just
      // appended.
      script_src = directives.end() - 1;
    }
    *script_src += sources;
  }
  std::string out;
  // Directives are joined with "; ", with no separator before the first.
  for (const auto& directive : directives) out += (out.empty() ? "" : "; ") + directive;
  return out;
}

std::optional<AssetResponse> serve_asset(const app::AppContext& context, std::string_view path) {
  // Without an asset table, no request can be answered.
  if (context.assets == nullptr) return std::nullopt;
  const auto key = resolve_asset_key(*context.assets, path);
  if (!key) return std::nullopt;
  // The key came from this table, so find gives an entry here.
  auto body = unpack_brotli(context.assets->find(*key)->brotli);
  if (!body) return std::nullopt;
  AssetResponse response{std::string(*key), std::move(*body), media_type_for(*key), std::nullopt};
  // The fallback "/index.html" also gets the policy, since the test is on the resolved key.
  if (key->ends_with(".html")) {
    const auto hashes = context.assets->hashes_for_page(*key);
    response.content_security_policy = page_content_security_policy(context.content_security_policy, hashes);
  }
  return response;
}

}  // namespace halvenor::host
