#pragma once

// migration.json in the companion folder: how far the takeover of a legacy installation has come.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/legacy_error.hpp"

namespace halvenor::legacy {

[[nodiscard]] std::filesystem::path migration_state_path(const std::filesystem::path& profile_folder);
// Handed to the scheduler operations as their backup folder; nothing creates it.
[[nodiscard]] std::filesystem::path legacy_backup_dir(const std::filesystem::path& profile_folder);

[[nodiscard]] std::string_view phase_name(MigrationPhase phase);

// The file's exact text: two-space indentation, keys in the record's order, absent optionals as null,
// no final newline. Io when the plist path is not UTF-8.
[[nodiscard]] std::expected<std::string, LegacyError> migration_state_text(const MigrationState& state);
[[nodiscard]] std::optional<MigrationState> parse_migration_state(std::string_view text);

// nullopt when missing, unreadable, invalid or of another version, or when its scheduler entry is not
// one that detection could have given for `profile_folder` (is_detectable_scheduler).
[[nodiscard]] std::optional<MigrationState> read_migration_state(const std::filesystem::path& profile_folder);
// The same, except that a file that is there but gives no record (an I/O error, no permission, no
// descriptor left, not a plain file; too large, damaged text, another version, a scheduler entry that
// detection would not give) is an error rather than none: it may be a takeover under way. None only
// when there is no file.
[[nodiscard]] std::expected<std::optional<MigrationState>, LegacyError> look_up_migration_state(
    const std::filesystem::path& profile_folder);
// Through migration.json.partial, then renamed into place.
[[nodiscard]] std::expected<void, LegacyError> write_migration_state(const std::filesystem::path& profile_folder,
                                                                     const MigrationState& state);

// A legacy installation is detected and no record says that its client's migration is disabled or
// finalized. Never fails.
[[nodiscard]] bool legacy_takeover_needed(const std::filesystem::path& profile_folder);

}  // namespace halvenor::legacy
