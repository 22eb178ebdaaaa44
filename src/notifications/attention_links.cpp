#include "notifications/attention_links.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "support/url.hpp"

namespace halvenor::notifications {
namespace {

constexpr std::string_view kIdPrefix = "outbound-";
constexpr std::size_t kIdHexDigits = 32;
constexpr std::string_view kActivityPath = "/activity";
constexpr std::string_view kWorkPrefix = "/work/";
constexpr std::size_t kMaxWorkIdLength = 128;
constexpr std::string_view kLinkBase = "zentrik://attention/open";

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_work_id_character(char c) { return is_ascii_alphanumeric(c) || c == '%' || c == '-' || c == '.' || c == '_'; }

// The work id is 1 to 128 characters of ASCII letters, digits, '%', '-', '.' or '_', so an encoded
// slash passes ("/work/a%2Fb") but a raw one does not ("/work/a/b").
bool is_attention_path(std::string_view path) {
  if (path == kActivityPath) return true;
  if (!path.starts_with(kWorkPrefix)) return false;
  const auto work_id = path.substr(kWorkPrefix.size());
  return !work_id.empty() && work_id.size() <= kMaxWorkIdLength && std::ranges::all_of(work_id, is_work_id_character);
}

// Returns the first pair with that name; a key given twice in a two-pair query leaves the other
// name unfound, and parsing rejects the link.
const std::string* first_value(const support::FormPairs& pairs, std::string_view name) {
  const auto found = std::ranges::find(pairs, name, &support::FormPairs::value_type::first);
  return found == pairs.end() ? nullptr : &found->second;
}

struct HandledIds {
  std::mutex mutex;
  std::deque<std::string> ids;  // oldest first
};

// A function-local static, so the list is created once, on first use, and shared by every caller.
HandledIds& handled_attention_ids() {
  static HandledIds handled;
  return handled;
}

}  // namespace

// Exactly 41 characters; the hex digits may be any mix of upper and lower case.
bool is_notification_id(std::string_view id) {
  return id.size() == kIdPrefix.size() + kIdHexDigits && id.starts_with(kIdPrefix) &&
         std::ranges::all_of(id.substr(kIdPrefix.size()), is_hex_digit);
}

// Only the path is checked; the origin is used as given and the path appended directly after it.
std::optional<std::string> attention_console_url(std::string_view console_origin, std::string_view path) {
  if (!is_attention_path(path)) return std::nullopt;
  std::string url(console_origin);
  url += path;
  return url;
}

std::optional<std::string> build_attention_link(std::string_view id, std::string_view path,
                                                std::string_view console_origin) {
  // The console URL is built only to validate the path and then dropped.
  if (!is_notification_id(id) || !attention_console_url(console_origin, path)) return std::nullopt;
  std::string link(kLinkBase);
  link += '?';
  link += support::serialize_form_urlencoded({{"id", std::string(id)}, {"path", std::string(path)}});
  return link;
}

std::optional<AttentionLink> parse_attention_link(std::string_view text, std::string_view console_origin) {
  const auto url = support::parse_url(text);
  if (!url) return std::nullopt;
  if (url->scheme() != "zentrik" || url->host() != "attention" || url->path() != "/open") return std::nullopt;
  if (url->fragment() || url->port() || !url->username().empty() || !url->password().empty()) return std::nullopt;
  const auto pairs = support::parse_form_urlencoded(url->query().value_or(""));
  // Exactly two pairs: an extra, missing or repeated key rejects the link.
  if (pairs.size() != 2) return std::nullopt;
  const auto* id = first_value(pairs, "id");
  const auto* path = first_value(pairs, "path");
  // Rebuilding through build_attention_link applies the id and path checks in one place.
  if (id == nullptr || path == nullptr || !build_attention_link(*id, *path, console_origin)) return std::nullopt;
  return AttentionLink{*id, *path};
}

bool is_new_attention_activation(std::string_view id) {
  auto& handled = handled_attention_ids();
  // A plain mutex is never poisoned: after a failed holder the list is taken over as it stands.
  const std::scoped_lock lock(handled.mutex);
  // A repeat returns false without touching the list's order; the search is linear over at most
  // kRememberedAttentionIds entries.
  if (std::ranges::find(handled.ids, id) != handled.ids.end()) return false;
  handled.ids.emplace_back(id);
  // Once over the limit the oldest id is dropped, so an id pushed out counts as new again.
  if (handled.ids.size() > kRememberedAttentionIds) handled.ids.pop_front();
  return true;
}

// Takes the same lock, so clearing cannot interleave with a check in progress.
void reset_attention_activations_for_test() {
  auto& handled = handled_attention_ids();
  const std::scoped_lock lock(handled.mutex);
  handled.ids.clear();
}

}  // namespace halvenor::notifications
