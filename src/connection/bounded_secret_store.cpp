#include "connection/bounded_secret_store.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "support/task_pool.hpp"

namespace halvenor::connection {

// The turns of the calls on one inner store: each call takes the next turn when it is made and waits
// for it inside its job, so that a call runs only once every call made before it has ended.
struct BoundedSecretStore::CallOrder {
  // Held while a call takes its turn and hands its job to the pool, so that the pool's queue holds the
  // jobs in turn order: a job waiting for its turn never keeps a worker from the job whose turn it is.
  std::mutex taking;
  std::uint64_t next = 0;

  std::mutex mutex;
  std::condition_variable turned;
  std::uint64_t serving = 0;      // the first turn not ended
  std::set<std::uint64_t> ended;  // turns after it that have ended (a job the pool dropped unrun)

  void wait_for(std::uint64_t turn) {
    std::unique_lock held(mutex);
    turned.wait(held, [&] { return serving == turn; });
  }
  void end(std::uint64_t turn) {
    {
      std::lock_guard held(mutex);
      ended.insert(turn);
      while (ended.erase(serving) > 0) ++serving;
    }
    turned.notify_all();
  }
};

namespace {

using CallOrder = BoundedSecretStore::CallOrder;

// One call's turn. It ends once the call has run, by a return or a throw, or when the job holding it is
// dropped unrun, so that the calls after it still run.
class Turn {
 public:
  // Taken while `order->taking` is held.
  explicit Turn(std::shared_ptr<CallOrder> order) : order_(std::move(order)), turn_(order_->next++) {}
  Turn(Turn&& other) noexcept : order_(std::move(other.order_)), turn_(other.turn_) {}
  Turn& operator=(Turn&&) = delete;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (order_) order_->end(turn_);
  }

  template <class Call>
  auto run(Call& call) {
    order_->wait_for(turn_);
    const Turn ends_on_leaving = std::move(*this);
    return call();
  }

 private:
  std::shared_ptr<CallOrder> order_;
  std::uint64_t turn_;
};

// The order of the calls on `inner`, shared by every bounded store over it. An order lives no longer than
// a bounded store or a job over `inner`, each of which keeps `inner` alive: its address names no other
// store meanwhile.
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

// Runs `call` on the blocking pool in its turn and waits at most `bound`, the wait for the turn included.
// A call that threw is thrown on, so that the caller's own job still counts as "did not complete".
template <class Result, class Call>
Result within(const std::shared_ptr<CallOrder>& order, std::chrono::milliseconds bound, Result on_time_out,
              Call call) {
  auto job = [&] {
    std::lock_guard taking(order->taking);
    return support::blocking_pool().run_blocking(
        [turn = Turn(order), call = std::move(call)]() mutable { return turn.run(call); });
  }();
  if (!job.wait_for(bound)) return on_time_out;
  auto result = job.get();
  if (!result) throw std::runtime_error("credential store call did not complete");
  return std::move(*result);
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
  // The job may outlive this call, so it gets its own copy of the text, zeroed when the job ends.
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
