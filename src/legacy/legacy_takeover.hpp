#pragma once

// Adopts a legacy installation's client as this computer's connected client and switches the legacy
// scheduled task off, recording each step in the migration record. The earlier stored client is put
// back whenever the takeover does not end with the task switched off; until the outcome is recorded it
// is also kept in a credential-store entry of its own, so that a takeover cut short by the end of the
// process (a kill, a crash, a quit while the scheduler command hangs) can be rolled back at the next
// start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/legacy_probe.hpp"
#include "connection/secret_store.hpp"
#include "legacy/legacy_error.hpp"
#include "legacy/scheduler_ops.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace halvenor::legacy {

// The stored client text: compact JSON with the keys of every object in byte order, built in zeroing
// memory because it carries the token.
[[nodiscard]] support::SecretString stored_client_text(const LegacyInstallation& installation,
                                                       std::string_view client_token,
                                                       const support::Json& release_trust);

// `client.id` of a stored client text; nullopt when it is not JSON or has no such string.
[[nodiscard]] std::optional<std::string> parse_stored_client_id(std::string_view text);

// Where a takeover keeps the stored client it replaces while it runs, and how a kept client that is not
// put back is taken out of service (the disconnect outbox). One rule holds on every path: a copy leaves
// `store` only put back into the stored client's place, naming the client still stored (no credential of
// its own), or with its client queued by `queue` first. A copy that names no client with a token holds
// nothing to revoke and goes as it is. A copy whose items hold different texts is never put back: each
// item is a client of its own, and the copy goes once each of them is stored or queued.
struct KeptClient {
  const connection::SecretStore& store;
  connection::LegacyProbe::RevokeClient queue;
};

// `started_at`: UTC "%Y-%m-%dT%H:%M:%SZ". The result is the record as last written; the takeover is
// complete only in phase `disabled`. `kept` keeps an earlier stored client that the takeover replaces while
// it runs (Credential when it cannot); null keeps it in memory only. The copy is written first, then the
// record (naming that client as replaced), then the store. A completed takeover queues the client it
// replaced before its copy goes. A takeover cut short earlier is resumed first
// (resume_interrupted_takeover); while its copy waits to be put back or queued, Credential. A store write
// that answers failure is read back first: where it landed the takeover goes on; where the store cannot
// be read back the takeover stays under way (phase `adopted`, the copy kept, Credential) for the next
// start to settle as one cut short.
[[nodiscard]] std::expected<MigrationState, LegacyError> take_over_legacy_installation(
    const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
    std::string_view client_token, const connection::SecretStore& store, const KeptClient* kept,
    LegacySchedulerOps& operations, std::string_view started_at);

// What a takeover cut short leaves: the earlier stored text in `kept`, and a record written before the
// store was touched. The copy is put back only while it holds one text, the record shows that takeover
// under way (phase `adopted`), names the copy's client as the one it replaced, and `store` holds the
// record's legacy client: the legacy scheduler entry is switched on again, the earlier text written back
// byte for byte, the record becomes `rolled_back` with the error Host("takeover interrupted"), and the copy
// is dropped. Where the store still holds the copy's client (the process ended before the store was
// written), that client stays, the scheduler entry is switched on and the record rolled back the same way.
// Any other copy (no such record, another client stored, nothing: only a disconnection empties the store;
// or items of different texts) goes as forget_kept_client has it. A record that is there but gives no record, a store that cannot be read or
// written back, or a client not queued changes nothing: the copy stays for the next try. Returns the id of
// the client put back, nullopt when none was.
[[nodiscard]] std::optional<std::string> resume_interrupted_takeover(const std::filesystem::path& profile_folder,
                                                                     const connection::SecretStore& store,
                                                                     const KeptClient& kept,
                                                                     LegacySchedulerOps& operations);

// The disconnection of `stored_client_id` (LegacyProbe::end_replaced_client). When the record shows a
// takeover under way that replaced a client of the copy, the record is rolled back first (should that
// fail, nothing changes); then each client the copy names other than `stored_client_id` goes to `revoke`,
// whatever the record says; then the copy goes; and last the task is switched on again. A record that is
// there but gives no record cannot say which task: that step is left out and the log says so. False,
// with the copy still there, while it cannot be read or a client of it is not queued: a `tentative`
// disconnection then writes the record back as it found it and leaves the task alone (it may yet fail,
// and the computer stays connected as the takeover left it); after a `decided` one the rollback and the
// task stand (the takeover has ended, and the copy goes at its resumption).
[[nodiscard]] bool end_replaced_client(const std::filesystem::path& profile_folder,
                                       const connection::SecretStore& earlier_store,
                                       std::string_view stored_client_id,
                                       connection::LegacyProbe::Disconnection disconnection,
                                       LegacySchedulerOps& operations,
                                       const connection::LegacyProbe::RevokeClient& revoke);

// The copy in `kept`.store goes without being put back: each client it names is queued first unless it
// is `stored_client_id`. False when the copy stays (it cannot be read, or a client of it was not queued).
[[nodiscard]] bool forget_kept_client(const KeptClient& kept, std::optional<std::string_view> stored_client_id);

}  // namespace halvenor::legacy
