#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace halvenor::support {

// Reported instead of access when a lock's value may be half-changed.
struct Poisoned {};

// A value behind a mutex that remembers whether a holder left its critical section by an exception.
// Such a value may be half-updated, so from then on every lock attempt reports `Poisoned` and the
// value is never handed out again; nothing repairs it. Callers treat a poisoned lock as "local state
// unavailable" and change nothing.
template <class T>
class PoisonLock {
 public:
  // Access to the value while the mutex is held. Leaving the guard's scope by an exception (one that
  // started while the guard was alive) poisons the lock; the exception itself keeps propagating.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonLock;
    Guard(std::unique_lock<std::mutex> lock, PoisonLock* owner) noexcept
        : lock_(std::move(lock)), owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

    std::unique_lock<std::mutex> lock_;
    PoisonLock* owner_;
    int exceptions_at_entry_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Blocks until the mutex is free; a poisoned lock is released again at once and reported.
  [[nodiscard]] std::expected<Guard, Poisoned> lock() {
    std::unique_lock held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) {
      return std::unexpected(Poisoned{});
    }
    return Guard(std::move(held), this);
  }

  // Runs `action` with the value under the lock and returns its result (by value: nothing that
  // points into the value may leave the critical section).
  template <class F>
  auto with(F&& action) -> std::expected<std::remove_cvref_t<std::invoke_result_t<F&, T&>>, Poisoned> {
    auto guard = lock();
    if (!guard) {
      return std::unexpected(Poisoned{});
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      std::invoke(action, **guard);
      return {};
    } else {
      return std::invoke(action, **guard);
    }
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // Tests use this to reach the "poisoned" paths of the code that owns a lock.
  void poison_for_test() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace halvenor::support
