#pragma once
// Waiting in a test for an event (a request seen, a file, a bus name): the condition is polled until it
// holds.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// Whether a live (not zombie) process is in process group `group`.
inline bool group_has_live_process(pid_t group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto end_of_name = text.rfind(") ");
    if (end_of_name == std::string::npos) continue;
    // After the name: state, parent, group.
    std::istringstream rest(text.substr(end_of_name + 2));
    std::string state;
    long parent = 0;
    long process_group = 0;
    rest >> state >> parent >> process_group;
    if (state != "Z" && process_group == group) return true;
  }
  return false;
}

// Waits until no process of `group` is alive, as process_dies does for one process.
inline bool group_ends(pid_t group) {
  return wait_until([group] { return !group_has_live_process(group); }, std::chrono::minutes(1));
}

}  // namespace halvenor::testing
