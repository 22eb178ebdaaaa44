/*
 * Keeps long-lived loops alive. keep_loop_running reruns a loop that throws or returns before a
 * stop is asked for, logging one line and waiting out the pause first. start_lasting_task runs
 * that on a task of its own. start_or_retry repeats a failed start through `later` until it
 * succeeds.
 */
#include "support/lasting_task.hpp"

#include <exception>
#include <utility>

#include "support/task_pool.hpp"

namespace halvenor::support {

namespace {

// Truncates to whole seconds, so 1500 ms reads "1 s".
std::string pause_text(std::chrono::nanoseconds pause) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s";
}

// What escaped, in a few words.
std::string escaped_text() {
  // Rethrows the exception being handled, so this is only called from inside a catch block.
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

void keep_loop_running(std::string_view name, const std::function<void(std::stop_token)>& loop,
                       const LoopKeeping& keeping, std::stop_token stop) {
  const std::shared_ptr<Sleeper> sleeper = keeping.sleeper ? keeping.sleeper : std::make_shared<SystemSleeper>();
  while (!stop.stop_requested()) {
    std::string failure;
    try {
      loop(stop);
      // A return without a stop request counts as a failure and is restarted.
      if (stop.stop_requested()) return;
      failure = "ended";
    } catch (...) {
      // Nothing may leave here: the line below is written in a fresh try, since a log that throws
      // (out of memory) must not end the loop either.
      try {
        failure = "failed: " + escaped_text();
      } catch (...) {
      }
    }
    try {
      if (keeping.log) {
        keeping.log("Background task " + std::string(name) + " " + failure + "; restarting in " +
                    pause_text(keeping.pause));
      }
    } catch (...) {
    }
    // A stop requested during the pause ends the loop at once.
    if (sleeper->sleep_for(keeping.pause, stop) == SleepOutcome::stopped) return;
  }
}

bool start_lasting_task(std::string_view name, std::function<void(std::stop_token)> loop, LoopKeeping keeping) {
  // The name is copied because the view may dangle once the task runs. The default stop token
  // never reports a stop, so the loop lasts for the process.
  return spawn_task(name, [name = std::string(name), loop = std::move(loop), keeping = std::move(keeping)] {
           keep_loop_running(name, loop, keeping);
         }).has_value();
}

void start_or_retry(std::string name, std::function<bool()> start, RunLater later,
                    std::function<void(std::string_view line)> log) {
  if (start()) return;
  if (log) {
    log("Background task " + name + " could not start" +
        (later ? "; trying again in " + pause_text(kLoopRestartPause) : std::string()));
  }
  if (!later) return;
  // The lambda is mutable so its copies can be moved into the next attempt, which schedules yet
  // another on failure.
  auto again = [name, start, later, log]() mutable {
    start_or_retry(std::move(name), std::move(start), std::move(later), std::move(log));
  };
  later(kLoopRestartPause, std::move(again));
}

}  // namespace halvenor::support
