#pragma once

// Removing what a legacy installation leaves behind: its task and files once the legacy client has
// synced under us (finalisation), an orphaned launcher, and a terminal connection that another client
// replaced, with the notice of its end.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/legacy_error.hpp"
#include "legacy/scheduler_ops.hpp"

namespace halvenor::legacy {

// After a good run: when the record is `disabled` and last-run.json reports a success of the legacy
// client completed after the takeover started, deletes the task and the legacy files and records
// `finalized`. nullopt when there is nothing to do.
[[nodiscard]] std::expected<std::optional<MigrationState>, LegacyError> finalize_legacy_migration(
    const std::filesystem::path& profile_folder, LegacySchedulerOps& operations);

// Deletes the scheduled task and launcher files of a receipt whose credential and terminal
// configuration are gone. False only when deleting the task failed.
bool remove_legacy_launcher(const std::filesystem::path& profile_folder, LegacySchedulerOps& operations);

// The compact notice text {"at":…,"clientId":…,"version":1}.
[[nodiscard]] std::string ended_connection_text(std::string_view at, std::string_view client_id);

// Unless a sync client runs: deletes the installation's task and files (its receipt only when the
// task went) and writes the notice to the companion and client folders. The result is the task
// deletion's.
std::expected<void, LegacyError> record_ended_terminal_connection(const std::filesystem::path& profile_folder,
                                                                  const LegacyInstallation& installation,
                                                                  LegacySchedulerOps& operations,
                                                                  std::string_view at);

// The notice file: `terminal-connection-ended.json` in the data folder's `companion` part.
[[nodiscard]] std::filesystem::path ended_terminal_connection_path(const std::filesystem::path& profile_folder);

// The notice's `clientId` when it is 1 to 64 bytes of A-Z, a-z, 0-9, ".", "_" and "-"; nothing when the
// file is missing, unreadable, larger than any notice can be, not JSON, or its id does not fit.
[[nodiscard]] std::optional<std::string> read_ended_terminal_connection(const std::filesystem::path& profile_folder);

// Deletes the notice; every failure, a missing file included, is passed over.
void remove_ended_terminal_connection(const std::filesystem::path& profile_folder);

}  // namespace halvenor::legacy
