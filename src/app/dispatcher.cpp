/*
 * Looks a command name up in a fixed table, decodes its arguments from the call's JSON object and
 * turns the body's std::expected result into exactly one resolve or reject on the Responder.
 * Synchronous commands run on the caller's thread; asynchronous ones go to app.spawn or, when it
 * is empty, to the blocking pool wrapped in a PooledCall. Argument errors reject with a plain JSON
 * string, body failures with failure_error_value, and an exception from a body becomes
 * local_state_unavailable. Every path that accepts a name answers it, including a task that is
 * dropped unrun.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include "connection/authorization_poller.hpp"
#include "connection/connected_account.hpp"
#include "connection/start_authorization.hpp"
#include "connection/unlock_credentials.hpp"
#include "notifications/notification_commands.hpp"
#include "support/task_pool.hpp"
#include "sync/disconnect_computer.hpp"
#include "sync/client_commands.hpp"
#include "sync/sync_commands.hpp"
#include "sync/sync_now.hpp"

namespace halvenor::app {

namespace {

using support::Json;
using support::OrderedJson;

// A command's outcome as the call sees it: the value to resolve with, or the value to reject with.
using Answer = std::expected<OrderedJson, OrderedJson>;

// Used only for argument errors: the rejection is a bare JSON string, not a failure object.
Answer rejected(std::string text) { return std::unexpected(OrderedJson(std::move(text))); }

// For bodies that reject with a failure before calling into a subsystem.
Answer failed(const CommandFailure& failure) { return std::unexpected(failure_error_value(failure)); }

template <class T>
OrderedJson result_value(const T& value) {
  return OrderedJson(value);
}
template <class T>
OrderedJson result_value(const std::optional<T>& value) {
  // An empty optional resolves with JSON null, not with a missing value.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

template <class T>
Answer answer(const std::expected<T, CommandFailure>& result) {
  // A void result resolves with null; any failure rejects with the failure's JSON form.
  if (!result) return std::unexpected(failure_error_value(result.error()));
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return result_value(*result);
  }
}

// --- Arguments -------------------------------------------------------------------------------------
// The reasons follow the wording of common JSON deserializers: "invalid type: <found>, expected <wanted>".

std::string found_description(const Json& value) {
  // Examples: 5 gives "integer `5`", 1.5 gives "floating point `1.5`", "x" gives "string \"x\""
  // with the JSON quotes; an array or object is not written out. Types outside the listed ones
  // fall to "value".
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + support::write_json(value) + "`";
    case Json::value_t::number_float: return "floating point `" + support::write_json(value) + "`";
    case Json::value_t::string: return "string " + support::write_json(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  // Example: command grant_consent, key key gives "invalid args `key` for command `grant_consent`:
  // " followed by the reason.
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string type_error(std::string_view command, std::string_view key, const Json& found, std::string_view wanted) {
  return argument_error(command, key, "invalid type: " + found_description(found) + ", expected " + std::string(wanted));
}

// The member `key` of the argument object; an error naming the key when it is missing.
std::expected<const Json*, std::string> argument(const Json& args, std::string_view command, std::string_view key) {
  // Arguments that are not an object at all are reported as a missing key, not as a type error.
  if (args.is_object()) {
    if (const auto found = args.find(key); found != args.end()) return &*found;
  }
  return std::unexpected(
      argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

// No coercion: the string "true" or the number 1 is rejected as a type error.
std::expected<bool, std::string> bool_argument(const Json& args, std::string_view command, std::string_view key) {
  auto value = argument(args, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_boolean()) return std::unexpected(type_error(command, key, **value, "a boolean"));
  return (*value)->get<bool>();
}

std::expected<std::string, std::string> string_argument(const Json& args, std::string_view command,
                                                        std::string_view key) {
  auto value = argument(args, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_string()) return std::unexpected(type_error(command, key, **value, "a string"));
  return (*value)->get<std::string>();
}

std::expected<connection::StartAuthorizationInput, std::string> input_argument(const Json& args,
                                                                               std::string_view command,
                                                                               std::string_view key) {
  auto value = argument(args, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // The wanted type in the message is the input's declared name, so a non-object and an unreadable
  // object both name it.
  const std::string wanted(connection::kStartAuthorizationInputName);
  if (!(*value)->is_object()) return std::unexpected(type_error(command, key, **value, wanted));
  auto input = connection::read_start_authorization_input(**value);
  // An object that read_start_authorization_input refuses is reported as an invalid value of type
  // map, whatever member was wrong.
  if (!input) return std::unexpected(argument_error(command, key, "invalid value: map, expected " + wanted));
  return std::move(*input);
}

// --- Bodies ----------------------------------------------------------------------------------------

using Body = Answer (*)(const CommandApp& app, const Json& args, std::string_view name);


// Bodies without arguments ignore args and the command name; extra members in the call are never
// checked.
Answer run_get_companion_snapshot(const CommandApp& app, const Json&, std::string_view) {
  return answer(get_companion_snapshot(app.connection, support::blocking_pool()));
}

Answer run_start_authorization(const CommandApp& app, const Json& args, std::string_view name) {
  auto input = input_argument(args, name, "input");
  // A bad argument rejects before start_authorization runs, so no authorization state is touched.
  if (!input) return rejected(std::move(input.error()));
  return answer(connection::start_authorization(app.connection, *input));
}

Answer run_open_authorization_page(const CommandApp& app, const Json&, std::string_view) {
  return answer(open_authorization_page(app.connection));
}

Answer run_cancel_authorization(const CommandApp& app, const Json&, std::string_view) {
  return answer(connection::cancel_authorization(app.connection));
}

Answer run_unlock_credentials(const CommandApp& app, const Json&, std::string_view) {
  return answer(connection::unlock_credentials(app.connection));
}

Answer run_get_connected_account(const CommandApp& app, const Json&, std::string_view) {
  // Dereferences app.connection.runtime, so the connection must carry a runtime.
  return answer(connection::get_connected_account(*app.connection.runtime));
}

Answer run_get_first_use(const CommandApp& app, const Json&, std::string_view) {
  return answer(connection::get_first_use(*app.connection.runtime));
}

Answer run_get_sync_overview(const CommandApp& app, const Json&, std::string_view) {
  // The sync commands check the supervisor before use and reject with local_state_unavailable when
  // it is missing.
  if (app.sync == nullptr) return std::unexpected(failure_error_value(CommandFailure::local_state_unavailable()));
  return answer(sync::get_sync_overview(app.connection, *app.sync));
}

Answer run_sync_now(const CommandApp& app, const Json&, std::string_view) {
  if (app.sync == nullptr) return std::unexpected(failure_error_value(CommandFailure::local_state_unavailable()));
  return answer(sync::start_sync_now(app.connection, app.sync, true));
}

Answer run_disconnect_computer(const CommandApp& app, const Json&, std::string_view) {
  if (app.sync == nullptr) return std::unexpected(failure_error_value(CommandFailure::local_state_unavailable()));
  return answer(sync::disconnect_computer(app.connection, *app.sync));
}

// Without a supervisor, client_runtime and run_client keep their defaults while start_sync_now is
// still set; the client commands decide for themselves what that means.
sync::ClientCommandContext client_command_context(const CommandApp& app) {
  sync::ClientCommandContext context;
  context.app = app.connection;
  context.supervisor = app.sync;
  if (app.sync != nullptr) {
    context.client_runtime = app.sync->client_runtime;
    // The lambda holds its own reference to the supervisor and reads run_client at call time, not
    // when the context is built.
    context.run_client = [supervisor = app.sync] { return supervisor->run_client.get(); };
  }
  context.start_sync_now = sync::start_sync_now;
  return context;
}

Answer run_restore_sync(const CommandApp& app, const Json&, std::string_view) {
  return answer(sync::restore_sync(client_command_context(app)));
}

Answer run_check_connection(const CommandApp& app, const Json&, std::string_view) {
  return answer(sync::check_connection(client_command_context(app)));
}

Answer run_last_connection_check(const CommandApp& app, const Json&, std::string_view) {
  return answer(sync::last_connection_check(app.connection));
}

Answer run_pending_consents(const CommandApp& app, const Json&, std::string_view) {
  return answer(sync::pending_consents(app.connection));
}

Answer run_grant_consent(const CommandApp& app, const Json& args, std::string_view name) {
  auto key = string_argument(args, name, "key");
  if (!key) return rejected(std::move(key.error()));
  return answer(sync::grant_consent(client_command_context(app), *key));
}

Answer run_ended_terminal_connection(const CommandApp& app, const Json&, std::string_view) {
  return answer(ended_terminal_connection(app.connection));
}

Answer run_dismiss_ended_terminal_connection(const CommandApp& app, const Json&, std::string_view) {
  return answer(dismiss_ended_terminal_connection(app.connection));
}

Answer run_get_notification_settings(const CommandApp& app, const Json&, std::string_view) {
  // get_notification_settings yields a plain value, so it is wrapped by result_value and always
  // resolves once the state is present.
  if (!app.notifications) return failed(CommandFailure::local_state_unavailable());
  return result_value(notifications::get_notification_settings(notification_app(app)));
}

Answer run_set_notifications_on_this_computer(const CommandApp& app, const Json& args, std::string_view name) {
  auto enabled = bool_argument(args, name, "enabled");
  if (!enabled) return rejected(std::move(enabled.error()));
  // Arguments are decoded before the state check, so a bad "enabled" rejects with a string even
  // when notifications are missing.
  if (!app.notifications) return failed(CommandFailure::local_state_unavailable());
  return answer(notifications::set_notifications_on_this_computer(notification_app(app), *enabled));
}

Answer run_open_notification_settings(const CommandApp& app, const Json&, std::string_view) {
  return answer(open_notification_settings(app.open_notification_settings));
}

Answer run_open_attention(const CommandApp& app, const Json& args, std::string_view name) {
  auto id = string_argument(args, name, "id");
  if (!id) return rejected(std::move(id.error()));
  // With no opener installed, the call fails as authorization_unavailable rather than as missing
  // local state.
  if (!app.open_attention) return failed(CommandFailure::authorization_unavailable());
  return answer(app.open_attention(*id));
}

Answer run_open_console_page(const CommandApp& app, const Json& args, std::string_view name) {
  auto page = string_argument(args, name, "page");
  if (!page) return rejected(std::move(page.error()));
  return answer(open_console_page(app.connection, *page));
}

Answer run_set_launch_at_login(const CommandApp& app, const Json& args, std::string_view name) {
  auto enabled = bool_argument(args, name, "enabled");
  if (!enabled) return rejected(std::move(enabled.error()));
  return answer(set_launch_at_login(app.connection, *enabled));
}

struct Command {
  CommandInfo info;
  Body run;
};

// One-letter aliases that keep the table rows short.
constexpr auto S = CommandMode::synchronous;
constexpr auto A = CommandMode::asynchronous;

// The table's order is the order application_commands reports. Lookup is a linear search taking
// the first equal name, so every name must appear once, and the declared size must match the
// number of rows.
constexpr std::array<Command, 23> kCommands = {{
    {{"get_companion_snapshot", A}, run_get_companion_snapshot},
    {{"start_authorization", A}, run_start_authorization},
    {{"open_authorization_page", S}, run_open_authorization_page},
    {{"cancel_authorization", A}, run_cancel_authorization},
    {{"unlock_credentials", A}, run_unlock_credentials},
    {{"get_connected_account", A}, run_get_connected_account},
    {{"get_first_use", A}, run_get_first_use},
    {{"disconnect_computer", A}, run_disconnect_computer},
    {{"sync_now", S}, run_sync_now},
    {{"get_sync_overview", S}, run_get_sync_overview},
    {{"restore_sync", A}, run_restore_sync},
    {{"check_connection", A}, run_check_connection},
    {{"last_connection_check", S}, run_last_connection_check},
    {{"pending_consents", S}, run_pending_consents},
    {{"grant_consent", A}, run_grant_consent},
    {{"ended_terminal_connection", S}, run_ended_terminal_connection},
    {{"dismiss_ended_terminal_connection", S}, run_dismiss_ended_terminal_connection},
    {{"get_notification_settings", A}, run_get_notification_settings},
    {{"set_notifications_on_this_computer", A}, run_set_notifications_on_this_computer},
    {{"open_notification_settings", S}, run_open_notification_settings},
    {{"open_attention", S}, run_open_attention},
    {{"open_console_page", S}, run_open_console_page},
    {{"set_launch_at_login", S}, run_set_launch_at_login},
}};

// Built at compile time by projecting each row's info, so application_commands can return a span
// over static storage.
constexpr std::array<CommandInfo, kCommands.size()> kCommandInfo = [] {
  std::array<CommandInfo, kCommands.size()> infos{};
  std::ranges::transform(kCommands, infos.begin(), &Command::info);
  return infos;
}();

// Runs one body and answers the call. A body that ends by an exception (an allocation failure) still
// answers, as local state that could not be reached, so the window never waits for ever.
void run_and_answer(const Command& command, const CommandApp& app, const Json& args, Responder& responder) {
  // An empty outcome marks a body that ended by an exception; a rejected Answer is still a present
  // outcome.
  std::optional<Answer> outcome;
  try {
    outcome = command.run(app, args, command.info.name);
  } catch (...) {
    outcome.reset();
  }
  if (!outcome) {
    responder.reject(failure_error_value(CommandFailure::local_state_unavailable()));
  } else if (*outcome) {
    responder.resolve(std::move(**outcome));
  } else {
    responder.reject(std::move(outcome->error()));
  }
}

// One call handed to the blocking pool. A call the pool drops unrun (no worker thread could be
// started) is still answered when it is destroyed, so the page's promise never waits for ever.
class PooledCall {
 public:
  // The command is held by pointer into the static table; app and args are owned copies, so the
  // call outlives the dispatcher's arguments.
  PooledCall(const Command& command, CommandApp app, Json args, std::shared_ptr<Responder> responder)
      : command_(&command), app_(std::move(app)), args_(std::move(args)), responder_(std::move(responder)) {}
  // A moved-from shared_ptr is null, so the moved-from shell's destructor never answers; only the
  // last holder can.
  PooledCall(PooledCall&&) noexcept = default;
  PooledCall& operator=(PooledCall&&) = delete;
  PooledCall(const PooledCall&) = delete;
  PooledCall& operator=(const PooledCall&) = delete;
  // responder_ is still set only when operator() never ran, so this rejects exactly the calls the
  // pool dropped.
  ~PooledCall() {
    if (responder_) responder_->reject(failure_error_value(CommandFailure::local_state_unavailable()));
  }

  void operator()() {
    // Clearing responder_ before running means the destructor after a normal run gives no second
    // answer.
    const auto responder = std::exchange(responder_, nullptr);
    run_and_answer(*command_, app_, args_, *responder);
  }

 private:
  const Command* command_;
  CommandApp app_;
  Json args_;
  std::shared_ptr<Responder> responder_;  // null once answered or moved from
};

}  // namespace

notifications::NotificationApp notification_app(const CommandApp& app) {
  // The notification code gets no sender and shares the command app's spawner.
  return {.connection = app.connection, .state = app.notifications, .toasts = app.toasts, .send = {}, .spawn = app.spawn};
}

std::span<const CommandInfo> application_commands() noexcept { return kCommandInfo; }

bool dispatch_command(const CommandApp& app, std::string_view name, const Json& args,
                      std::shared_ptr<Responder> responder) {
  // Names are compared byte for byte as string_views, so case or trailing spaces make an unknown
  // command.
  const auto found = std::ranges::find(kCommands, name, [](const Command& command) { return command.info.name; });
  if (found == kCommands.end()) return false;
  const Command& command = *found;
  if (command.info.mode == CommandMode::synchronous) {
    // A synchronous command is answered before dispatch returns, on the caller's thread.
    run_and_answer(command, app, args, *responder);
    return true;
  }
  if (app.spawn) {
    // The task copies app and args and shares the responder, while the command is referenced in
    // the static table, which outlives any task.
    auto task = [&command, app, args, responder] { run_and_answer(command, app, args, *responder); };
    // When spawn refuses, the task is dropped unrun and the call is rejected at once; true is
    // still returned because the name was handled.
    if (!app.spawn(std::move(task))) responder->reject(failure_error_value(CommandFailure::local_state_unavailable()));
    return true;
  }
  // A worker of the elastic pool rather than a thread of its own: starting a thread for every call cost
  // several times the whole round trip of the page's call.
  (void)support::blocking_pool().run_blocking(PooledCall(command, app, args, std::move(responder)));
  return true;
}

// Example: the name foo gives "Command foo not found".
std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

std::string not_available_text(std::string_view name) {
  std::string text = "Halvenor: command ";
  text += name;
  text += " is not available in this build yet";
  return text;
}

}  // namespace halvenor::app
