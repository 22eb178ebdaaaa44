#pragma once

// Simulated time for tests: a clock that moves only when told, and a sleeper that, instead of
// waiting, records the requested duration and moves that clock forward by it. A loop under test
// then runs its whole schedule at once, and the test reads back the waits it asked for.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "support/time.hpp"

namespace halvenor::testing {

class ManualClock final : public support::Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::sys_days{
                             std::chrono::year{2025} / 3 / 1})
        : wall_(wall) {}

    [[nodiscard]] std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
        std::lock_guard lock(mutex_);
        return monotonic_;
    }

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
        monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
    }
    // Sets the wall clock alone, as a user or NTP changing the system time would.
    void set_now(std::chrono::system_clock::time_point wall) {
        std::lock_guard lock(mutex_);
        wall_ = wall;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point monotonic_{};
};

class FakeSleeper final : public support::Sleeper {
public:
    explicit FakeSleeper(ManualClock& clock) : clock_(clock) {}

    // Called with each requested duration before the clock moves; it may request the stop that the
    // sleeping loop watches, which then ends this sleep as `stopped` without moving the clock.
    void on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    support::SleepOutcome sleep_for(std::chrono::nanoseconds duration,
                                    std::stop_token stop) override {
        if (stop.stop_requested()) {
            return support::SleepOutcome::stopped;
        }
        std::function<void(std::chrono::nanoseconds)> hook;
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(duration);
            hook = hook_;
        }
        if (hook) {
            hook(duration);
        }
        if (stop.stop_requested()) {
            return support::SleepOutcome::stopped;
        }
        clock_.advance(duration);
        return support::SleepOutcome::elapsed;
    }

    // Every duration asked for so far, in order (stopped sleeps included).
    [[nodiscard]] std::vector<std::chrono::nanoseconds> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::function<void(std::chrono::nanoseconds)> hook_;
    std::vector<std::chrono::nanoseconds> requested_;
};

}  // namespace halvenor::testing
