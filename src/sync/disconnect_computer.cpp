#include "sync/disconnect_computer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_session_api.hpp"
#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "support/task_pool.hpp"
#include "sync/client_launches.hpp"
#include "sync/connection_results.hpp"
#include "sync/sync_run.hpp"

namespace halvenor::sync {

namespace {

using app::CommandFailure;

template <class F>
auto job(F&& work) {
  return support::blocking_pool().run_blocking(std::forward<F>(work)).get();
}

// Puts the credentials into the outbox, holding its permit for the read-modify-write.
std::expected<void, CommandFailure> queue_revocation(connection::RuntimeState& runtime,
                                                     const connection::ClientCredentials& credentials) {
  auto permit = runtime.revocation_lock.acquire();
  auto added = job([store = runtime.revocation_store, credentials] {
    return connection::add_pending_revocation(*store, credentials.client_id, credentials.client_token);
  });
  if (!added) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*added) return std::unexpected(CommandFailure::disconnect_not_recorded());
  return {};
}

// Takes the entry back once the service has recorded the disconnection. An entry that stays is only
// sent once more by the next flush, which the service answers as recorded.
void withdraw_revocation(connection::RuntimeState& runtime, const std::string& client_id) {
  auto permit = runtime.revocation_lock.acquire();
  auto removed = job([store = runtime.revocation_store, client_id] {
    return connection::remove_pending_revocation(*store, client_id);
  });
  if (!removed || !*removed) runtime.mark_revocations_pending();
}

// Puts `entries` into the outbox in one write, holding its permit for the read-modify-write; blocking.
// `mark`: for the next flush, which only a client no longer stored may be.
bool add_to_outbox(connection::RuntimeState& runtime, const std::vector<connection::PendingRevocation>& entries,
                   bool mark) {
  auto permit = runtime.revocation_lock.acquire();
  if (!connection::add_pending_revocations(*runtime.revocation_store, entries)) return false;
  if (mark) runtime.mark_revocations_pending();
  return true;
}

// The runtime that the sync client's disconnect run uses; none when it cannot be had.
std::optional<runtime::RuntimePointer> runtime_for_disconnect(const connection::RuntimeState& runtime,
                                                              SyncSupervisor& supervisor,
                                                              const std::filesystem::path& home) {
  if (supervisor.client_runtime == nullptr) return std::nullopt;
  // The shared client, its 20 s bounding the whole preparation: an installed runtime can let go of the
  // connection, and a newer one trickling in must not keep the user (or, at a start, the syncs and
  // loops that wait for the disconnection's end) waiting. Past the bound the installed runtime is used.
  const auto client = runtime.http_client.ending_by(std::chrono::steady_clock::now() + support::shared_request_timeout);
  auto ensured = supervisor.client_runtime->ensure_client_runtime(client, home);
  if (!ensured) return std::nullopt;
  return std::move(*ensured);
}

// The sync client lets go of the connection, within its bounds; whether it confirmed.
bool client_lets_go(const connection::ConnectionApp& app, SyncSupervisor& supervisor,
                    const std::filesystem::path& home, const std::string& client_id) {
  auto& runtime = *app.runtime;
  const auto pointer = runtime_for_disconnect(runtime, supervisor, home);
  const auto done = job([home, id = client_id, origin = runtime.api_origin, pointer, limits = supervisor.launch_limits] {
    return run_sync_client_disconnect(home, id, origin, pointer, limits);
  });
  return done && *done;
}

bool clear_connection_file(const std::filesystem::path& home) {
  const auto cleared = job([home] { return write_cleared_connection_file(home).has_value(); });
  return cleared && *cleared;
}

// A takeover cut short may keep a copy of a client it replaced: that client leaves the keyring with the
// copy, so it goes to the outbox first, in one write with `queue_with` (the client being disconnected,
// when given), and only then is the copy settled. A copy of `stored_id` is no credential of its own and
// goes without more. While it cannot go (the copy not read, the outbox not written) nothing changes,
// neither the copy nor the outbox; a takeover record that gives no record does not hold it. Whether
// `queue_with` was queued with it: then the outbox is not marked for a flush, which would revoke a client
// still stored; the caller marks it once that client is deleted.
std::expected<bool, CommandFailure> end_replaced_client(const connection::ConnectionApp& app,
                                                        const std::filesystem::path& home,
                                                        const std::string& stored_id,
                                                        const connection::ClientCredentials* queue_with) {
  auto& runtime = *app.runtime;
  bool not_queued = false;
  bool stored_queued = false;
  auto ended = job([legacy = app.legacy, home, &runtime, &stored_id, queue_with, &not_queued, &stored_queued] {
    if (legacy == nullptr) return true;
    return legacy->end_replaced_client(home, stored_id, [&](std::string_view id, const support::SecretString& token) {
      std::vector<connection::PendingRevocation> entries;
      if (queue_with != nullptr) {
        entries.push_back({.client_id = queue_with->client_id, .client_token = queue_with->client_token});
      }
      entries.push_back({.client_id = std::string(id), .client_token = std::string(token.view())});
      if (!add_to_outbox(runtime, entries, queue_with == nullptr)) {
        not_queued = true;
        return false;
      }
      stored_queued = queue_with != nullptr;
      return true;
    });
  });
  if (ended && *ended) return stored_queued;
  return std::unexpected(not_queued ? CommandFailure::disconnect_not_recorded()
                                    : CommandFailure::local_state_unavailable());
}

std::expected<void, CommandFailure> delete_identity(connection::RuntimeState& runtime) {
  auto deleted = job([store = runtime.client_store] { return connection::delete_stored_client(*store); });
  if (!deleted) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*deleted) return std::unexpected(CommandFailure::stored_client_not_deleted());
  return {};
}

