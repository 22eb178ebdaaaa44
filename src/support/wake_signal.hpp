#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "support/time.hpp"

namespace halvenor::support {

class WakeSignal;

namespace detail {
// The loop pass a thread works for (WakeSignal::OwnPass), while it is open.
struct PassMark {
  explicit PassMark(const WakeSignal* woken) : signal(woken) {}
  const WakeSignal* signal;
  std::atomic<bool> open{true};
};
inline thread_local std::shared_ptr<PassMark> current_pass;
}  // namespace detail

// What a thread lends to the work it hands to another thread and waits for (a blocking-pool job): the loop
// pass it works for, so that what the job does on its behalf counts as the pass's own. Empty outside a pass.
class CarriedPass {
 public:
  [[nodiscard]] static CarriedPass here() { return CarriedPass(detail::current_pass); }

  // The pass, on the calling thread, until the result is destroyed.
  class Entered {
   public:
    explicit Entered(const CarriedPass& carried) : before_(std::exchange(detail::current_pass, carried.mark_)) {}
    ~Entered() { detail::current_pass = std::move(before_); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    std::shared_ptr<detail::PassMark> before_;
  };

 private:
  explicit CarriedPass(std::shared_ptr<detail::PassMark> mark) : mark_(std::move(mark)) {}
  std::shared_ptr<detail::PassMark> mark_;
};

// A wake-up for one background loop. `notify` wakes exactly one waiter; when nobody waits, the signal
// is kept (at most one) and the next wait returns at once, so a wake-up sent just before the loop
// starts to wait is never lost, and several sent meanwhile wake it only once.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // One pass of the loop that this signal wakes, from construction to destruction, on the loop's thread.
  // What the pass does itself (on that thread, or in blocking-pool jobs it hands out, which carry it) never
  // wakes the loop through this signal: a pass that queues work and then fails would otherwise cut its own
  // next pause short, again and again. A notify from anywhere else wakes it as ever.
  class OwnPass {
   public:
    explicit OwnPass(const WakeSignal& signal)
        : mark_(std::make_shared<detail::PassMark>(&signal)), before_(std::exchange(detail::current_pass, mark_)) {}
    ~OwnPass() {
      // A job of the pass that outlives it (its caller stopped waiting) wakes the loop again.
      mark_->open.store(false);
      detail::current_pass = std::move(before_);
    }
    OwnPass(const OwnPass&) = delete;
    OwnPass& operator=(const OwnPass&) = delete;

   private:
    std::shared_ptr<detail::PassMark> mark_;
    std::shared_ptr<detail::PassMark> before_;
  };

  void notify() {
    if (const auto& pass = detail::current_pass; pass && pass->signal == this && pass->open.load()) return;
    std::optional<std::stop_source> cut;
    {
      std::lock_guard held(mutex_);
      if (waiting_ > handed_) {
        // Handed straight to one waiter; nothing is kept for later waits.
        ++handed_;
      } else if (const auto sleeping = first_unwoken_sleep(); sleeping != nullptr) {
        sleeping->woken = true;
        cut = sleeping->cut;
      } else {
        pending_ = true;
        return;
      }
    }
    // Outside the lock: a stop request runs the sleeper's own callbacks.
    if (cut) {
      cut->request_stop();
    } else {
      woken_.notify_one();
    }
  }

  // Sleeps for `duration` through `sleeper` (a real or a simulated one), ended early by a wake-up or
  // by `stop`. A wake-up kept from before ends it at once without sleeping. A wake-up reaches the
  // sleeper as a stop request from the notifying thread itself, so a simulated sleeper sees it
  // before it returns. Returns whether a wake-up ended (or met) the sleep.
  bool sleep_unless_woken(Sleeper& sleeper, std::chrono::nanoseconds duration, std::stop_token stop = {}) {
    Sleep sleep;
    {
      std::lock_guard held(mutex_);
      if (pending_) {
        pending_ = false;
        return true;
      }
      sleeps_.push_back(&sleep);
    }
    {
      const std::stop_callback forward(stop, [&sleep] { sleep.cut.request_stop(); });
      (void)sleeper.sleep_for(duration, sleep.cut.get_token());
    }
    std::lock_guard held(mutex_);
    std::erase(sleeps_, &sleep);
    return sleep.woken;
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

  // One sleep_unless_woken in progress.
  struct Sleep {
    std::stop_source cut;
    bool woken = false;  // under mutex_
  };

  Sleep* first_unwoken_sleep() {
    for (Sleep* sleep : sleeps_) {
      if (!sleep->woken) return sleep;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable_any woken_;
  std::vector<Sleep*> sleeps_;
  bool pending_ = false;
  std::size_t waiting_ = 0;  // threads blocked in a wait
  std::size_t handed_ = 0;   // wake-ups given to waiters that have not yet returned
};

}  // namespace halvenor::support
