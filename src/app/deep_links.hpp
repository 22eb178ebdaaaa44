#pragma once
// Links of the program's own scheme: from the command line at start, from a second start of the
// program and from the link event. Every link arrives as untrusted text and is parsed here before
// anything acts on it. Attention links open a console page; every other link goes to the
// authorization callback, which decides for itself whether the text is one.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "notifications/attention_links.hpp"

namespace halvenor::app {

// The two destinations of a link.
struct DeepLinkTargets {
  // Opens the console page of a new attention link; whatever it fails with is dropped.
  std::function<void(const notifications::AttentionLink& link)> open_attention_target;
  // Starts the authorization callback's redemption for the text and returns without waiting for it.
  std::function<void(std::string text)> start_redemption;
};

// The running application's destinations: an attention link opens its item, or else its checked
// console page, through open_attention_target (a failure is dropped); any other text starts the
// redemption. Callable from any thread: opening only asks the desktop to start the browser.
[[nodiscard]] DeepLinkTargets application_link_targets(const CommandApp& app);

// Routes one link: an attention link whose id was not handled recently opens its page, a repeated
// one does nothing; any other text goes to the redemption. Callable from any thread when the
// targets are.
void handle_deep_link(const DeepLinkTargets& targets, std::string_view text);

// handle_deep_link bound to its targets.
using DeepLinkHandler = std::function<void(std::string_view text)>;

// The argument to route from a command line (the program path included): the first attention
// link, else the first authorization callback (granted or refused), else nothing. An attention link
// wins wherever it stands. Arguments that are not valid UTF-8 are skipped.
[[nodiscard]] std::optional<std::string> first_deep_link_argument(std::span<const std::string> args);

// The link a start announces on its own: only when the command line holds exactly one argument
// after the program path and it parses as a URL of the program's scheme; the URL as the parser
// writes it.
[[nodiscard]] std::optional<std::string> deep_link_at_start(std::span<const std::string> args);

// The link event's payload is the JSON text of a list of URLs: the first one, as the parser writes
// it, is routed and the others are ignored. A payload that is not such a list, or an empty one,
// routes nothing.
void on_deep_link_event(std::string_view payload, const DeepLinkHandler& handle_deep_link);

struct SecondInstanceSteps {
  DeepLinkHandler handle_deep_link;
  std::function<void()> show_main_window;
};

// A second start of the program handed over its command line (its program path first):
// 1. the link it announces on its own (deep_link_at_start) is routed;
// 2. first_deep_link_argument over the same command line is routed;
// 3. the main window is shown, in every case.
// A link given as the only argument is therefore routed twice: the attention route drops the repeat
// and only one redemption can act on a callback.
void on_second_instance(std::span<const std::string> args, const SecondInstanceSteps& steps);

}  // namespace halvenor::app
