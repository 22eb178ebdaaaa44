#pragma once

// A credential-store entry on the Secret Service (GNOME Keyring, KWallet, KeePassXC): one item of the
// schema "com.halvenor.zentrik" with the attributes "service" and "account". There is no file-based
// fallback: without a reachable Secret Service, reads are AccessDenied and writes StoreFailed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection/secret_store.hpp"

namespace halvenor::platform::linux_impl {

class CredentialEntry final : public connection::SecretStore {
 public:
  CredentialEntry(std::string service, std::string account);

  // Nothing stored only when the search finds no item and the default collection is unlocked: a lookup
  // in a locked collection finds nothing, and that must not read as "not connected". Invalid for items
  // that can never be read as one text: more than one, or a secret that is not UTF-8.
  [[nodiscard]] connection::SecretStoreResult<std::optional<support::SecretString>> read() const override;
  [[nodiscard]] connection::SecretStoreResult<void> write(std::string_view text) const override;
  [[nodiscard]] connection::SecretStoreResult<void> remove() const override;
  // Asks the Secret Service to unlock the default collection and any locked item of this entry; the
  // desktop shows its unlock prompt and this call waits for the user's answer.
  void request_unlock() const override;

  [[nodiscard]] const std::string& service() const noexcept { return service_; }
  [[nodiscard]] const std::string& account() const noexcept { return account_; }

 private:
  std::string service_;
  std::string account_;
};

// The two entries of the program, and the one a takeover keeps the replaced client in while it runs.
[[nodiscard]] std::shared_ptr<const connection::SecretStore> managed_client_entry();
[[nodiscard]] std::shared_ptr<const connection::SecretStore> pending_revocations_entry();
[[nodiscard]] std::shared_ptr<const connection::SecretStore> takeover_earlier_client_entry();

}  // namespace halvenor::platform::linux_impl
