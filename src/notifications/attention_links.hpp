#pragma once
// Attention links: "zentrik://attention/open?id=…&path=…", the link a notification's toast launches.
// Windows of other programs and web pages can start such links too, so every incoming one is
// checked in full before it opens anything, and a recently handled id is not opened twice.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::notifications {

struct AttentionLink {
  std::string id;
  std::string path;
};

// "outbound-" followed by 32 hexadecimal digits (either case).
[[nodiscard]] bool is_notification_id(std::string_view id);

// The console page of a notification: `console_origin` followed by `path` when the path is
// "/activity" or "/work/" and 1 to 128 characters out of A-Z, a-z, 0-9, "%", "-", "." and "_";
// nothing for any other path.
[[nodiscard]] std::optional<std::string> attention_console_url(std::string_view console_origin,
                                                               std::string_view path);

// The link text for a notification, its pairs form-urlencoded (so the path's slashes are %2F);
// nothing when the id or the path is not valid. `console_origin` is the built-in console origin: the
// path check must not depend on a configured one.
[[nodiscard]] std::optional<std::string> build_attention_link(std::string_view id, std::string_view path,
                                                              std::string_view console_origin);

// The id and path of an attention link, or nothing. Exact form only: scheme "zentrik", host
// "attention" as written, path "/open", no user, password, port or fragment (an empty one counts),
// and a query of exactly one `id` and one `path` pair, in either order, that build_attention_link
// accepts against the built-in `console_origin`.
[[nodiscard]] std::optional<AttentionLink> parse_attention_link(std::string_view text,
                                                                std::string_view console_origin);

// How many handled ids the process remembers.
inline constexpr std::size_t kRememberedAttentionIds = 64;

// True the first time an id is seen (it is then remembered, the oldest of more than 64 forgotten);
// false while it is among the last 64 handled. One check-and-remember step under one lock, callable
// from any thread: of two activations of one id at once, exactly one gets true.
[[nodiscard]] bool is_new_attention_activation(std::string_view id);

// Forgets every handled id, as at process start. Tests only.
void reset_attention_activations_for_test();

}  // namespace halvenor::notifications
