#pragma once
// The one handler of the window's application commands. It knows the 23 command names byte for byte,
// decodes each command's arguments in table order, runs the short commands in place (answered before
// dispatch returns) and the others as tasks that may overlap, and answers with the result or the
// command's failure. How a call arrives and how the answer travels back is the transport's business:
// the dispatcher only sees a Responder.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/core_commands.hpp"
#include "failure/command_failure.hpp"
#include "connection/authorization_state.hpp"
#include "notifications/notification_settings.hpp"
#include "notifications/notification_state.hpp"
#include "notifications/toast_backend.hpp"
#include "sync/sync_supervisor.hpp"
#include "support/json.hpp"

namespace halvenor::app {

// The means to answer one call. Callable from any thread; the first answer counts, later ones are
// ignored by the transport.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(support::OrderedJson value) = 0;
  // A failure's JSON form ({"code","message"}) or a plain JSON string.
  virtual void reject(support::OrderedJson value) = 0;

 protected:
  Responder() = default;
  Responder(const Responder&) = default;
  Responder& operator=(const Responder&) = default;
};

// Starts `task` on a thread of its own; false when no thread could be started (the task is then
// dropped unrun).
using TaskSpawner = std::function<bool(std::move_only_function<void()> task)>;

// The application as the command bodies reach it.
struct CommandApp {
  connection::ConnectionApp connection;
  // The sync engine's managed state; missing: the sync commands answer local_state_unavailable.
  std::shared_ptr<sync::SyncSupervisor> sync;
  // The desktop's notification settings; missing: they cannot be opened.
  NotificationSettingsLauncher open_notification_settings;
  // Opens the console page of a recent attention item (open_attention_target without a path); empty:
  // there is nothing to open.
  std::function<std::expected<void, CommandFailure>(const std::string& id)> open_attention;
  // The notifications' state and the desktop's side of notifications; without a state the notification
  // settings cannot be reached.
  std::shared_ptr<notifications::NotificationState> notifications;
  std::shared_ptr<notifications::ToastBackend> toasts;
  // Where asynchronous commands run; empty: a worker of the program's blocking pool.
  TaskSpawner spawn;
};

// The application as the notification code sees it: the connection's parts, the notifications' state
// and toasts, and the same task spawner.
[[nodiscard]] notifications::NotificationApp notification_app(const CommandApp& app);

enum class CommandMode { synchronous, asynchronous };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// The 23 commands in their table order.
[[nodiscard]] std::span<const CommandInfo> application_commands() noexcept;

// Handles the call when `name` is one of the 23 and answers it through `responder`; false, with
// nothing touched and no answer given, for any other name. Argument failures reject with a JSON
// string before the body runs; body failures reject with the failure's JSON form.
bool dispatch_command(const CommandApp& app, std::string_view name, const support::Json& args,
                      std::shared_ptr<Responder> responder);

// "Command <name> not found": how the transport rejects a call that no handler took.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

// The rejection of a command whose subsystem this build does not have yet. Deliberately unlike every
// failure code and every transport text, so the window can never mistake it for either.
[[nodiscard]] std::string not_available_text(std::string_view name);

}  // namespace halvenor::app
