/*
 * Parses links of the program's scheme that arrive on the command line, from a second start of the
 * program or as a link event, and routes each to one of two destinations. handle_deep_link decides
 * between them by trying the attention-link parser against the built-in console origin and
 * otherwise hands the text to the redemption task. first_deep_link_argument and deep_link_at_start
 * pick the text to route out of a command line, and on_second_instance chains both before showing
 * the window.
 */
#include "app/deep_links.hpp"

#include <algorithm>

#include "app/app_config.hpp"
#include "connection/authorization_callback.hpp"
#include "notifications/notification_commands.hpp"
#include "connection/utf8.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace halvenor::app {
namespace {

// Text counts as UTF-8 exactly when its UTF-16 length can be measured; text that cannot be
// measured is treated as invalid.
bool is_utf8(std::string_view text) { return connection::utf8::utf16_length(text).has_value(); }

bool is_attention_link(std::string_view text) {
  return notifications::parse_attention_link(text, kBuiltInConsoleOrigin).has_value();
}

bool is_authorization_callback(std::string_view text) {
  return connection::parse_authorization_callback(text).has_value();
}

template <class Accepts>
std::optional<std::string> first_argument(std::span<const std::string> args, const Accepts& accepts) {
  // The UTF-8 test runs first, so `accepts` never sees invalid bytes; the program path in args[0]
  // is scanned like any other argument, and a copy of the first match is returned.
  const auto found = std::ranges::find_if(args, [&](const std::string& arg) { return is_utf8(arg) && accepts(arg); });
  if (found == args.end()) return std::nullopt;
  return *found;
}

}  // namespace

DeepLinkTargets application_link_targets(const CommandApp& app) {
  // The notification app is built once, when the targets are made, and captured by value; the
  // result of open_attention_target is discarded.
  return {.open_attention_target =
              [notifications = notification_app(app)](const notifications::AttentionLink& link) {
                (void)notifications::open_attention_target(notifications, link.id, link.path);
              },
          .start_redemption = [connection = app.connection](std::string text) {
            // The connection is captured by value and the text moved into the task, so the
            // caller's buffer may go away before redemption runs.
            connection::spawn_redemption_task(connection, std::move(text));
          }};
}

void handle_deep_link(const DeepLinkTargets& targets, std::string_view text) {
  if (const auto link = notifications::parse_attention_link(text, kBuiltInConsoleOrigin)) {
    // The same built-in origin as first_deep_link_argument, so text picked there as an attention
    // link takes the attention route here too.
    if (notifications::is_new_attention_activation(link->id)) targets.open_attention_target(*link);
    return;
  }
  targets.start_redemption(std::string(text));
}

std::optional<std::string> first_deep_link_argument(std::span<const std::string> args) {
  // Two full passes rather than one, so an attention link later in the list still wins over an
  // earlier callback.
  if (auto attention = first_argument(args, is_attention_link)) return attention;
  return first_argument(args, is_authorization_callback);
}

std::optional<std::string> deep_link_at_start(std::span<const std::string> args) {
  // args[0] is the program path: {"prog", link} qualifies, {"prog"} or {"prog", link, other} does
  // not.
  if (args.size() != 2 || !is_utf8(args[1])) return std::nullopt;
  const auto url = support::parse_url(args[1]);
  if (!url || url->scheme() != kDeepLinkScheme) return std::nullopt;
  return url->href();
}

void on_deep_link_event(std::string_view payload, const DeepLinkHandler& handle_deep_link) {
  const auto document = support::parse_json(payload);
  if (!document) return;
  // An item that is not a string, or whose text does not parse as a URL, maps to nothing; no
  // scheme check is made here, unlike deep_link_at_start.
  const auto urls = support::json_array_of(*document, [](const support::Json& item) -> std::optional<support::Url> {
    const auto text = support::json_as<std::string>(item);
    return text ? support::parse_url(*text) : std::nullopt;
  });
  if (!urls || urls->empty()) return;
  handle_deep_link(urls->front().href());
}

void on_second_instance(std::span<const std::string> args, const SecondInstanceSteps& steps) {
  if (const auto announced = deep_link_at_start(args)) steps.handle_deep_link(*announced);
  if (const auto link = first_deep_link_argument(args)) {
    steps.handle_deep_link(*link);
  }
  steps.show_main_window();
}

}  // namespace halvenor::app
