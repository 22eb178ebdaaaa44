/*
 * Reads the test-only environment overrides and checks each one before it replaces a compiled
 * setting. read_test_overrides reads nothing unless the build is an automation build. It then
 * reads each variable once, and a value is kept only when its checker accepts it. Origins must be
 * bare https origins, and release keys must be an id plus strict base64 of a signing public key.
 * Update keys must be base64 of a two-line key file. Timeouts go through bound_up_to, and the page
 * script must be an absolute path.
 */
#include "connection/test_settings.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

#include "support/http_client.hpp"
#include "support/url.hpp"

namespace halvenor::connection {

namespace {

// Standard alphabet, padding required, no white space, no stray trailing bits.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // sodium_init must succeed before any other libsodium call; calling it again after success is
  // harmless.
  if (sodium_init() < 0) return std::nullopt;
  // Room for the largest result plus slack: a 44-character key text gets 33 + 3 = 36 bytes, enough
  // for its 32 decoded bytes.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // No ignore set, so any blank or newline stops decoding, and the end check rejects text left
  // over after the decoded part.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

std::optional<std::string> https_origin(std::string_view text) {
  const auto url = support::parse_url(text);
  if (!url || url->scheme() != "https" || !url->host() || url->host()->empty() || !url->username().empty() ||
      !url->password().empty() || (url->path() != "/" && !url->path().empty()) || url->query() || url->fragment()) {
    return std::nullopt;
  }
  return url->origin();
}

bool is_key_id_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

std::optional<ReleaseKey> release_key(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, colon);
  const std::string_view key = text.substr(colon + 1);
  if (id.empty() || !std::ranges::all_of(id, is_key_id_character)) return std::nullopt;
  const auto bytes = decode_base64(key);
  if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  // Keeps the key as the text that was given, not the decoded bytes; decoding served only to check
  // its length.
  return ReleaseKey{std::string(id), std::string(key)};
}

bool is_update_public_key(std::string_view text) {
  const auto file = decode_base64(text);
  if (!file) return false;
  std::string_view lines(reinterpret_cast<const char*>(file->data()), file->size());
  // Drops one final newline so that the key line is the whole rest, since the strict decoder
  // rejects a trailing '\n'; a third line also fails there.
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  const auto newline = lines.find('\n');
  if (newline == std::string_view::npos || !lines.substr(0, newline).starts_with("untrusted comment: ")) return false;
  const auto key = decode_base64(lines.substr(newline + 1));
  // Signature algorithm "Ed", an 8-byte key id, the 32-byte public key.
  return key && key->size() == 42 && (*key)[0] == 'E' && (*key)[1] == 'd';
}

}  // namespace

TestOverrides read_test_overrides(const EnvironmentLookup& environment, bool automation_build) {
  TestOverrides overrides;
  if (!automation_build) return overrides;
  if (const auto value = environment(kTestDownloadOriginVariable)) {
    overrides.download_origin = https_origin(*value);
  }
  if (const auto value = environment(kTestReleaseKeyVariable)) {
    overrides.release_key = release_key(*value);
  }
  // An unusable value leaves the override absent rather than failing the whole read.
  if (const auto value = environment(kTestUpdatePublicKeyVariable); value && is_update_public_key(*value)) {
    overrides.update_public_key = *value;
  }
  if (const auto value = environment(kTestRunRequestTimeoutVariable)) {
    overrides.run_request_timeout = bound_up_to(*value, support::long_request_timeout);
  }
  if (const auto value = environment(kTestRequestTimeoutVariable)) {
    overrides.request_timeout = bound_up_to(*value, support::long_request_timeout);
  }
  if (const auto value = environment(kTestSelfTestLimitVariable)) {
    overrides.self_test_limit = bound_up_to(*value, kLongestTestBound);
  }
  if (const auto value = environment(kTestKeyringCallBoundVariable)) {
    overrides.keyring_call_bound = bound_up_to(*value, kLongestTestBound);
  }
  if (const auto value = environment(kTestPageScriptVariable)) {
    // A relative path is ignored, leaving page_script absent.
    if (const std::filesystem::path path(*value); path.is_absolute()) overrides.page_script = path;
  }
  return overrides;
}

std::optional<std::chrono::seconds> bound_up_to(std::string_view text, std::chrono::seconds longest) {
  // At most three digits keeps the value at or below 999, so the int cannot overflow. A leading
  // '0' rules out "0" and padded forms, so the smallest bound is 1.
  if (text.empty() || text.size() > 3 || text.front() == '0' ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int seconds = 0;
  for (const char c : text) seconds = seconds * 10 + (c - '0');
  // "600" passes with a longest of 600 and "601" does not.
  if (std::chrono::seconds(seconds) > longest) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace halvenor::connection
