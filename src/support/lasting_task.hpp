#pragma once

// Long-lived loops that never end silently. A loop of the program (the supervisor, the notifications,
// the command poll) runs for the life of the process; an exception that escaped one used to end it
// for good with no trace. Kept running here, such a failure is logged in one line and the loop starts
// again after a pause, waited through the injected sleeper so that tests run it in simulated time.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace halvenor::support {

// Long enough that a loop failing at once every time writes a line a minute, not a flood.
inline constexpr std::chrono::seconds kLoopRestartPause{60};

struct LoopKeeping {
  // Waits out the pause before a restart; a real sleeper when empty.
  std::shared_ptr<Sleeper> sleeper;
  std::chrono::nanoseconds pause = kLoopRestartPause;
  // Takes one line (without its line end) per failure; nothing is written when empty. Called on the
  // loop's thread.
  std::function<void(std::string_view line)> log;
};

// Runs `loop` until `stop` is requested. An exception escaping it, or a return while no stop was
// asked for, is logged as one line naming `name`, and after the pause the loop runs again from its
// start. A stop request during the pause ends it.
void keep_loop_running(std::string_view name, const std::function<void(std::stop_token)>& loop,
                       const LoopKeeping& keeping, std::stop_token stop = {});

// keep_loop_running on a task of its own named `name`; false when no thread could be started.
[[nodiscard]] bool start_lasting_task(std::string_view name, std::function<void(std::stop_token)> loop,
                                      LoopKeeping keeping);

// Starts a long-lived task through `start` (true when it runs). When it cannot start, one line naming
// `name` goes to `log` and `later` is asked to try again after the pause, for as long as it takes.
// `later` runs its function once after the given time; without one nothing is tried again.
using RunLater = std::function<void(std::chrono::seconds, std::function<void()>)>;
void start_or_retry(std::string name, std::function<bool()> start, RunLater later,
                    std::function<void(std::string_view line)> log);

}  // namespace halvenor::support
