#pragma once
// Waiting in a test for an event (a request seen, a file, a bus name): the condition is polled until it
// holds.

#include <chrono>
#include <functional>
#include <thread>

namespace halvenor::testing {

// Polls `condition` every 50 ms; false after a deadline far above any normal wait (a hang, not a speed
// check).
inline bool wait_until(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace halvenor::testing
