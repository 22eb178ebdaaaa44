#pragma once

// A credential-store entry on the Secret Service (GNOME Keyring, KWallet, KeePassXC): the items of the
// schema "com.halvenor.zentrik" with the attributes "service" and "account", in any collection. The
// program writes one item into the default collection; more may be there (a session collection's copy,
// another tool's, a restored keyring's). There is no file-based fallback: without a reachable Secret
// Service, reads are AccessDenied and writes StoreFailed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/secret_store.hpp"

namespace halvenor::platform::linux_impl {

class CredentialEntry final : public connection::SecretStore {
 public:
  CredentialEntry(std::string service, std::string account);

  // Nothing stored only when the search finds no item and the default collection is unlocked: a lookup
  // in a locked collection finds nothing, and that must not read as "not connected". Any locked item is
  // AccessDenied. Items of byte-identical secrets read as that text; Invalid for items that differ, or a
  // secret that is not UTF-8.
  [[nodiscard]] connection::SecretStoreResult<std::optional<support::SecretString>> read() const override;
  // Every item's secret, under read()'s lock rules.
  [[nodiscard]] connection::SecretStoreResult<std::vector<support::SecretString>> read_items() const override;
  // Stores into the default collection, then deletes every item of the entry, in any collection, that
  // holds other bytes. StoreFailed when one of them stays (a locked one included): the text written may
  // then be stored beside it.
  [[nodiscard]] connection::SecretStoreResult<void> write(std::string_view text) const override;
  // Deletes every item of the entry in every collection. StoreFailed when one stays (a locked item).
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
