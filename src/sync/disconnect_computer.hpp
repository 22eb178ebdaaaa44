#pragma once
// Disconnecting this computer: the service is told (or the credentials wait in the outbox until it
// can be), the sync client lets go of its local access, and only then is the stored identity deleted.

#include <expected>
#include <memory>
#include <string_view>

#include "connection/authorization_state.hpp"
#include "connection/legacy_probe.hpp"
#include "connection/runtime_state.hpp"
#include "failure/command_failure.hpp"
#include "support/json.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

inline constexpr std::string_view kComputerDisconnectedEvent = "computer-disconnected";

struct DisconnectResult {
  // The service did not record every client that ends here: the credentials wait in the outbox (or, for
  // the client a takeover cut short kept, in its copy until a next start).
  bool revocation_pending = false;
  // connection.json cleared and the sync client's disconnect run exited 0.
  bool local_access_removed = false;

  friend bool operator==(const DisconnectResult&, const DisconnectResult&) = default;
};

// {"revocationPending":…,"localAccessRemoved":…}, in that order.
void to_json(support::OrderedJson& json, const DisconnectResult& result);

// Refused while a sync runs; no sync starts until it has ended. Where the stored client cannot be deleted
// once the service may have recorded its end, the window says that leaving has not finished and the
// supervisor's passes finish it, as a start's finish does. The credentials wait in the outbox
// from before the request until the service has recorded it. A failure to queue an unrecorded
// disconnect changes nothing local. Where the stored entry reads as no record (items that differ, a
// damaged text), every client its items name is ended as the stored client is, the sync client lets go of
// the client that `connection.json` names, and every item goes. The client that a takeover cut short
// replaced, kept in a copy, leaves with this one: it is queued in the same outbox write, before the
// request, and sent in the command itself once the service has recorded the stored client, its entry
// then taken back. An outbox that cannot take it (another version's text, a damaged one, a store that
// fails) has it sent to the service at once instead. The copy goes only once its client is queued or
// recorded; otherwise (that too failed, or the copy could not be read) it stays for the takeover's
// resumption at a next start, and the disconnection completes all the same. A takeover record that gives
// no record does not hold the disconnection: only the takeover's own steps that need it are left out.
// `connection.json` is cleared after the sync client's run, so that something durable names the client
// until that run has ended. The outbox is marked for its flush (`revocations_pending`) only once the stored
// client is deleted: a flush before would revoke a client still stored and take the entry that tells a
// next start to finish.
[[nodiscard]] std::expected<DisconnectResult, app::CommandFailure> disconnect_computer(
    const connection::ConnectionApp& app, SyncSupervisor& supervisor);

// How the legacy takeover queues a kept client that it does not put back and that is not the stored one:
// into `runtime`'s outbox, marked for the next flush, or, where the outbox cannot take it, straight to the
// service. Blocking, for a job of the blocking pool; false when neither queued nor recorded.
[[nodiscard]] connection::LegacyProbe::RevokeClient kept_client_queue(
    std::shared_ptr<connection::RuntimeState> runtime);

// A start is to look for a disconnection that the last process did not live to finish: until
// finish_interrupted_disconnection has told, no read of the stored client calls a client the outbox names
// connected, and the screen that says leaving has not finished may replace what the status shows now.
void look_for_unfinished_disconnection(const connection::ConnectionApp& app);

// At start, before the outbox is first flushed: an outbox entry for the stored client is a
// disconnection that the process did not live to finish (the service may already have revoked the
// client). Its local steps are finished now without asking the user again: the stored identity is
// deleted and the status cleared at once, then the sync client lets go (bounded) and `connection.json`
// is cleared. When nothing readable is stored, an entry for the client that `connection.json` names is
// finished the same way; an entry that reads as no record (items that differ, a damaged text) goes with
// it, every item, once each client an item names other than that one is queued (or recorded by the
// service), and nothing stored is left as it is. An entry for another client is left to the flush, and so
// is an outbox whose text is no list of entries (it names no client to finish). Deleting the identity
// sends "authorization-status" with null. False when it cannot tell yet (the outbox or the stored
// identity out of reach: a locked keyring, a store that fails or runs out of time; a sync running), or
// when the stored client could not be deleted (the copy a takeover kept not read or its client not
// queued, a client an item names neither queued nor recorded, the store not read again or not deleted
// from; a takeover record that gives no record holds nothing back): nothing that cannot be undone is
// done then, neither the sync client's run nor the clearing of `connection.json`, nothing is marked for
// the flush, and the caller asks again after its pause and flushes nothing meanwhile, so that no client
// still stored is revoked; the window is told that leaving has not finished (the service may have revoked
// the client already), unless it shows something else than that client (a new attempt, or what one ended
// in). Once it has told (true), whichever way the entry went (removed here, by a removal that landed late,
// from outside, or replaced by a new connection), that screen gives way to what the store holds, nothing is
// left to finish (`disconnection_to_finish`), and the runtime state's `stored_client_settled` is open. `credential_lock` is held only while it
// decides and while it deletes, never across a child's run or a wait for one: neither the scheduler tool
// that settles a takeover cut short, nor the end of the connection's client runs, nor the sync client's
// run.
[[nodiscard]] bool finish_interrupted_disconnection(const connection::ConnectionApp& app,
                                                    SyncSupervisor& supervisor);

}  // namespace halvenor::sync
