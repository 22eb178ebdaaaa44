#include "sync/disconnect_computer.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_session_api.hpp"
#include "connection/revocation_outbox.hpp"
#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "connection/unlock_credentials.hpp"
#include "support/task_pool.hpp"
#include "sync/client_launches.hpp"
#include "sync/connection_results.hpp"
#include "sync/sync_run.hpp"

namespace halvenor::sync {

namespace {

using app::CommandFailure;
using connection::PendingRevocation;

template <class F>
auto job(F&& work) {
  return support::blocking_pool().run_blocking(std::forward<F>(work)).get();
}

bool names(std::span<const PendingRevocation> clients, const PendingRevocation& client) {
  return std::ranges::find(clients, client) != clients.end();
}

// What the service made of the client's disconnection; blocking, within the shared client's bound.
connection::DisconnectAnswer ask_service(const connection::RuntimeState& runtime, const PendingRevocation& client) {
  return connection::request_disconnect(runtime.http_client, runtime.api_origin,
                                        {client.client_id, client.client_token});
}

bool recorded_by_service(const connection::RuntimeState& runtime, const PendingRevocation& client) {
  return ask_service(runtime, client) == connection::DisconnectAnswer::recorded;
}

// Puts the credentials into the outbox in one write, unmarked: they are clients still stored. Where the
// outbox refuses them, the failure says what the service did with the requests (`not_kept`).
std::expected<void, CommandFailure> queue_revocations(connection::RuntimeState& runtime,
                                                      const std::vector<PendingRevocation>& clients,
                                                      CommandFailure not_kept = CommandFailure::disconnect_not_recorded()) {
  auto added = job([&] { return connection::add_to_outbox(runtime, clients, false); });
  if (!added) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*added) return std::unexpected(not_kept);
  return {};
}

// What the service made of requests it did not record, in the user's words: no answer, an error, or some
// of each.
CommandFailure not_recorded(bool unanswered, bool refused) {
  if (unanswered && refused) return CommandFailure::disconnect_partly_not_recorded();
  return unanswered ? CommandFailure::disconnect_not_recorded() : CommandFailure::disconnect_refused_not_recorded();
}

// Takes the entries back once the service has recorded the disconnections. An entry that stays is only
// sent once more by the next flush, which the service answers as recorded.
void withdraw_revocations(connection::RuntimeState& runtime, std::vector<std::string> client_ids) {
  if (client_ids.empty()) return;
  auto permit = runtime.revocation_lock.acquire();
  auto removed = job([store = runtime.revocation_store, client_ids = std::move(client_ids)] {
    auto queued = connection::read_pending_revocations(*store);
    if (!queued) return false;
    const auto taken = std::erase_if(*queued, [&](const PendingRevocation& entry) {
      return std::ranges::find(client_ids, entry.client_id) != client_ids.end();
    });
    return taken == 0 || connection::write_pending_revocations(*store, *queued).has_value();
  });
  // Already recorded: the flush sends them once more in its own time, with no wake.
  if (!removed || !*removed) runtime.revocations_pending.store(true);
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

// Who settles a copy that a takeover kept, and how far the disconnection has come.
enum class Settler {
  // The command the user waits for, before the service has recorded the stored clients: the copy's clients
  // may only go into the outbox with them. Where the outbox cannot take them, nothing changes yet: the
  // command may still fail, and then the takeover stays as it was found.
  command_tentative,
  // The command once the stored clients are recorded or queued: the disconnection goes on, and a client of
  // the copy that the outbox cannot take is told to the service.
  command_decided,
  // A start that finishes a disconnection cut short, which the outbox already holds.
  start,
};

// What became of the copy of a client that a takeover cut short replaced.
struct ReplacedClient {
  // The clients given to end with it went into the outbox in the same write.
  bool queued_with = false;
  // The copy's clients that went into the outbox (the command sends them itself).
  std::vector<PendingRevocation> queued;
  // The copy went, or there was none.
  bool settled = false;
};

// A takeover cut short may keep a copy of a client it replaced: that client leaves the keyring with the
// copy, so it goes to the outbox first, in one write with `queue_with` (the clients being disconnected),
// and only then is the copy settled. A copy of `stored_id` is no credential of its own and goes without
// more; a copy of a client in `queue_with` goes with it. A takeover record that gives no record does not
// hold it. The outbox is there for a service that does not answer: where it cannot take the client
// (another version's text, a damaged one, a store that fails), the service is asked to record it at once,
// but only once the disconnection is decided: a command that then fails must leave the copy's client as
// valid as the takeover left it. While the copy cannot go (not read; its client neither queued nor
// recorded) it stays. The outbox is marked for a flush only at a start (whose pass flushes it itself): a
// command's flush would revoke a client still stored, so the command marks it once that client is deleted.
std::expected<ReplacedClient, CommandFailure> end_replaced_client(const connection::ConnectionApp& app,
                                                                  const std::filesystem::path& home,
                                                                  const std::string& stored_id,
                                                                  std::span<const PendingRevocation> queue_with,
                                                                  Settler settler) {
  auto& runtime = *app.runtime;
  ReplacedClient replaced;
  const auto disconnection = settler == Settler::command_tentative ? connection::LegacyProbe::Disconnection::tentative
                                                                   : connection::LegacyProbe::Disconnection::decided;
  auto ended = job([legacy = app.legacy, home, &runtime, &stored_id, queue_with, settler, disconnection, &replaced] {
    if (legacy == nullptr) return true;
    return legacy->end_replaced_client(home, stored_id, disconnection, [&](std::string_view id,
                                                                           const support::SecretString& token) {
      PendingRevocation copy{.client_id = std::string(id), .client_token = std::string(token.view())};
      if (names(queue_with, copy)) return true;
      std::vector<PendingRevocation> entries;
      if (!replaced.queued_with) entries.assign(queue_with.begin(), queue_with.end());
      entries.push_back(copy);
      if (connection::add_to_outbox(runtime, entries, settler == Settler::start)) {
        replaced.queued_with = !queue_with.empty();
        replaced.queued.push_back(std::move(copy));
        return true;
      }
      return settler != Settler::command_tentative && recorded_by_service(runtime, copy);
    });
  });
  if (!ended) return std::unexpected(CommandFailure::local_state_unavailable());
  replaced.settled = *ended;
  return replaced;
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

// A new attempt the user began: from the screen that says leaving has not finished, or before the start
// decided. The start's end of another client leaves it alone.
bool new_attempt_under_way(const connection::AuthorizationState& state, std::string_view ended_client) {
  if (state.starting || state.pending) return true;
  if (!state.status) return false;
  switch (state.status->phase) {
    case connection::AuthorizationPhase::awaiting_browser:
    case connection::AuthorizationPhase::redeeming:
      return true;
    case connection::AuthorizationPhase::ready:
      return state.status->client_id != ended_client;
    case connection::AuthorizationPhase::action_required:
      return false;
  }
  return false;
}

// The start has deleted `ended_client`: the status goes, as at a disconnection, unless the user has begun
// a new attempt meanwhile. Whether the window is to hear of it.
bool clear_finished_status(const connection::ConnectionApp& app, std::string_view ended_client) {
  const auto cleared = app.runtime->authorization.with([&](connection::AuthorizationState& state) {
    if (new_attempt_under_way(state, ended_client)) return false;
    state.pending.reset();
    state.status.reset();
    ++state.generation;
    return true;
  });
  if (!cleared || !*cleared) return false;
  if (app.events) app.events->emit(kComputerDisconnectedEvent, "null");
  return true;
}

// `leaving_client`, which the service may have revoked already, could not be removed: the window says
// that leaving has not finished rather than call the computer connected (or read the entry it could not
// remove as a connection whose result was lost), until a later pass ends it. What a new attempt shows (under
// way, or its own result once it failed), and a keyring for the user to unlock, stay as they are. Under
// `credential_lock`, so that a first look does not load the client over it.
void show_leaving_unfinished(const connection::ConnectionApp& app, std::string_view leaving_client) {
  const auto unfinished = connection::retry_status(connection::AuthorizationReason::disconnect_unfinished);
  const auto changed = app.runtime->authorization.with([&](connection::AuthorizationState& state) {
    if (state.generation != state.leaving_generation || new_attempt_under_way(state, leaving_client) ||
        state.status == unfinished) {
      return false;
    }
    if (state.status && state.status->action == connection::AuthorizationAction::unlock_credentials) return false;
    state.status = unfinished;
    state.status_loaded = true;
    return true;
  });
  if (changed && *changed) connection::emit_authorization_status(app, unfinished);
}

// A disconnection has finished, whichever way its entry went (deleted here, by a removal that landed late
// or answered failure, from outside; or replaced by a new connection): nothing is left to finish, and the
// screen that says leaving has not finished gives way to what the store now holds. The caller holds
// `credential_lock` and, unless it holds it from its own look at the entry, the running claim: a
// disconnection left unfinished meanwhile must not be taken for finished.
void leaving_finished(const connection::ConnectionApp& app) {
  auto& runtime = *app.runtime;
  runtime.disconnection_to_finish.store(false);
  const auto unfinished = connection::retry_status(connection::AuthorizationReason::disconnect_unfinished);
  const auto shown = runtime.authorization.with([&](const connection::AuthorizationState& state) {
    return state.status == unfinished;
  });
  if (!shown || !*shown) return;
  const auto status = job([store = runtime.client_store] {
    return connection::status_from_stored_id(connection::read_stored_client_id(*store));
  });
  if (!status) return;
  const auto changed = runtime.authorization.with([&](connection::AuthorizationState& state) {
    if (state.status != unfinished) return false;
    state.status = *status;
    return true;
  });
  if (!changed || !*changed) return;
  if (*status) {
    connection::emit_authorization_status(app, **status);
  } else {
    connection::emit_authorization_cleared(app);
  }
}

// A disconnection that the service may have recorded could not remove `leaving_client`: the window says so,
// and the supervisor's passes finish it (the outbox names the client).
void leave_unfinished(const connection::ConnectionApp& app, std::string_view leaving_client) {
  const auto telling = app.runtime->credential_lock.acquire();
  look_for_unfinished_disconnection(app);
  show_leaving_unfinished(app, leaving_client);
}

// What a disconnection ends.
struct Ending {
  // Every client the stored entry names, each once.
  std::vector<PendingRevocation> clients;
  // The client the entry reads as; empty when it reads as no record.
  std::string stored_id;
  // The client whose local access the sync client lets go of.
  std::optional<std::string> local_client;
};

// The stored client; or, where the entry reads as no record (items that differ, a damaged text), every
// client its items name, and the local steps for the client that `connection.json` names (else the first
// of them): the computer is left all the same, and none of them stays active with nothing holding it.
// Why the stored client could not be read, in the user's words: a keyring that is locked (which the
// window lets the user unlock), one that does not answer, or one that fails.
CommandFailure unreadable_store(connection::SecretStoreError error) {
  switch (error) {
    case connection::SecretStoreError::AccessDenied:
      return CommandFailure::keyring_locked();
    case connection::SecretStoreError::TimedOut:
      return CommandFailure::keyring_not_answering();
    case connection::SecretStoreError::Invalid:
    case connection::SecretStoreError::StoreFailed:
      break;
  }
  return CommandFailure::stored_client_unreadable();
}

std::expected<Ending, CommandFailure> what_ends(const connection::RuntimeState& runtime,
                                                const std::filesystem::path& home) {
  auto stored = job([store = runtime.client_store] { return connection::read_stored_client(*store); });
  if (!stored) return std::unexpected(CommandFailure::local_state_unavailable());
  if (*stored && **stored) {
    const auto credentials = connection::client_credentials(***stored);
    return Ending{.clients = {{.client_id = credentials.client_id, .client_token = credentials.client_token}},
                  .stored_id = credentials.client_id,
                  .local_client = credentials.client_id};
  }
  if (*stored) return std::unexpected(CommandFailure::authorization_unavailable());
  if (stored->error() != connection::SecretStoreError::Invalid) {
    return std::unexpected(unreadable_store(stored->error()));
  }
  auto named = job([store = runtime.client_store] { return connection::stored_entry_clients(*store, {}); });
  if (!named) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*named) return std::unexpected(unreadable_store(named->error()));
  Ending ending{.clients = std::move(**named), .stored_id = {}, .local_client = std::nullopt};
  auto local = job([home] { return read_connection_client_id(home); });
  if (local && *local) {
    ending.local_client = std::move(**local);
  } else if (!ending.clients.empty()) {
    ending.local_client = ending.clients.front().client_id;
  }
  return ending;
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

  const auto ending = what_ends(runtime, *home);
  if (!ending) return std::unexpected(ending.error());
  const auto& clients = ending->clients;

  // The client a takeover cut short replaced is settled first, queued with the clients that end here, or
  // else told to the service. A copy that stays holds nothing back: its client stays kept in the keyring,
  // for the takeover's resumption at a next start to queue.
  auto replaced = end_replaced_client(app, *home, ending->stored_id, clients, Settler::command_tentative);
  if (!replaced) return std::unexpected(replaced.error());

  // The intent goes into the outbox before the requests: a process that ends while a request or the
  // steps after it are under way leaves what its next start finishes. Should it fail, the requests
  // decide alone, and the outbox is tried once more for what the service did not record.
  auto queued = replaced->queued_with || clients.empty() ? std::expected<void, CommandFailure>()
                                                         : queue_revocations(runtime, clients);
  const bool queued_before = queued.has_value();
  std::vector<PendingRevocation> unrecorded;
  std::vector<std::string> recorded;
  bool unanswered = false;
  bool refused = false;
  for (const auto& client : clients) {
    switch (ask_service(runtime, client)) {
      case connection::DisconnectAnswer::recorded:
        recorded.push_back(client.client_id);
        break;
      case connection::DisconnectAnswer::unanswered:
        unanswered = true;
        unrecorded.push_back(client);
        break;
      case connection::DisconnectAnswer::refused:
        refused = true;
        unrecorded.push_back(client);
        break;
    }
  }
  if (!unrecorded.empty() && !queued) {
    queued = queue_revocations(runtime, unrecorded, not_recorded(unanswered, refused));
    if (!queued) return std::unexpected(queued.error());
  }
  // From here on the disconnection goes on: a copy whose client the outbox did not take with the stored
  // clients is settled now, its client told to the service where the outbox still cannot take it.
  if (!replaced->settled) {
    if (auto settled = end_replaced_client(app, *home, ending->stored_id, {}, Settler::command_decided)) {
      replaced->settled = settled->settled;
      std::ranges::move(settled->queued, std::back_inserter(replaced->queued));
    }
  }
  // Only what is in the outbox is taken back.
  if (!queued_before) recorded.clear();
  // The takeover's client queued with them is sent now, not at the next flush: a quit right after the
  // command would leave it active at the service until a next start. A service that did not record the
  // stored client is not asked again here; the flush, marked below, is.
  bool replaced_waits = false;
  for (const auto& client : replaced->queued) {
    if (unrecorded.empty() && recorded_by_service(runtime, client)) {
      recorded.push_back(client.client_id);
    } else {
      replaced_waits = true;
    }
  }

  // The local steps, then the stored identity: the result says whether the sync client confirmed and
  // `connection.json` was cleared. Cleared after the run: until the run has ended, it names the client
  // whose local access a next start must still remove, should this process end (twice) before then.
  const bool confirmed = ending->local_client && client_lets_go(app, supervisor, *home, *ending->local_client);
  const bool cleared = clear_connection_file(*home);
  // Every item of the entry goes, each client that one names being queued or recorded by now. Should the
  // keyring keep them, the service may have revoked them already: the window must not call the computer
  // connected, and the supervisor finishes what is left.
  if (auto deleted = delete_identity(runtime); !deleted) {
    leave_unfinished(app, !ending->stored_id.empty() ? ending->stored_id : ending->local_client.value_or(""));
    return std::unexpected(deleted.error());
  }
  // The outbox is marked only from here on, and a flush marked before leaves the entry of a client still
  // stored: sent before the deletion, it would revoke the client and take its entry, and a process ended
  // then would leave it stored, revoked, with nothing to finish. Should the steps above fail, the entry
  // stays for the next disconnection or start to finish.
  // Not woken: the service has just left a request unanswered, and the flush asks again after its pause.
  if (!unrecorded.empty() || replaced_waits) runtime.revocations_pending.store(true);
  // The connection has ended: what it left for the window goes with it. No sync runs meanwhile.
  forget_connection_results(supervisor, *home);
  if (auto cleared_status = clear_status(app); !cleared_status) return std::unexpected(cleared_status.error());
  // Taken back only once the stored client is gone: until then the entry is what tells a next start,
  // after a kill in the local steps, to finish them for a client the service has already revoked.
  withdraw_revocations(runtime, std::move(recorded));
  // Pending: a client the service has not recorded, whether it waits in the outbox or, its copy kept, for
  // the takeover's resumption at a next start.
  return DisconnectResult{.revocation_pending = !unrecorded.empty() || replaced_waits || !replaced->settled,
                          .local_access_removed = cleared && confirmed};
}

connection::LegacyProbe::RevokeClient kept_client_queue(std::shared_ptr<connection::RuntimeState> runtime) {
  return [runtime = std::move(runtime)](std::string_view id, const support::SecretString& token) {
    const PendingRevocation client{.client_id = std::string(id), .client_token = std::string(token.view())};
    return runtime != nullptr && connection::queue_or_disconnect(*runtime, std::span(&client, 1), true);
  };
}

namespace {

// How far the start's end of a stored client came.
enum class Ended { not_yet, deleted, kept_for_another };

// The start's end of the stored client `client_id` (or, where the entry reads as no record, of every item),
// once decided: the copy a takeover kept is settled first (its client queued; its scheduler tool may take
// its whole bound), and the clients the other items of an unreadable entry name are queued (or recorded by
// the service), without the lock; the lock is held again only while the store is read once more and the
// entry removed and the status cleared, so that no first look loads the client in between and shows it
// after the clearing. The window may have been told of the client already (its first look came first, or
// the keyring was unlocked since): it hears the end of the status as it hears every change of it. Nothing
// is marked for the flush before the items are gone: the flush keeps the entry of a client still stored,
// and a pass that queued and then failed to delete would otherwise only go round again.
Ended end_stored_client(const connection::ConnectionApp& app, SyncSupervisor& supervisor,
                        const std::filesystem::path& home, const std::string& client_id, bool stored_goes,
                        bool unreadable_goes) {
  auto& runtime = *app.runtime;
  if (stored_goes) {
    const auto replaced = end_replaced_client(app, home, client_id, {}, Settler::start);
    if (!replaced || !replaced->settled) return Ended::not_yet;
  }
  std::vector<PendingRevocation> others;
  if (unreadable_goes) {
    auto named = job([store = runtime.client_store, &client_id] {
      return connection::stored_entry_clients(*store, client_id);
    });
    if (!named || !*named) return Ended::not_yet;
    others = std::move(**named);
    const auto ended = job([&runtime, &others] { return connection::queue_or_disconnect(runtime, others, false); });
    if (!ended || !*ended) return Ended::not_yet;
  }
  {
    const auto deleting = runtime.credential_lock.acquire();
    auto still = job([store = runtime.client_store] { return connection::read_stored_client_id(*store); });
    if (!still || (!*still && still->error() != connection::SecretStoreError::Invalid)) return Ended::not_yet;
    // No sync runs meanwhile, but a new connection may have been stored since: it stays, and so do the
    // sync client's access and `connection.json`, which are now its.
    if (*still && **still && ***still != client_id) return Ended::kept_for_another;
    if (!*still) {
      // An item that came meanwhile names a client not yet queued: the next try queues it.
      auto named = job([store = runtime.client_store, &client_id] {
        return connection::stored_entry_clients(*store, client_id);
      });
      if (!named || !*named) return Ended::not_yet;
      if (!std::ranges::all_of(**named, [&](const PendingRevocation& client) { return names(others, client); })) {
        return Ended::not_yet;
      }
    }
    // Already gone (a disconnection meanwhile has ended it and what it left): nothing more to do here.
    if (*still && !**still) return Ended::deleted;
    if (!delete_identity(runtime)) return Ended::not_yet;
    // Gone from the keyring: the flush, which this pass runs next, may now send what was queued.
    runtime.revocations_pending.store(true);
    if (clear_finished_status(app, client_id)) connection::emit_authorization_cleared(app);
  }
  // The connection has ended: what it left goes with it, once its checks and grants are over.
  forget_connection_results(supervisor, home);
  return Ended::deleted;
}

}  // namespace

void look_for_unfinished_disconnection(const connection::ConnectionApp& app) {
  if (app.runtime == nullptr) return;
  app.runtime->disconnection_to_finish.store(true);
  (void)app.runtime->authorization.with(
      [](connection::AuthorizationState& state) { state.leaving_generation = state.generation; });
}

bool finish_interrupted_disconnection(const connection::ConnectionApp& app, SyncSupervisor& supervisor) {
  if (app.runtime == nullptr) return true;
  auto& runtime = *app.runtime;
  std::optional<RunningClaim> claim;
  const auto settled = [&] {
    claim.reset();
    settle_stored_client(app);
    return true;
  };
  // Every way it ends once nothing is left to finish tells leaving_finished: the start's look is over and
  // the screen of an unfinished disconnection goes. Before the claim goes, so that no disconnection left
  // unfinished meanwhile is taken for this one.
  const auto finished = [&] {
    {
      const auto held = runtime.credential_lock.acquire();
      leaving_finished(app);
    }
    return settled();
  };
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  if (!home) return finished();
  std::string client_id;
  bool stored_goes = false;
  bool unreadable_goes = false;
  bool nothing_to_finish = false;
  {
    // Held while the start decides: the window's first look at the stored identity comes before it or
    // waits for what it decided, and never waits on a child run.
    const auto reading = runtime.credential_lock.acquire();
    auto outbox = job([store = runtime.revocation_store] { return connection::read_pending_revocations(*store); });
    if (!outbox) return false;
    // An outbox that no reader here understands (another version's, or damaged) names no client to
    // finish: it only stays pending, as its flush treats it, and holds nothing else back.
    if (!*outbox && outbox->error() != connection::SecretStoreError::Invalid) return false;
    const std::vector<PendingRevocation> entries = *outbox ? std::move(**outbox) : std::vector<PendingRevocation>{};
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
    // Nothing (more) to finish: the entry is gone, or went another way than this finish (a removal that
    // landed late or answered failure, one from outside), or holds a client no disconnection names. Told
    // under the lock of this look: a disconnection left unfinished after it is the next pass's.
    nothing_to_finish = !target;
    if (nothing_to_finish) leaving_finished(app);
    // Claimed only now: a sync asked for while there is nothing to finish (every ordinary start) must
    // start rather than be answered as one already running and dropped.
    if (target) {
      auto taken = RunningClaim::take(supervisor);
      if (!taken) return false;
      claim.emplace(std::move(*taken));
      client_id = std::move(*target);
    }
    // An entry that reads as no record (items that differ, a damaged text) goes with the client ended: left,
    // it could read as that client, revoked, once another item is gone.
    unreadable_goes = !*stored;
  }
  if (nothing_to_finish) return settled();
  // Until the stored client is deleted, nothing is done that cannot be undone: neither the sync client's
  // run nor the clearing of `connection.json`, and the answer is that it cannot tell yet, which also keeps
  // the flush from revoking a client still stored.
  if (stored_goes || unreadable_goes) {
    switch (end_stored_client(app, supervisor, *home, client_id, stored_goes, unreadable_goes)) {
      case Ended::not_yet: {
        // The service may have revoked the client already: the window must not call it connected.
        const auto telling = runtime.credential_lock.acquire();
        show_leaving_unfinished(app, client_id);
        return false;
      }
      case Ended::kept_for_another:
        return finished();
      case Ended::deleted:
        break;
    }
  }
  // Bounded, and without the lock. `connection.json` is cleared last: until then it names the client,
  // which tells a next start, after a kill, that these steps are still to be done.
  (void)client_lets_go(app, supervisor, *home, client_id);
  (void)clear_connection_file(*home);
  return finished();
}

}  // namespace halvenor::sync
