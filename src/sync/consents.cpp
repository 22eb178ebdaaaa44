/*
 * Reads the sync client's pending-consents list into PendingConsent items and runs the client's
 * grant command for one key. An item is kept only when its key, once cut, passes
 * is_valid_consent_key, and each of its fields is then read with string_member. A kept item's
 * fields are therefore texts of at most 200 scalar values, empty where the member is absent or not
 * a string.
 */
#include "sync/consents.hpp"

#include "connection/utf8.hpp"

#include <algorithm>
#include <array>

#include "support/files.hpp"
#include "support/process.hpp"
#include "sync/client_launches.hpp"
#include "sync/status_files.hpp"

namespace halvenor::sync {

namespace {

constexpr std::size_t kMaxConsentNameBytes = 120;
constexpr std::size_t kConsentHashBytes = 16;

bool is_name_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_hash_byte(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Anything other than a string member of an object gives empty text; a string is cut to
// kMaxConsentFieldLength scalar values.
std::string string_member(const support::Json& item, std::string_view name) {
  if (!item.is_object()) return {};
  const auto found = item.find(name);
  if (found == item.end() || !found->is_string()) return {};
  return std::string(connection::utf8::first_scalar_values(found->get_ref<const std::string&>(), kMaxConsentFieldLength));
}

}  // namespace

void to_json(support::OrderedJson& json, const PendingConsent& consent) {
  json = support::OrderedJson::object();
  json["key"] = consent.key;
  json["kind"] = consent.kind;
  json["title"] = consent.title;
  json["detail"] = consent.detail;
}

// For example, "mcp:files.read:0123456789abcdef" passes: the kind is mcp, the name is 10 allowed
// bytes and the hash is 16 lowercase hex digits. A third colon lands in the hash and fails it, as
// do uppercase hex digits.
bool is_valid_consent_key(std::string_view text) noexcept {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const auto kind = text.substr(0, first);
  const auto name = text.substr(first + 1, second - first - 1);
  const auto hash = text.substr(second + 1);
  if (kind != "mcp" && kind != "skill") return false;
  if (name.empty() || name.size() > kMaxConsentNameBytes) return false;
  if (!std::ranges::all_of(name, is_name_byte)) return false;
  return hash.size() == kConsentHashBytes && std::ranges::all_of(hash, is_hash_byte);
}

bool has_valid_consent_key(const support::Json& item) { return is_valid_consent_key(string_member(item, "key")); }

std::vector<PendingConsent> read_pending_consents(const std::filesystem::path& home) {
  std::vector<PendingConsent> consents;
  const auto text = support::read_bounded(pending_consents_path(home), kMaxPendingConsentsBytes);
  if (!text) return consents;
  const auto document = support::parse_json(*text);
  if (!document || !document->is_object()) return consents;
  const auto items = document->find("items");
  if (items == document->end() || !items->is_array()) return consents;
  for (const auto& item : *items) {
    // The cap counts kept items only, so items skipped for a bad key do not use up the 50.
    if (consents.size() == kMaxPendingConsents) break;
    // The longest valid key is "skill:", a 120-byte name, ":" and 16 hex digits, 143 bytes in all.
    // Any key longer than 200 values, once cut, is therefore still too long, and the cut cannot
    // turn a bad key into a valid one.
    if (!has_valid_consent_key(item)) continue;
    consents.push_back({.key = string_member(item, "key"),
                        .kind = string_member(item, "kind"),
                        .title = string_member(item, "title"),
                        .detail = string_member(item, "detail")});
  }
  return consents;
}

bool run_grant_consent(const std::filesystem::path& home, std::string_view key,
                       const std::filesystem::path& executable, std::chrono::milliseconds time_limit,
                       std::stop_token stop) {
  const auto script = client_script_path(home);
  if (!script) return false;
  auto command = prepare_sync_client_process(executable, grant_consent_command(*script, key), home);
  command.time_limit = time_limit;
  command.stop = std::move(stop);
  const auto result = support::run_process(command);
  // No result from run_process, or a result that did not succeed, gives false.
  return result && result->succeeded();
}

}  // namespace halvenor::sync
