#include "support/task_pool.hpp"

#include <pthread.h>

#include <deque>
#include <string>
#include <system_error>
#include <thread>

namespace halvenor::support {

namespace {

void name_current_thread(const std::string& name) {
  // Linux keeps at most 15 bytes plus the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Starts a detached thread; false when the system has no thread to give.
bool start_detached(std::string name, std::move_only_function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      name_current_thread(name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::expected<void, SpawnError> spawn_task(std::string_view name, std::move_only_function<void()> task) {
  const bool started = start_detached(std::string(name), [task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // A task that fails ends alone; the program and the other tasks carry on.
    }
  });
  if (!started) {
    return std::unexpected(SpawnError::thread_unavailable);
  }
  return {};
}

struct BlockingPool::State {
  explicit State(BlockingPoolOptions opts) : options(opts) {}

  const BlockingPoolOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;   // workers waiting that no job has claimed yet
  std::size_t wakes = 0;  // idle workers claimed by a submitted job and not yet awake
  bool closing = false;
};

namespace {

void work(const std::shared_ptr<BlockingPool::State>& state) {
  std::unique_lock held(state->mutex);
  while (true) {
    if (!state->queue.empty()) {
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      held.unlock();
      job();
      // Destroy the job (and what it captured) before taking the lock again.
      job = nullptr;
      held.lock();
      continue;
    }
    if (state->closing) {
      break;
    }
    ++state->idle;
    const bool claimed = state->wake.wait_for(held, state->options.idle_timeout,
                                              [&] { return state->wakes > 0 || state->closing; });
    if (claimed && state->wakes > 0) {
      --state->wakes;  // the submitter already took this worker off the idle count
    } else {
      --state->idle;
      if (state->queue.empty()) {
        break;
      }
    }
  }
  --state->threads;
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options) : state_(std::make_shared<State>(options)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard held(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard held(state_->mutex);
  return state_->threads;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock held(state_->mutex);
  state_->queue.push_back(std::move(job));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->wakes;
    held.unlock();
    state_->wake.notify_one();
    return;
  }
  if (state_->threads >= state_->options.max_threads) {
    return;  // a busy worker takes it when it is done
  }
  ++state_->threads;
  held.unlock();
  if (start_detached("blocking", [state = state_] { work(state); })) {
    return;
  }
  held.lock();
  --state_->threads;
  if (state_->threads == 0) {
    // No worker exists to ever run the queue: its jobs report that they did not complete. They are
    // destroyed outside the lock, since that wakes their callers.
    auto dropped = std::move(state_->queue);
    state_->queue.clear();
    held.unlock();
  }
}

BlockingPool& blocking_pool() {
  static auto* const pool = new BlockingPool();
  return *pool;
}

}  // namespace halvenor::support
