#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace halvenor::support {

// A wake-up for one background loop. `notify` wakes exactly one waiter; when nobody waits, the signal
// is kept (at most one) and the next wait returns at once, so a wake-up sent just before the loop
// starts to wait is never lost, and several sent meanwhile wake it only once.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify() {
    {
      std::lock_guard held(mutex_);
      if (waiting_ > handed_) {
        // Handed straight to one waiter; nothing is kept for later waits.
        ++handed_;
      } else {
        pending_ = true;
        return;
      }
    }
    woken_.notify_one();
  }

  // Waits until notified or until the stop token asks to stop; returns whether it was woken.
  bool wait(std::stop_token stop = {}) {
    return wait_with([&](std::unique_lock<std::mutex>& held, auto woken) { return woken_.wait(held, stop, woken); });
  }

  // Returns true when woken, false when the time ran out or a stop was requested first.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return wait_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                      stop);
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    return wait_with([&](std::unique_lock<std::mutex>& held, auto woken) {
      return woken_.wait_until(held, stop, deadline, woken);
    });
  }

 private:
  // `block` waits on `woken_` with the given predicate and returns the predicate's final value.
  template <class Block>
  bool wait_with(Block block) {
    std::unique_lock held(mutex_);
    if (pending_) {
      pending_ = false;
      return true;
    }
    ++waiting_;
    const bool woken = block(held, [this] { return handed_ > 0; });
    --waiting_;
    if (!woken) {
      return false;
    }
    --handed_;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable_any woken_;
  bool pending_ = false;
  std::size_t waiting_ = 0;  // threads blocked in a wait
  std::size_t handed_ = 0;   // wake-ups given to waiters that have not yet returned
};

}  // namespace halvenor::support
