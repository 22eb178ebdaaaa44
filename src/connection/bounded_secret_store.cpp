#include "connection/bounded_secret_store.hpp"

#include <stdexcept>
#include <utility>

#include "support/task_pool.hpp"

namespace halvenor::connection {

namespace {

// Runs `call` on the blocking pool and waits at most `bound`. A call that threw is thrown on, so that
// the caller's own job still counts as "did not complete".
template <class Result, class Call>
Result within(std::chrono::milliseconds bound, Result on_time_out, Call call) {
  auto job = support::blocking_pool().run_blocking(std::move(call));
  if (!job.wait_for(bound)) return on_time_out;
  auto result = job.get();
  if (!result) throw std::runtime_error("credential store call did not complete");
  return std::move(*result);
}

}  // namespace

BoundedSecretStore::BoundedSecretStore(std::shared_ptr<const SecretStore> inner, std::chrono::milliseconds bound)
    : inner_(std::move(inner)), bound_(bound) {}

SecretStoreResult<std::optional<support::SecretString>> BoundedSecretStore::read() const {
  using Result = SecretStoreResult<std::optional<support::SecretString>>;
  return within(bound_, Result(std::unexpected(SecretStoreError::AccessDenied)),
                [inner = inner_] { return inner->read(); });
}

SecretStoreResult<void> BoundedSecretStore::write(std::string_view text) const {
  using Result = SecretStoreResult<void>;
  // The job may outlive this call, so it gets its own copy of the text, zeroed when the job ends.
  return within(bound_, Result(std::unexpected(SecretStoreError::StoreFailed)),
                [inner = inner_, copy = support::SecretString::copy_of(text)] { return inner->write(copy.view()); });
}

SecretStoreResult<void> BoundedSecretStore::remove() const {
  using Result = SecretStoreResult<void>;
  return within(bound_, Result(std::unexpected(SecretStoreError::StoreFailed)),
                [inner = inner_] { return inner->remove(); });
}

void BoundedSecretStore::request_unlock() const { inner_->request_unlock(); }

std::shared_ptr<const SecretStore> bounded_secret_store(std::shared_ptr<const SecretStore> inner,
                                                       std::chrono::milliseconds bound) {
  return std::make_shared<const BoundedSecretStore>(std::move(inner), bound);
}

}  // namespace halvenor::connection
