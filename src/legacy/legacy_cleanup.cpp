/*
 * Removes what a legacy installation leaves behind along three paths that share read_legacy_json
 * and the caller's scheduler operations. Finalisation needs a `disabled` migration record and a
 * last-run record proving a later legacy success; it deletes the scheduler entry first, then
 * files, then records `finalized`. Launcher removal deletes an own-prefixed wscript task only when
 * nothing is at credential.dpapi and no terminal configuration is left. Ending a terminal
 * connection deletes the installation's entry and files and writes a JSON notice in two folders,
 * which read_ended_terminal_connection later accepts only with a strictly shaped id.
 */
#include "legacy/legacy_cleanup.hpp"

#include <algorithm>
#include <array>

#include "legacy/legacy_detection.hpp"
#include "legacy/migration_state.hpp"
#include "runtime/sync_lock.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace halvenor::legacy {

namespace {

// A file that read_bounded refuses under these 1,048,576-byte caps gives nullopt from
// read_legacy_json and is handled like an absent file.
constexpr std::size_t kMaxLastRunBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxReceiptBytes = std::size_t{1} << 20;
// Far above any notice the sync run writes; a larger file is not one.
constexpr std::size_t kMaxEndedConnectionBytes = 65'536;
// A notice whose id is longer than this reads back as no notice at all.
constexpr std::size_t kMaxEndedClientIdBytes = 64;

// Launcher removal deletes only tasks whose name begins with one of these: "Halvenor Sync (a)"
// qualifies, "Halvenor Sync" without the parenthesis does not.
constexpr std::array<std::string_view, 2> kOwnTaskPrefixes = {"Halvenor Sync (", "Zentrik Sync ("};
constexpr std::array<std::string_view, 4> kLauncherFiles = {"scheduled-task.json", "sync-client.ps1",
                                                            "sync-client.vbs", "sync-client.arguments.json"};

// nullopt for a non-object, a missing key or a non-string value; an empty string passes.
std::optional<std::string> string_member(const support::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool last_run_proves_migration(const std::filesystem::path& profile_folder, const MigrationState& state) {
  const auto last_run =
      read_legacy_json(support::DataFolder(profile_folder).client() / "last-run.json", kMaxLastRunBytes);
  if (!last_run) return false;
  // A missing member is nullopt, which compares unequal to any string, so all three must be
  // present for a true result.
  const auto client_id = string_member(*last_run, "clientId");
  const auto status = string_member(*last_run, "status");
  const auto completed_at = string_member(*last_run, "completedAt");
  // Both times are UTC texts of one fixed form, so byte order is time order; equal is not after.
  return client_id == state.legacy_client_id && status == "succeeded" && completed_at &&
         *completed_at > state.started_at;
}

bool is_ended_client_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxEndedClientIdBytes && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

// nullopt means success with nothing to do: no record, a phase other than `disabled`, or a last
// run that proves nothing.
std::expected<std::optional<MigrationState>, LegacyError> finalize_legacy_migration(
    const std::filesystem::path& profile_folder, LegacySchedulerOps& operations) {
  auto state = read_migration_state(profile_folder);
  if (!state || state->phase != MigrationPhase::disabled) return std::nullopt;
  if (!last_run_proves_migration(profile_folder, *state)) return std::nullopt;
  // The scheduler entry goes first: if its deletion fails, no file is touched and the record stays
  // `disabled`, so a later call tries again.
  if (auto deleted = operations.delete_scheduler_entry(state->scheduler, legacy_backup_dir(profile_folder));
      !deleted) {
    return std::unexpected(deleted.error());
  }
  const support::DataFolder data(profile_folder);
  delete_files(data.client(), kLegacyFiles);
  std::error_code ignored;
  std::filesystem::remove(data.root() / "onboarding" / "session.json", ignored);
  std::filesystem::remove_all(data.root() / "onboarding" / "python", ignored);
  // The phase changes only after the entry's deletion has succeeded, so a stored `finalized` is
  // never written while that deletion failed.
  state->phase = MigrationPhase::finalized;
  if (auto written = write_migration_state(profile_folder, *state); !written) {
    return std::unexpected(written.error());
  }
  return state;
}

// Returns true whenever it stops early: no readable receipt, a launcher other than wscript.exe,
// anything at credential.dpapi, a readable terminal configuration, or no acceptable task name;
// false only when the task deletion fails.
bool remove_legacy_launcher(const std::filesystem::path& profile_folder, LegacySchedulerOps& operations) {
  const auto client = support::DataFolder(profile_folder).client();
  const auto receipt = read_legacy_json(client / "scheduled-task.json", kMaxReceiptBytes);
  if (!receipt) return true;
  // A name over kMaxReceiptFieldBytes or without an own prefix is dropped here, which later ends
  // the call with true and nothing deleted.
  auto task_name = string_member(*receipt, "taskName");
  if (task_name && (task_name->size() > kMaxReceiptFieldBytes ||
                    std::ranges::none_of(kOwnTaskPrefixes, [&](auto prefix) { return task_name->starts_with(prefix); }))) {
    task_name.reset();  // a task of another program, or no name the installer wrote
  }
  if (string_member(*receipt, "launcher") != "wscript.exe") return true;
  std::error_code error;
  if (std::filesystem::symlink_status(client / "credential.dpapi", error).type() !=
      std::filesystem::file_type::not_found) {
    return true;  // anything there, or anything that cannot be looked at: the installation may be alive
  }
  // Either terminal.json or its .partial parsing cleanly counts as a live installation.
  if (read_terminal_config(profile_folder)) return true;
  if (!task_name) return true;
  if (!operations.delete_scheduler_entry(ScheduledTask{std::move(*task_name)}, legacy_backup_dir(profile_folder))) {
    return false;
  }
  // Launcher files, the receipt among them, go only after the task is deleted; with the receipt
  // gone a later call stops at its first check.
  delete_files(client, kLauncherFiles);
  return true;
}

// OrderedJson keeps insertion order, so at "T" and id "c1" give the keys at, clientId, version in
// that order.
std::string ended_connection_text(std::string_view at, std::string_view client_id) {
  support::OrderedJson record = support::OrderedJson::object();
  record["at"] = at;
  record["clientId"] = client_id;
  record["version"] = 1;
  return support::write_json(record);
}

std::expected<void, LegacyError> record_ended_terminal_connection(const std::filesystem::path& profile_folder,
                                                                  const LegacyInstallation& installation,
                                                                  LegacySchedulerOps& operations,
                                                                  std::string_view at) {
  // Checked before anything is deleted or written: when the lock is reported unavailable, the call
  // changes nothing.
  if (!runtime::sync_lock_available(profile_folder)) {
    return std::unexpected(LegacyError::host("a synchronization is running"));
  }
  const support::DataFolder data(profile_folder);
  auto deleted = operations.delete_scheduler_entry(installation.scheduler, legacy_backup_dir(profile_folder));
  // Files go one at a time so that the receipt alone can be skipped.
  for (const auto name : kLegacyFiles) {
    // The kept receipt lets a later launcher removal delete the task.
    if (!deleted && name == "scheduled-task.json") continue;
    delete_files(data.client(), std::array{name});
  }
  const auto text = ended_connection_text(at, installation.client_id);
  // Written in place: a torn notice only hides itself, and nothing else reads these.
  (void)support::write_in_place(data.client() / "terminal-revoked.json", text);
  // The companion folder may not exist yet and is created first; its failure, like either write's,
  // is not reported.
  std::error_code ignored;
  std::filesystem::create_directories(data.companion(), ignored);
  (void)support::write_in_place(ended_terminal_connection_path(profile_folder), text);
  // A failed task deletion is returned as the error even though the other files and both notices
  // were already handled.
  return deleted;
}

std::filesystem::path ended_terminal_connection_path(const std::filesystem::path& profile_folder) {
  return support::DataFolder(profile_folder).companion() / "terminal-connection-ended.json";
}

std::optional<std::string> read_ended_terminal_connection(const std::filesystem::path& profile_folder) {
  const auto json = read_legacy_json(ended_terminal_connection_path(profile_folder), kMaxEndedConnectionBytes);
  if (!json) return std::nullopt;
  auto id = string_member(*json, "clientId");
  if (!id || !is_ended_client_id(*id)) return std::nullopt;
  return id;
}

void remove_ended_terminal_connection(const std::filesystem::path& profile_folder) {
  std::error_code ignored;
  // The error_code overload does not throw, so every filesystem failure is simply dropped.
  std::filesystem::remove(ended_terminal_connection_path(profile_folder), ignored);
}

}  // namespace halvenor::legacy
