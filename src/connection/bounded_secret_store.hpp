#pragma once

// A credential store whose calls end within a time bound. A Secret Service that hangs (a daemon that
// stopped answering, a bus activation that never finishes) would otherwise keep the first snapshot, and
// so the window, on "checking the connection" for good. A read that runs out of time answers TimedOut,
// which counts as a store that refuses access (the window then offers to unlock) wherever the user is not
// told the difference; a write or a removal as a failed one.
// Asking the store to unlock is not bounded: it waits for the user at the desktop's prompt.
//
// The calls on one inner store run one at a time, in the order they were made, whichever bounded store
// made them: a write that answered failure may still land, and only a read made after it that waits for
// it (or runs out of time itself) tells the caller what it left. They wait in one queue per inner store,
// run by one worker of the blocking pool that is started when a call is queued and ends when the queue
// is empty; a waiting call holds no thread, so a store that hangs keeps that one worker however many calls
// are made on it. A call whose caller gave up before its turn came is taken out of the queue unrun (its
// caller was told it failed, which for a write is then what the read-back finds). A call that had its turn
// goes on after its caller gave up, the calls behind it wait for it, and its late result is dropped (a
// secret in it is zeroed).

#include <chrono>
#include <memory>
#include <vector>

#include "connection/secret_store.hpp"

namespace halvenor::connection {

// Long enough for a keyring daemon that is started on demand on a busy machine.
inline constexpr std::chrono::milliseconds kSecretStoreCallBound = std::chrono::seconds(15);

class BoundedSecretStore final : public SecretStore {
 public:
  BoundedSecretStore(std::shared_ptr<const SecretStore> inner, std::chrono::milliseconds bound);

  [[nodiscard]] SecretStoreResult<std::optional<support::SecretString>> read() const override;
  [[nodiscard]] SecretStoreResult<std::vector<support::SecretString>> read_items() const override;
  [[nodiscard]] SecretStoreResult<void> write(std::string_view text) const override;
  [[nodiscard]] SecretStoreResult<void> remove() const override;
  void request_unlock() const override;

  struct CallOrder;

 private:
  std::shared_ptr<const SecretStore> inner_;
  std::shared_ptr<CallOrder> order_;
  std::chrono::milliseconds bound_;
};

[[nodiscard]] std::shared_ptr<const SecretStore> bounded_secret_store(
    std::shared_ptr<const SecretStore> inner, std::chrono::milliseconds bound = kSecretStoreCallBound);

}  // namespace halvenor::connection
