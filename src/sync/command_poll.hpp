#pragma once
// Asking the service whether it wants a sync now: one request at a time, paced by the service's own
// hints, backing off while it fails; one sync per command id within five minutes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "connection/authorization_state.hpp"
#include "connection/client_session_api.hpp"
#include "notifications/notification_state.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

inline constexpr std::chrono::seconds kCommandMemory{300};

// The "retry-after" value in whole seconds: visible ASCII and tabs only, white space around it cut,
// an optional "+" and digits that fit 64 bits. Anything else (a date, a sign, a fraction) is nothing.
[[nodiscard]] std::optional<std::uint64_t> read_retry_after(std::string_view value);

// The last command that started a sync, and when (monotonic).
struct RememberedCommand {
  std::string id;
  std::chrono::steady_clock::time_point at;
};

// True (and the command remembered) when a command waits, no sync runs and it is not the remembered
// one of less than 300 s ago.
[[nodiscard]] bool should_start_commanded_sync(std::optional<RememberedCommand>& last,
                                               const connection::CommandWaitingAnswer& answer,
                                               std::chrono::steady_clock::time_point now, bool running);

enum class PollOutcome { answer, retry_later, failed, not_connected };

// The pause before the next request; `failures` already counts this cycle's failure.
[[nodiscard]] std::chrono::seconds poll_pause(PollOutcome outcome,
                                              const std::optional<connection::CommandWaitingAnswer>& answer,
                                              const std::optional<std::string>& retry_after, std::uint32_t failures);

// Runs until `stop` is requested (never, in the program); each command starts a sync with a launch.
// The first cycle waits for the runtime state's `stored_client_settled`.
void command_waiting_loop(const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor,
                          const std::shared_ptr<notifications::NotificationState>& notifications,
                          std::stop_token stop = {});

}  // namespace halvenor::sync
