#pragma once
// The window's IPC bridge: the page's calls come in as WebKit script messages with a reply, go through
// the admission rules (the application's commands to the dispatcher, framework commands by the allowed
// table) and are answered with a JSON envelope; events from the program go out to the page's listeners.
//
// Trust: only the program's own pages may reach the program. The bridge script is injected only into
// the top frame of local-origin pages, and every message must come while the view shows a local page
// and carry the session token that only that script knows, and the id the document announced at its
// start; anything else is dropped unanswered and nothing of it runs. A message over 1 MiB is refused
// before it is parsed.
//
// Threads: construction, attach and everything about the page run on the GTK main thread. Answers and
// events may be given from any thread; they reach the page through the main loop, in the order they
// were given.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "platform/events.hpp"
#include "support/json.hpp"
#include "updater/updater_service.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace halvenor::host {

// The name under which the page reaches the bridge (`window.webkit.messageHandlers.<name>`).
inline constexpr std::string_view kBridgeChannel = "halvenor";

// The application's own commands: true when the name was one of them (the call is then answered
// through the responder), false for any other name.
using ApplicationCommands =
    std::function<bool(std::string_view name, const support::Json& args, std::shared_ptr<app::Responder> responder)>;

// What the framework's updater and process commands act on; without them those commands answer that
// they are not available.
struct FrameworkServices {
  std::shared_ptr<updater::Updater> updater;
  // Restarts the program; returns only when that failed.
  std::function<std::expected<void, std::string>()> restart;
};

class IpcBridge {
 public:
  // Registers the message channel and the bridge script with `content_manager` (kept referenced until
  // the bridge is gone). `window_label` is the label the framework commands' grant is matched against.
  IpcBridge(WebKitUserContentManager* content_manager, ApplicationCommands commands,
            std::string window_label = "main");
  ~IpcBridge();
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // The view whose pages are served. Until a view is attached every message is dropped. A new page
  // committing in the view drops the listeners, the unanswered calls and the update resources of the
  // page before it.
  void attach(WebKitWebView* view);

  // Main thread, before the first page loads.
  void set_framework_services(FrameworkServices services);

  // Sends events to the page's listeners; callable from any thread, never blocks on the window, and
  // stays safe to call after the bridge is gone (the events are then dropped).
  [[nodiscard]] std::shared_ptr<platform::EventSink> events() const;

  // Test builds only: `source` runs in each of our pages after the bridge's script and before the
  // page's own, so that a test can watch or hold a page from its start.
  void add_test_page_script(const std::string& source);

  // The session token, for tests that play a page's script which has learnt it.
  [[nodiscard]] std::string_view session_token_for_test() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvenor::host