// The status cleared and the window told.
std::expected<void, CommandFailure> clear_status(const connection::ConnectionApp& app) {
  const auto reset = app.runtime->authorization.with([](connection::AuthorizationState& state) {
    state.pending.reset();
    state.status.reset();
    ++state.generation;
  });
  if (!reset) return std::unexpected(CommandFailure::local_state_unavailable());
  if (app.events) app.events->emit(kComputerDisconnectedEvent, "null");
  return {};
}

// The start has nothing (more) to finish: the loops may use the stored client from now on.
void settle_stored_client(const connection::ConnectionApp& app) {
  app.runtime->stored_client_settled.open();
  if (app.notification_wake != nullptr) app.notification_wake->notify();
}

}  // namespace

void to_json(support::OrderedJson& json, const DisconnectResult& result) {
  json = support::OrderedJson::object();
  json["revocationPending"] = result.revocation_pending;
  json["localAccessRemoved"] = result.local_access_removed;
}

std::expected<DisconnectResult, CommandFailure> disconnect_computer(const connection::ConnectionApp& app,
                                                                    SyncSupervisor& supervisor) {
  // Held to the end: a sync meanwhile would run the client with the token being revoked, or rewrite
  // the client folder after it was cleared.
  const auto claim = RunningClaim::take(supervisor);
  if (!claim) return std::unexpected(CommandFailure::sync_running_disconnect());
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  if (!home || app.runtime == nullptr) return std::unexpected(CommandFailure::local_state_unavailable());
  auto& runtime = *app.runtime;

  auto stored = job([store = runtime.client_store] { return connection::read_stored_client(*store); });
  if (!stored) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*stored || !**stored) return std::unexpected(CommandFailure::authorization_unavailable());
  const auto credentials = connection::client_credentials(***stored);

  // What can fail for the client a takeover cut short replaced fails first, before the service hears of
  // anything: the command then changes nothing and says so. Once that client is queued (with this one),
  // every later failure leaves the stored client and its outbox entry, which a next disconnection or
  // start finishes.
  const auto with_replaced = end_replaced_client(app, *home, credentials.client_id, &credentials);
  if (!with_replaced) return std::unexpected(with_replaced.error());

  // The intent goes into the outbox before the request: a process that ends while the request or the
  // steps after it are under way leaves what its next start finishes. Should it fail, the request
  // decides alone, and the outbox is tried once more if the service did not record it.
  auto queued = *with_replaced ? std::expected<void, CommandFailure>() : queue_revocation(runtime, credentials);
  DisconnectResult result;
  const bool recorded = send_disconnect(runtime.http_client, runtime.api_origin, credentials);
  result.revocation_pending = !recorded;
  if (!recorded) {
    if (!queued) queued = queue_revocation(runtime, credentials);
    if (!queued) return std::unexpected(queued.error());
  }

  // The local steps, then the stored identity: the result says whether the sync client confirmed and
  // `connection.json` was cleared. Cleared after the run: until the run has ended, it names the client
  // whose local access a next start must still remove, should this process end (twice) before then.
  const bool confirmed = client_lets_go(app, supervisor, *home, credentials.client_id);
  const bool cleared = clear_connection_file(*home);
  if (auto deleted = delete_identity(runtime); !deleted) return std::unexpected(deleted.error());
  // The outbox is marked only from here on, and a flush marked before leaves the entry of a client still
  // stored: sent before the deletion, it would revoke the client and take its entry, and a process ended
  // then would leave it stored, revoked, with nothing to finish. Should the steps above fail, the entry
  // stays for the next disconnection or start to finish.
  if (!recorded || *with_replaced) runtime.mark_revocations_pending();
  // The connection has ended: what it left for the window goes with it. No sync runs meanwhile.
  forget_connection_results(supervisor, *home);
  if (auto cleared_status = clear_status(app); !cleared_status) return std::unexpected(cleared_status.error());
  // Taken back only once the stored client is gone: until then the entry is what tells a next start,
  // after a kill in the local steps, to finish them for a client the service has already revoked.
  if (recorded && queued) withdraw_revocation(runtime, credentials.client_id);
  result.local_access_removed = cleared && confirmed;
  return result;
}

