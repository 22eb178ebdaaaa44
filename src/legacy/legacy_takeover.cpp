#include "legacy/legacy_takeover.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "connection/utf8.hpp"
#include "legacy/legacy_detection.hpp"
#include "legacy/migration_state.hpp"
#include "runtime/sync_lock.hpp"
#include "support/log.hpp"

namespace halvenor::legacy {

namespace {

constexpr std::size_t kMaxReleaseTrustBytes = std::size_t{1} << 20;

// The earlier stored text while the takeover runs: in memory, and, when it names another client, durably
// in `kept` from before it is replaced until the takeover's outcome is recorded. A text without a client
// id is no client to go back to after a restart.
struct EarlierClient {
  const connection::SecretStore& store;
  const KeptClient* kept;
  std::optional<support::SecretString> text;
  bool copied = false;
  bool replaced = false;

  // Before the text is replaced; false when it cannot be kept.
  bool keep() {
    if (kept == nullptr || !text) return true;
    copied = kept->store.write(text->view()).has_value();
    return copied;
  }
  // The copy has served: its client is the one stored, or queued.
  void drop() {
    if (copied) (void)kept->store.remove();
    copied = false;
  }
  // Puts the earlier text back when this takeover replaced it, then drops the copy; a text that cannot
  // be put back stays kept for the next start to try again (false).
  bool restore() {
    if (replaced && text && !connection::write_confirmed(store, text->view())) return false;
    replaced = false;
    drop();
    return true;
  }
};
}  // namespace

support::SecretString stored_client_text(const LegacyInstallation& installation, std::string_view client_token,
                                         const support::Json& release_trust) {
  using connection::append_json_string;
  support::SecretString out;
  out.append(R"({"client":{"clientToken":)");
  append_json_string(out, client_token);
  out.append(R"(,"displayName":)");
  append_json_string(out, installation.display_name);
  out.append(R"(,"id":)");
  append_json_string(out, installation.client_id);
  out.append(R"(,"providers":[)");
  for (std::size_t i = 0; i < installation.providers.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, installation.providers[i]);
  }
  out.append(R"(],"updatePolicy":)");
  append_json_string(out, installation.update_policy);
  out.append(R"(},"credentials":{},"releaseTrust":)");
  out.append(support::write_json(release_trust));  // Json keeps every object's keys in byte order
  out.append(R"(,"source":"legacy-takeover"})");
  return out;
}

