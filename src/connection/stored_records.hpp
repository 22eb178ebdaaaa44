#pragma once

// The two secrets of the program and their records: the identity of the connected computer ("managed-
// client", the raw text of the service's redemption reply) and the disconnect outbox ("pending-
// revocations", the credentials of clients whose disconnection the service has not yet recorded).
//
// Every reader and writer blocks (callers run each as one job of the blocking pool) and fails with a
// SecretStoreError only. The texts read from or written to a store stay in SecretString buffers, which
// are zeroed on every path; the records parsed from them are ordinary values.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/secret_store.hpp"
#include "connection/service_api.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace halvenor::connection {

inline constexpr std::size_t kMaxClientIdBytes = 64;

struct StoredManagedClient {
  std::string id;
  std::string client_token;
  std::string display_name;  // as stored, untrimmed
  std::vector<std::string> providers;  // known provider ids only, in stored order, repeats kept
  std::string update_policy;  // "manual" or "automatic"

  friend bool operator==(const StoredManagedClient&, const StoredManagedClient&) = default;
};

// The full view of the "managed-client" text.
struct StoredRedemption {
  StoredManagedClient client;
  support::Json release_trust;  // any JSON value, null included; not interpreted here

  friend bool operator==(const StoredRedemption&, const StoredRedemption&) = default;
};

// The minimal view: enough to know which client is connected, not enough to act as it.
struct StoredClient {
  std::string id;
};
struct StoredEnrollment {
  StoredClient client;
};

struct PendingRevocation {
  std::string client_id;
  std::string client_token;

  friend bool operator==(const PendingRevocation&, const PendingRevocation&) = default;
};

// The credentials a connected client sends with each request.
[[nodiscard]] ClientCredentials client_credentials(const StoredRedemption& stored);

// Parsing and checking of the stored texts; nullopt where the readers below answer Invalid.
[[nodiscard]] std::optional<StoredEnrollment> parse_stored_enrollment(std::string_view text);
[[nodiscard]] std::optional<StoredRedemption> parse_stored_redemption(std::string_view text);
[[nodiscard]] std::optional<std::vector<PendingRevocation>> parse_pending_revocations(std::string_view text);
// The compact outbox text: [{"clientId":…,"clientToken":…},…].
[[nodiscard]] support::SecretString pending_revocations_text(const std::vector<PendingRevocation>& revocations);

// The client a stored client text names, with its token, read as leniently as any reader of it may have
// acted on it (repeated keys: the last; no other field checked; bytes that are no UTF-8 outside the id
// and the token): such a text may be a live credential of its own. nullopt when it names no client id
// with a token.
[[nodiscard]] std::optional<PendingRevocation> stored_client_credentials(std::string_view text);

// The clients the items of an entry name (stored_client_credentials), each once, less the client
// `except`: each item may be a credential of its own, whatever read() makes of them together. An item
// that names none holds nothing. Errors: those of read_items().
[[nodiscard]] SecretStoreResult<std::vector<PendingRevocation>> stored_entry_clients(const SecretStore& store,
                                                                                     std::string_view except = {});

// Whether a redemption reply may be stored as the connected client: the full view accepts it and its
// token is one the sync client can be given (no white space, no control character). A reply without a
// usable token would leave the computer "connected" with nothing to act as.
[[nodiscard]] bool is_storable_redemption(std::string_view text);

// What a write that answered failure left behind: a store call that ran out of its time bound goes on
// in the background and may still land, and a write may replace one item and fail to remove another.
// `unknown` when the store cannot be read back as one text (locked, failing, items that differ).
enum class WriteLanded { yes, no, unknown };
[[nodiscard]] WriteLanded write_landed(const SecretStore& store, std::string_view text);
// Writes `text`; a write that answers failure still counts as done when the store reads back `text`.
[[nodiscard]] SecretStoreResult<void> write_confirmed(const SecretStore& store, std::string_view text);

// "managed-client": the connected client's id, or nullopt when nothing is stored. A text that names a
// valid id counts even when the full view rejects it.
[[nodiscard]] SecretStoreResult<std::optional<std::string>> read_stored_client_id(const SecretStore& store);
// "managed-client": the full record, or nullopt when nothing is stored.
[[nodiscard]] SecretStoreResult<std::optional<StoredRedemption>> read_stored_client(const SecretStore& store);
// Stores the redemption reply text as it is (write_confirmed); the text is zeroed when this returns.
[[nodiscard]] SecretStoreResult<void> write_stored_client(const SecretStore& store, support::SecretString text);
[[nodiscard]] SecretStoreResult<void> delete_stored_client(const SecretStore& store);

// "pending-revocations", oldest first; empty when nothing is stored. One bad entry makes the whole
// list Invalid, and nothing is repaired.
[[nodiscard]] SecretStoreResult<std::vector<PendingRevocation>> read_pending_revocations(const SecretStore& store);
// Replaces any entry for `client_id` by one at the end. A failed read (Invalid included) writes nothing.
// Callers hold the outbox permit across this read-modify-write.
[[nodiscard]] SecretStoreResult<void> add_pending_revocation(const SecretStore& store, std::string_view client_id,
                                                             std::string_view client_token);
// The same for several clients in one write: all of them are queued, or none.
[[nodiscard]] SecretStoreResult<void> add_pending_revocations(const SecretStore& store,
                                                              std::span<const PendingRevocation> added);
// Drops the entries for `client_id` (the service has recorded its disconnection); writes nothing when
// there are none. Callers hold the outbox permit across this read-modify-write.
[[nodiscard]] SecretStoreResult<void> remove_pending_revocation(const SecretStore& store, std::string_view client_id);
// An empty list removes the entry: an empty outbox is never stored as "[]".
[[nodiscard]] SecretStoreResult<void> write_pending_revocations(const SecretStore& store,
                                                                const std::vector<PendingRevocation>& revocations);

}  // namespace halvenor::connection