connection::LegacyProbe::RevokeClient kept_client_queue(std::shared_ptr<connection::RuntimeState> runtime) {
  return [runtime = std::move(runtime)](std::string_view id, const support::SecretString& token) {
    return runtime != nullptr &&
           add_to_outbox(*runtime, {{.client_id = std::string(id), .client_token = std::string(token.view())}}, true);
  };
}

bool finish_interrupted_disconnection(const connection::ConnectionApp& app, SyncSupervisor& supervisor) {
  if (app.runtime == nullptr) return true;
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  if (!home) {
    settle_stored_client(app);
    return true;
  }
  auto& runtime = *app.runtime;
  std::string client_id;
  std::optional<RunningClaim> claim;
  bool stored_goes = false;
  {
    // Held while the start decides: the window's first look at the stored identity comes before it or
    // waits for what it decided, and never waits on a child run.
    const auto reading = runtime.credential_lock.acquire();
    auto outbox = job([store = runtime.revocation_store] { return connection::read_pending_revocations(*store); });
    if (!outbox) return false;
    // An outbox that no reader here understands (another version's, or damaged) names no client to
    // finish: it only stays pending, as its flush treats it, and holds nothing else back.
    if (!*outbox && outbox->error() != connection::SecretStoreError::Invalid) return false;
    const std::vector<connection::PendingRevocation> entries = *outbox ? std::move(**outbox)
                                                                       : std::vector<connection::PendingRevocation>{};
    auto stored = job([store = runtime.client_store] { return connection::read_stored_client_id(*store); });
    if (!stored) return false;
    // A locked keyring, a store that fails or runs out of time: it cannot tell yet. A stored text that
    // is no client record names no client.
    if (!*stored && stored->error() != connection::SecretStoreError::Invalid) return false;
    const auto queued = [&](const std::string& id) {
      return std::ranges::any_of(entries, [&](const auto& entry) { return entry.client_id == id; });
    };
    const bool stored_names_client = *stored && **stored;
    stored_goes = stored_names_client && queued(***stored);
    std::optional<std::string> target;
    if (stored_goes) {
      target = ***stored;
    } else if (!stored_names_client) {
      // Nothing readable stored: the sync client's own record of its connection tells which client's
      // local steps were left undone (the record unreadable, or deleted before a kill).
      auto named = job([home = *home] { return read_connection_client_id(home); });
      if (named && *named && queued(**named)) target = **named;
    }
    if (!target) {
      settle_stored_client(app);
      return true;
    }
    // Claimed only now: a sync asked for while there is nothing to finish (every ordinary start) must
    // start rather than be answered as one already running and dropped.
    auto taken = RunningClaim::take(supervisor);
    if (!taken) return false;
    claim.emplace(std::move(*taken));
    client_id = std::move(*target);
  }
  // Until the stored client is deleted, nothing is done that cannot be undone: neither the sync client's
  // run nor the clearing of `connection.json`, and the answer is that it cannot tell yet, which also keeps
  // the flush from revoking a client still stored. The copy a takeover kept is settled first (its client
  // queued; its scheduler tool may take its whole bound), without the lock; the lock is held again only
  // while the store is read once more and the stored client deleted and the status cleared, so that no
  // first look loads the client in between and shows it after the clearing. The window may have been told
  // of the client already (its first look came first, or the keyring was unlocked since): it hears the
  // end of the status as it hears every change of it.
  bool deleted = false;
  if (stored_goes) {
    if (!end_replaced_client(app, *home, client_id, nullptr)) return false;
    {
      const auto deleting = runtime.credential_lock.acquire();
      auto still = job([store = runtime.client_store] { return connection::read_stored_client_id(*store); });
      if (!still || (!*still && still->error() != connection::SecretStoreError::Invalid)) return false;
      const bool names = *still && **still;
      // No sync runs meanwhile, but a new connection may have been stored since: it stays, and so do the
      // sync client's access and `connection.json`, which are now its.
      if (names && ***still != client_id) {
        claim.reset();
        settle_stored_client(app);
        return true;
      }
      if (names) {
        if (!delete_identity(runtime)) return false;
        deleted = true;
        if (clear_status(app)) connection::emit_authorization_cleared(app);
      }
    }
    // The connection has ended: what it left goes with it, once its checks and grants are over.
    if (deleted) forget_connection_results(supervisor, *home);
  }
  // Bounded, and without the lock. `connection.json` is cleared last: until then it names the client,
  // which tells a next start, after a kill, that these steps are still to be done.
  (void)client_lets_go(app, supervisor, *home, client_id);
  (void)clear_connection_file(*home);
  claim.reset();
  settle_stored_client(app);
  return true;
}

}  // namespace halvenor::sync