std::optional<std::string> parse_stored_client_id(std::string_view text) {
  const auto parsed = support::parse_json(text, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto client = parsed->find("client");
  if (client == parsed->end() || !client->is_object()) return std::nullopt;
  const auto id = client->find("id");
  if (id == client->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

namespace {

// What resuming left: `settled` unless a copy waits to be put back or queued (a store that could not be
// read or written, a record that gives none, an outbox that did not take its client: tried again at the
// next run), and the id of the client put back, if one was. A copy left behind by a failed removal is
// stale and may be overwritten: its client is queued or stored.
struct Resumed {
  bool settled = false;
  std::optional<std::string> restored;
};

// The record of the takeover that may have kept a copy. One that is there but gives no record (unreadable,
// damaged, of another version) may be the takeover that replaced the copy's client. Said in the log, with
// what follows from it, as nothing else shows why.
std::expected<std::optional<MigrationState>, LegacyError> record_beside_copy(
    const std::filesystem::path& profile_folder, std::string_view what_follows) {
  auto looked_up = look_up_migration_state(profile_folder);
  if (!looked_up) {
    support::log_line("the takeover record " + migration_state_path(profile_folder).string() +
                      " is there but gives no record (" + debug_form(looked_up.error()) + "): " +
                      std::string(what_follows));
  }
  return looked_up;
}

// Each client the copy names goes to `queue` unless it is the one still stored: a copy of that client is
// no credential of its own. A text that names no client with a token has nothing to revoke. False when a
// client was not queued.
bool queue_unless_stored(std::span<const support::SecretString> copy, std::optional<std::string_view> stored_client_id,
                         const connection::LegacyProbe::RevokeClient& queue) {
  return std::ranges::all_of(copy, [&](const support::SecretString& text) {
    const auto named = connection::stored_client_credentials(text.view());
    if (!named || (stored_client_id && named->client_id == *stored_client_id)) return true;
    return queue && queue(named->client_id, support::SecretString::copy_of(named->client_token));
  });
}

// The copy as its store holds it: each text its items hold, once. Items of the same bytes read as that
// text; items that differ (another tool's item, a restored keyring, a session collection) are each a
// client of their own, none of them the one to put back, and each is queued before the copy goes.
connection::SecretStoreResult<std::vector<support::SecretString>> read_copy(const connection::SecretStore& store) {
  auto items = store.read_items();
  if (!items) return std::unexpected(items.error());
  std::vector<support::SecretString> texts;
  for (auto& item : *items) {
    const auto same = [&](const support::SecretString& text) { return text.view() == item.view(); };
    if (std::ranges::none_of(texts, same)) texts.push_back(std::move(item));
  }
  return texts;
}

Resumed forget(const KeptClient& kept, std::span<const support::SecretString> copy,
               std::optional<std::string_view> stored_client_id) {
  if (!queue_unless_stored(copy, stored_client_id, kept.queue)) return {};
  (void)kept.store.remove();
  return {.settled = true, .restored = std::nullopt};
}

// The takeover under way is recorded as ended: the legacy installation is in charge again (its task may
// have been switched off before the process ended), and the record says why.
std::expected<void, LegacyError> record_interrupted(const std::filesystem::path& profile_folder,
                                                    MigrationState& state) {
  state.phase = MigrationPhase::rolled_back;
  state.error = debug_form(LegacyError::host("takeover interrupted"));
  return write_migration_state(profile_folder, state);
}

// The takeover under way ends here, and the copy has served.
void end_interrupted(const std::filesystem::path& profile_folder, MigrationState& state,
                     const connection::SecretStore& earlier_store) {
  (void)record_interrupted(profile_folder, state);
  (void)earlier_store.remove();
}

Resumed resume(const std::filesystem::path& profile_folder, const connection::SecretStore& store,
               const KeptClient& kept_client, LegacySchedulerOps& operations) {
  const auto kept = read_copy(kept_client.store);
  if (!kept) return {};
  if (kept->empty()) return {.settled = true, .restored = std::nullopt};
  // A copy of several texts names no one client to go back to: each goes to the outbox below.
  const support::SecretString& earlier = kept->front();
  const auto earlier_id = kept->size() == 1 ? parse_stored_client_id(earlier.view()) : std::nullopt;
  // A record that is there but cannot be read may be the takeover that replaced this very client: as
  // with a store that cannot be read, nothing changes until it can be.
  auto looked_up = record_beside_copy(
      profile_folder, "the client a takeover replaced stays kept, and no takeover goes on, until it can be read");
  if (!looked_up) return {};
  auto& state = *looked_up;
  // What the store holds decides whether the copy is a credential of its own: ask again at the next run.
  auto stored = store.read();
  if (!stored) return {};
  const auto stored_id = *stored ? parse_stored_client_id((**stored).view()) : std::nullopt;

  // Only the takeover the record shows under way, and names as the one that replaced this very client,
  // may put the copy back. A copy that outlived its takeover (its removal failed, or the process ended
  // first) names a client the user may since have left for another: put back, it would overwrite that
  // one; it is queued instead. The record is written before the store is touched, so a copy it does not
  // name was never the only place of its client.
  if (!state || state->phase != MigrationPhase::adopted || !earlier_id || state->replaced_client_id != earlier_id) {
    return forget(kept_client, *kept, stored_id);
  }
  // Only a disconnection empties the store: the computer was left, and nothing comes back into it.
  if (!*stored) return forget(kept_client, *kept, std::nullopt);
  // The process ended before the store took the legacy client, or after the earlier one was put back:
  // it is where it belongs. The takeover is tried again later.
  if (stored_id == earlier_id) {
    (void)operations.enable_scheduler_entry(state->scheduler, legacy_backup_dir(profile_folder));
    end_interrupted(profile_folder, *state, kept_client.store);
    return {.settled = true, .restored = std::nullopt};
  }
  // Another client stored means a later connection replaced the legacy one: nothing to put back.
  if (stored_id != state->legacy_client_id) return forget(kept_client, *kept, stored_id);

  (void)operations.enable_scheduler_entry(state->scheduler, legacy_backup_dir(profile_folder));
  if (!connection::write_confirmed(store, earlier.view())) return {};
  end_interrupted(profile_folder, *state, kept_client.store);
  return {.settled = true, .restored = earlier_id};
}

}  // namespace

bool forget_kept_client(const KeptClient& kept, std::optional<std::string_view> stored_client_id) {
  const auto copy = read_copy(kept.store);
  if (!copy) return false;
  if (copy->empty()) return true;
  return forget(kept, *copy, stored_client_id).settled;
}

bool end_replaced_client(const std::filesystem::path& profile_folder, const connection::SecretStore& earlier_store,
                         std::string_view stored_client_id, connection::LegacyProbe::Disconnection disconnection,
                         LegacySchedulerOps& operations, const connection::LegacyProbe::RevokeClient& revoke) {
  const auto kept = read_copy(earlier_store);
  if (!kept) return false;
  if (kept->empty()) return true;
  const auto looked_up = record_beside_copy(
      profile_folder, "the disconnection leaves the legacy task as it is and the record as it was");
  const auto names_replaced = [&](const support::SecretString& text) {
    const auto id = parse_stored_client_id(text.view());
    return id && (*looked_up)->replaced_client_id == id;
  };
  // The takeover under way that replaced a client of the copy ends with this disconnection, and is recorded
  // as ended before any client of the copy may reach the service: a record still under way would have the
  // next start put that client back into the store, revoked, should the process end before the copy goes.
  std::optional<MigrationState> ended;
  if (looked_up && *looked_up && (*looked_up)->phase == MigrationPhase::adopted &&
      std::ranges::any_of(*kept, names_replaced)) {
    ended = **looked_up;
    if (!record_interrupted(profile_folder, *ended)) return false;
  }
  // Out of the keyring with the copy, its clients must not stay active at the service: the copy is their
  // only trace until the outbox holds them. Whatever the record says: a disconnection is the user's way out.
  const bool queued = queue_unless_stored(*kept, stored_client_id, revoke);
  if (!queued && disconnection == connection::LegacyProbe::Disconnection::tentative) {
    // Nothing of the copy reached the service, and the disconnection may yet fail: the takeover stays as
    // it was found, so that its resumption still puts the replaced client back.
    if (ended) (void)write_migration_state(profile_folder, **looked_up);
    return false;
  }
  if (queued) (void)earlier_store.remove();
  // Last, as it may take its whole bound: the legacy installation is in charge again.
  if (ended) (void)operations.enable_scheduler_entry(ended->scheduler, legacy_backup_dir(profile_folder));
  return queued;
}

std::optional<std::string> resume_interrupted_takeover(const std::filesystem::path& profile_folder,
                                                       const connection::SecretStore& store, const KeptClient& kept,
                                                       LegacySchedulerOps& operations) {
  return resume(profile_folder, store, kept, operations).restored;
}

std::expected<MigrationState, LegacyError> take_over_legacy_installation(
    const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
    std::string_view client_token, const connection::SecretStore& store, const KeptClient* kept,
    LegacySchedulerOps& operations, std::string_view started_at) {
  // The stored-client reader refuses such a client: adopting it would leave nothing able to sync.
  if (installation.client_id.empty() || installation.client_id.size() > connection::kMaxClientIdBytes ||
      connection::utf8::trim_white_space(installation.display_name).empty()) {
    return std::unexpected(LegacyError::invalid("receipt field"));
  }

  // A copy left by a takeover cut short names the client to keep, not what the store holds now; while
  // it cannot be settled, a new copy would overwrite it.
  if (kept != nullptr && !resume(profile_folder, store, *kept, operations).settled) {
    return std::unexpected(LegacyError::credential());
  }
  auto previous = store.read();
  if (!previous) return std::unexpected(LegacyError::credential());
  EarlierClient earlier{.store = store, .kept = kept, .text = std::move(*previous)};

  const auto release_trust = read_legacy_json(installation.release_trust_file, kMaxReleaseTrustBytes);
  if (!release_trust) return std::unexpected(LegacyError::invalid("release trust"));
  const auto text = stored_client_text(installation, client_token, *release_trust);

  const auto previous_id = earlier.text ? parse_stored_client_id(earlier.text->view()) : std::nullopt;
  const bool names_other_client = previous_id && *previous_id != installation.client_id;

  // A record of this client's takeover under way keeps its start; the client it names as replaced is
  // always the one stored now, which a disconnection or a new connection may have changed since.
  const auto continued = read_migration_state(profile_folder);
  const bool continues = continued && continued->phase == MigrationPhase::adopted &&
                         continued->legacy_client_id == installation.client_id;
  auto state = MigrationState{.version = 1,
                              .phase = MigrationPhase::adopted,
                              .legacy_client_id = installation.client_id,
                              .scheduler = installation.scheduler,
                              .replaced_client_id = names_other_client ? previous_id : std::nullopt,
                              .started_at = continues ? continued->started_at : std::string(started_at),
                              .error = std::nullopt};
  const bool replaces = !earlier.text || !previous_id || names_other_client;

  // In this order, so that an end of the process between any two writes leaves the client replaced
  // in the store or in its copy with a record naming it: the copy, the record, then the store.
  if (names_other_client && !earlier.keep()) return std::unexpected(LegacyError::credential());
  if (auto written = write_migration_state(profile_folder, state); !written) {
    earlier.drop();
    return std::unexpected(written.error());
  }
  if (replaces) {
    // A write that answered failure (one that ran out of its time bound goes on) may still land: what
    // the store reads back decides whether the earlier client left it.
    if (!store.write(text.view())) {
      const auto landed = connection::write_landed(store, text.view());
      // Unknown: the takeover stays under way, as one cut short, with the earlier client kept; the next
      // start puts it back or finds it still stored.
      if (landed == connection::WriteLanded::unknown) return std::unexpected(LegacyError::credential());
      if (landed == connection::WriteLanded::no) {
        // The earlier client never left the store; recorded before its copy goes, as any rollback.
        state.phase = MigrationPhase::rolled_back;
        state.error = debug_form(LegacyError::credential());
        (void)write_migration_state(profile_folder, state);
        earlier.drop();
        return std::unexpected(LegacyError::credential());
      }
    }
    earlier.replaced = true;
  }

  if (!runtime::sync_lock_available(profile_folder)) {
    (void)earlier.restore();
    return state;
  }

  const auto backup = legacy_backup_dir(profile_folder);
  const auto disabled = operations.disable_scheduler_entry(installation.scheduler, backup);
  if (disabled) {
    state.phase = MigrationPhase::disabled;
    if (auto written = write_migration_state(profile_folder, state); !written) {
      // Not recorded as complete: the legacy installation stays in charge, with the earlier client back.
      (void)operations.enable_scheduler_entry(installation.scheduler, backup);
      (void)earlier.restore();
      return std::unexpected(written.error());
    }
    // The client it replaced leaves this computer with its copy: queued first, so that it does not stay
    // active at the service with nothing holding it. One not queued keeps its copy for the next start.
    if (!earlier.copied || queue_unless_stored(std::span(&*earlier.text, 1), installation.client_id, kept->queue)) {
      earlier.drop();
    }
    return state;
  }

  (void)operations.enable_scheduler_entry(installation.scheduler, backup);
  // Until the earlier client is back, the record shows the takeover under way, so that the next run
  // puts it back from its copy.
  if (!earlier.restore()) return std::unexpected(disabled.error());
  state.phase = MigrationPhase::rolled_back;
  state.error = debug_form(disabled.error());
  if (auto written = write_migration_state(profile_folder, state); !written) return std::unexpected(written.error());
  return std::unexpected(disabled.error());
}

}  // namespace halvenor::legacy
