#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/wake_signal.hpp"

// Tasks and blocking jobs.
//
// Every task and every pool worker is a detached thread. The process must be able to quit at once
// while loops sleep for minutes and jobs wait for a child process or a credential store that never
// answers; joining them at exit would hang "quit", and tokens asking them to stop cannot interrupt a
// blocking system call anyway. So nothing is joined: background work ends with the process. The rule
// that makes this sound: a task or job keeps what it uses alive through shared ownership (the pool's
// own state included) and never relies on objects with static storage that exit() destroys.

namespace halvenor::support {

enum class SpawnError { thread_unavailable };

// Starts `task` on a new detached thread. `name` (at most 15 bytes are kept) shows in debuggers and
// `ps -L`. An exception escaping the task ends only that task. Fails when the system cannot create
// another thread.
std::expected<void, SpawnError> spawn_task(std::string_view name, std::move_only_function<void()> task);

namespace detail {

// The meeting point of one job and its handle. `finish` is called exactly once, with nothing when the
// job threw or was dropped unrun.
template <class R>
class JobSlot {
 public:
  void finish(std::optional<R> result) {
    {
      std::lock_guard held(mutex_);
      result_ = std::move(result);
      done_ = true;
    }
    finished_.notify_all();
  }

  std::optional<R> take() {
    std::unique_lock held(mutex_);
    finished_.wait(held, [this] { return done_; });
    return std::move(result_);
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock held(mutex_);
    return finished_.wait_until(held, deadline, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::optional<R> result_;
};

struct Completed {};

template <class F>
using JobValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Completed,
                                    std::remove_cvref_t<std::invoke_result_t<F&>>>;

// Owns a job until it has run; a job destroyed unrun (the pool could not give it a thread) still
// tells its handle that it did not complete.
template <class F>
class PendingJob {
 public:
  PendingJob(F job, std::shared_ptr<JobSlot<JobValue<F>>> slot) : job_(std::move(job)), slot_(std::move(slot)) {}
  PendingJob(PendingJob&&) noexcept = default;
  PendingJob& operator=(PendingJob&&) = delete;
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;
  ~PendingJob() {
    if (slot_) {
      slot_->finish(std::nullopt);
    }
  }

  void operator()() {
    std::optional<JobValue<F>> result;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(job_);
        result.emplace();
      } else {
        result.emplace(std::invoke(job_));
      }
    } catch (...) {
      // A failed job is reported to its caller as "did not complete"; the process carries on.
      result.reset();
    }
    std::exchange(slot_, nullptr)->finish(std::move(result));
  }

 private:
  F job_;
  std::shared_ptr<JobSlot<JobValue<F>>> slot_;
};

}  // namespace detail

// The caller's side of one job. `get` blocks until the job has ended and returns its result, or
// nothing when the job threw or could not run. For a job returning void the result is `Completed`.
template <class R>
class JobHandle {
 public:
  explicit JobHandle(std::shared_ptr<detail::JobSlot<R>> slot) : slot_(std::move(slot)) {}

  // Single use: the result is moved out.
  [[nodiscard]] std::optional<R> get() { return slot_->take(); }

  // Returns whether the job has ended within `timeout`; `get` then returns without blocking.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return slot_->wait_until(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

 private:
  std::shared_ptr<detail::JobSlot<R>> slot_;
};

using detail::Completed;

struct BlockingPoolOptions {
  // Beyond this many threads, new jobs queue until a worker is free.
  std::size_t max_threads = 512;
  // A worker with nothing to do for this long retires.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
};

// An elastic pool for blocking work (credential-store calls, child processes, file work of several
// steps): each job gets an idle worker or a new thread, so jobs that wait for each other cannot starve
// while the pool is below its cap. Idle workers retire after `idle_timeout`. Destroying the pool does
// not wait for jobs; queued jobs still run and the workers then retire.
class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  [[nodiscard]] JobHandle<detail::JobValue<std::decay_t<F>>> run_blocking(F&& job) {
    using Value = detail::JobValue<std::decay_t<F>>;
    auto slot = std::make_shared<detail::JobSlot<Value>>();
    // The job works on its caller's behalf: it counts as part of the caller's loop pass, if any.
    submit([carried = CarriedPass::here(),
            pending = detail::PendingJob<std::decay_t<F>>(std::forward<F>(job), slot)]() mutable {
      const CarriedPass::Entered in_pass(carried);
      pending();
    });
    return JobHandle<Value>(std::move(slot));
  }

  // Live worker threads, busy or idle.
  [[nodiscard]] std::size_t thread_count() const;

  struct State;

 private:
  void submit(std::move_only_function<void()> job);

  std::shared_ptr<State> state_;
};

// The pool of the whole program. It is created on first use and deliberately never destroyed, so
// that no worker can outlive it at exit.
BlockingPool& blocking_pool();

}  // namespace halvenor::support
