#include "connection/bounded_secret_store.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/task_pool.hpp"

namespace halvenor::connection {

// The calls on one inner store, in the order they were made, and the one worker that runs them. The call
// at the front has its turn: it runs (or is about to) and stays there until it has ended. A call behind
// it only waits in the queue, holding no thread, so a store that hangs keeps one worker however many
// calls are made on it meanwhile.
struct BoundedSecretStore::CallOrder {
  struct Call {
    virtual ~Call() = default;
    // Outside the lock; an exception ends the call without a result.
    virtual void run() noexcept = 0;

    bool ended = false;  // under the order's mutex
    std::condition_variable done;
  };

  std::mutex mutex;
  std::deque<std::shared_ptr<Call>> queue;
  bool served = false;  // a worker is on its way or at work

  // Queues `call`; true when the caller is to start a worker.
  bool add(std::shared_ptr<Call> call) {
    queue.push_back(std::move(call));
    return !std::exchange(served, true);
  }

  // A call whose caller gave up before its turn came is taken out unrun; one that has its turn goes on and
  // the calls behind it wait for it.
  void give_up(const std::shared_ptr<Call>& call) {
    if (queue.front() != call) std::erase(queue, call);
  }

  void serve() {
    std::unique_lock held(mutex);
    while (!queue.empty()) {
      auto call = queue.front();
      held.unlock();
      call->run();
      held.lock();
      queue.pop_front();
      call->ended = true;
      call->done.notify_all();
      // The last owner of a call whose caller gave up drops its late result (a secret in it is zeroed)
      // and perhaps the inner store: not under the lock.
      held.unlock();
      call.reset();
      held.lock();
    }
    served = false;
  }

  // The pool had no thread for the worker: the queued calls end without a result, as a job dropped unrun
  // does, and the next call starts a worker again.
  void lost_worker() {
    std::deque<std::shared_ptr<Call>> unrun;
    {
      std::lock_guard held(mutex);
      served = false;
      unrun.swap(queue);
      for (const auto& call : unrun) {
        call->ended = true;
        call->done.notify_all();
      }
    }
  }
};

namespace {

using CallOrder = BoundedSecretStore::CallOrder;

template <class Result, class Run>
class TypedCall final : public CallOrder::Call {
 public:
  explicit TypedCall(Run run) : run_(std::move(run)) {}

  void run() noexcept override {
    try {
      result.emplace(run_());
    } catch (...) {
      // Reported to the caller as "did not complete".
    }
  }

  std::optional<Result> result;  // read by the caller only once the call has ended

 private:
  Run run_;
};

// The worker of one order, as a job of the blocking pool.
class Worker {
 public:
  explicit Worker(std::shared_ptr<CallOrder> order) : order_(std::move(order)) {}
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) = delete;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (order_) order_->lost_worker();
  }

  void operator()() { std::exchange(order_, nullptr)->serve(); }

 private:
  std::shared_ptr<CallOrder> order_;
};

// The order of the calls on `inner`, shared by every bounded store over it. An order lives while a
// bounded store over `inner` or its worker holds it. Both keep `inner` alive (the worker through its
// calls), so its address names no other store meanwhile; a store made there in the moment a worker takes
// to end after its last call would only share an order that holds no call.
std::shared_ptr<CallOrder> call_order_of(const SecretStore* inner) {
  struct Orders {
    std::mutex mutex;
    std::map<const SecretStore*, std::weak_ptr<CallOrder>> by_store;
  };
  static auto* const orders = new Orders();  // never destroyed, as the blocking pool
  std::lock_guard held(orders->mutex);
  std::erase_if(orders->by_store, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<CallOrder>& known = orders->by_store[inner];
  auto order = known.lock();
  if (!order) {
    order = std::make_shared<CallOrder>();
    known = order;
  }
  return order;
}

// Runs `run` in its turn on the order's worker and waits at most `bound`, the wait for the turn included.
// A call that threw is thrown on, so that the caller's own job still counts as "did not complete".
template <class Result, class Run>
Result within(const std::shared_ptr<CallOrder>& order, std::chrono::milliseconds bound, Result on_time_out, Run run) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto call = std::make_shared<TypedCall<Result, Run>>(std::move(run));
  std::unique_lock held(order->mutex);
  if (order->add(call)) {
    held.unlock();
    (void)support::blocking_pool().run_blocking(Worker(order));
    held.lock();
  }
  if (!call->done.wait_until(held, deadline, [&] { return call->ended; })) {
    order->give_up(call);
    return on_time_out;
  }
  held.unlock();
  if (!call->result) throw std::runtime_error("credential store call did not complete");
  return std::move(*call->result);
}

}  // namespace

BoundedSecretStore::BoundedSecretStore(std::shared_ptr<const SecretStore> inner, std::chrono::milliseconds bound)
    : inner_(std::move(inner)), order_(call_order_of(inner_.get())), bound_(bound) {}

SecretStoreResult<std::optional<support::SecretString>> BoundedSecretStore::read() const {
  using Result = SecretStoreResult<std::optional<support::SecretString>>;
  return within(order_, bound_, Result(std::unexpected(SecretStoreError::TimedOut)),
                [inner = inner_] { return inner->read(); });
}

SecretStoreResult<std::vector<support::SecretString>> BoundedSecretStore::read_items() const {
  using Result = SecretStoreResult<std::vector<support::SecretString>>;
  return within(order_, bound_, Result(std::unexpected(SecretStoreError::TimedOut)),
                [inner = inner_] { return inner->read_items(); });
}

SecretStoreResult<void> BoundedSecretStore::write(std::string_view text) const {
  using Result = SecretStoreResult<void>;
  // The call may outlive this one, so it gets its own copy of the text, zeroed when the call is dropped.
  return within(order_, bound_, Result(std::unexpected(SecretStoreError::StoreFailed)),
                [inner = inner_, copy = support::SecretString::copy_of(text)] { return inner->write(copy.view()); });
}

SecretStoreResult<void> BoundedSecretStore::remove() const {
  using Result = SecretStoreResult<void>;
  return within(order_, bound_, Result(std::unexpected(SecretStoreError::StoreFailed)),
                [inner = inner_] { return inner->remove(); });
}

void BoundedSecretStore::request_unlock() const { inner_->request_unlock(); }

std::shared_ptr<const SecretStore> bounded_secret_store(std::shared_ptr<const SecretStore> inner,
                                                       std::chrono::milliseconds bound) {
  return std::make_shared<const BoundedSecretStore>(std::move(inner), bound);
}

}  // namespace halvenor::connection
