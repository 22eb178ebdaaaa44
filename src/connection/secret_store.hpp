#pragma once

// One entry of the operating system's credential store, addressed by a fixed (service, account) pair.
// The connection code reaches its two secrets only through this interface; the Linux implementation is
// platform/linux/credential_entry.hpp, and tests use an in-memory one.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "connection/utf8.hpp"
#include "support/secret.hpp"

namespace halvenor::connection {

inline constexpr std::string_view kCredentialService = "com.halvenor.zentrik";
inline constexpr std::string_view kManagedClientAccount = "managed-client";
inline constexpr std::string_view kPendingRevocationsAccount = "pending-revocations";
// The stored client that a takeover of a terminal installation replaced, kept until the takeover's
// outcome is recorded.
inline constexpr std::string_view kTakeoverEarlierClientAccount = "takeover-earlier-client";

// The largest secret any store accepts, in UTF-16 code units: the smallest store the program runs on
// (2,560 bytes of UTF-16) sets the limit for all, so a text that fits on one platform fits on every one.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

enum class SecretStoreError {
  // The store refused the read: no store reachable for this session, the collection is locked, or the
  // read itself failed.
  AccessDenied,
  // The stored text is not a valid record of the entry, or what is stored does not read as one text
  // (items of the entry holding different texts, bytes that are no UTF-8). Waiting alone does not change
  // it: a caller that would wait for a readable store takes it as no record rather than waiting for good.
  Invalid,
  // Any other failure of the store, a text too large for it included.
  StoreFailed,
  // The store did not answer a read within its time bound (a keyring daemon that stopped answering). Like
  // AccessDenied it may pass, and it reads as a store that refuses access wherever the difference is not
  // said to the user.
  TimedOut,
};

// A read that may pass: the store locked, or not answering.
[[nodiscard]] constexpr bool may_pass(SecretStoreError error) noexcept {
  return error == SecretStoreError::AccessDenied || error == SecretStoreError::TimedOut;
}

template <class T>
using SecretStoreResult = std::expected<T, SecretStoreError>;

// True when every store accepts `text` as one secret: well-formed UTF-8 within kMaxSecretUtf16Units.
[[nodiscard]] constexpr bool fits_secret_store(std::string_view text) noexcept {
  const auto units = utf8::utf16_length(text);
  return units && *units <= kMaxSecretUtf16Units;
}

// All operations block and may run on several threads at once; none retries or waits for the user,
// except `request_unlock`.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text, or nullopt when nothing is stored. An entry may hold several items (another tool's
  // copy, a restored keyring, a session collection): items that all hold the same bytes read as that
  // text, items that differ as Invalid. Errors: AccessDenied, Invalid, StoreFailed. A store that cannot
  // tell "nothing stored" from "locked" answers AccessDenied, never nullopt.
  [[nodiscard]] virtual SecretStoreResult<std::optional<support::SecretString>> read() const = 0;
  // Every item's bytes, in no set order, text or not; empty when nothing is stored. What a caller that
  // replaces or removes the entry must account for: each item may be a credential of its own. Errors:
  // AccessDenied (an item or the store locked), StoreFailed. A store of one item at most answers what
  // read() does.
  [[nodiscard]] virtual SecretStoreResult<std::vector<support::SecretString>> read_items() const {
    auto text = read();
    if (!text) return std::unexpected(text.error() == SecretStoreError::Invalid ? SecretStoreError::StoreFailed
                                                                                 : text.error());
    std::vector<support::SecretString> items;
    if (*text) items.push_back(std::move(**text));
    return items;
  }
  // Stores `text` as the entry's one text: afterwards the entry reads back exactly `text`, whatever
  // items it held (they are replaced or removed). Error: StoreFailed, which may leave the earlier items.
  [[nodiscard]] virtual SecretStoreResult<void> write(std::string_view text) const = 0;
  // Removes every item of the entry; nothing stored is success. Error: StoreFailed. ("delete" is a C++
  // keyword.)
  [[nodiscard]] virtual SecretStoreResult<void> remove() const = 0;
  // Asks the store to become readable, which may show the desktop's unlock prompt and wait for the
  // user. What comes of it is seen by the next read.
  virtual void request_unlock() const = 0;

 protected:
  SecretStore() = default;
  SecretStore(const SecretStore&) = default;
  SecretStore& operator=(const SecretStore&) = default;
};

}  // namespace halvenor::connection
