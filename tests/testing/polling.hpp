#pragma once
// Waiting in a test for an event (a request seen, a file, a bus name): the condition is polled until it
// holds.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace halvenor::testing {

// Polls `condition` every 50 ms; false after a deadline far above any normal wait, on a loaded two-core
// machine too, where a program's start with its window can take tens of seconds (a hang, not a speed
// check).
inline bool wait_until(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Dead: gone, or a zombie waiting for its new parent to reap it.
inline bool process_is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto state = text.find(") ");
  return state != std::string::npos && text.substr(state + 2, 1) == "Z";
}

// A killed process dies once the kernel schedules it, shortly after kill() returned. Waits for that; a
// process that is still there after a minute was not killed.
inline bool process_dies(pid_t pid) {
  return wait_until([pid] { return process_is_dead(pid); }, std::chrono::minutes(1));
}

}  // namespace halvenor::testing
