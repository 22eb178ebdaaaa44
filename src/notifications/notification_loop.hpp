#pragma once
// The notification loop: for the life of the process, each cycle reads the settings, and when this
// computer shows notifications claims the connected client's notifications from the service, shows
// them one at a time, lists the ones shown and reports each delivery; every cycle ends by sending the
// settings to the window, then waits 30 s to 600 s or until woken.

#include <chrono>
#include <stop_token>

#include "notifications/notification_settings.hpp"

namespace halvenor::notifications {

enum class CycleOutcome {
  failed,  // no credentials, or the claim failed in any way
  active,  // claimed, and the service has notifications enabled
  idle,  // did not claim (switch off, permission not allowed), or the service has them disabled
};

struct CycleResult {
  bool on_this_computer = false;
  NotificationPermission permission = NotificationPermission::unavailable;
  CycleOutcome outcome = CycleOutcome::idle;

  friend bool operator==(const CycleResult&, const CycleResult&) = default;
};

inline constexpr std::chrono::seconds kSuppressedWait{30};
inline constexpr std::chrono::seconds kFailedWait{120};
inline constexpr std::chrono::seconds kActiveWait{30};
inline constexpr std::chrono::seconds kIdleWait{600};

// The wait after a cycle, by the first row that holds: on and suppressed 30 s, failed 120 s, active
// 30 s, otherwise 600 s.
[[nodiscard]] std::chrono::seconds cycle_wait(const CycleResult& result) noexcept;

// One cycle, "notification-settings" sent at its end whatever happened.
CycleResult run_notification_cycle(const NotificationApp& app);

// Cycles and waits until `stop` (the program never stops it; tests do). The first cycle starts at once.
// The wait is the state's: the injected sleeper, cut short by the wake-up.
void notifications_loop(const NotificationApp& app, std::stop_token stop = {});

}  // namespace halvenor::notifications
