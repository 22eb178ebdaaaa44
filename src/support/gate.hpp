#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace halvenor::support {

// Shut until opened, then open for good: what waits on something that happens once (a check made at
// start) and must not go ahead before it.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    {
      std::lock_guard held(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  [[nodiscard]] bool is_open() const {
    std::lock_guard held(mutex_);
    return open_;
  }

  // Waits until the gate is open or `stop` asks to stop; whether it is open.
  bool wait(std::stop_token stop = {}) {
    std::unique_lock held(mutex_);
    return opened_.wait(held, stop, [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any opened_;
  bool open_ = false;
};

}  // namespace halvenor::support
