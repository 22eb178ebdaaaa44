#pragma once
// The status files behind the sync overview: the small-file reader, the value rules that every field
// read from them must meet, the probes for an installed sync client and Halvenor's own two records.
// Another process writes most of these files at any moment, so anything unreadable counts as absent.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

// Status files larger than this are not read at all.
inline constexpr std::size_t kMaxStatusFileBytes = 65536;

// The JSON object in `path`, or nothing: missing, unreadable, over the size limit, not one JSON text,
// a key given twice, or any value other than an object.
[[nodiscard]] std::optional<support::Json> read_small_json(const std::filesystem::path& path);

// The value rules. A value that breaks its rule counts as missing.
[[nodiscard]] bool is_valid_version(const support::Json& value);  // the integer 1, never 1.0
[[nodiscard]] bool is_valid_client_id(const support::Json& value);
[[nodiscard]] bool is_valid_client_id(std::string_view text);
[[nodiscard]] bool is_valid_status_time(const support::Json& value);
[[nodiscard]] bool is_valid_stage(const support::Json& value);  // also the rule of `reason`
[[nodiscard]] bool is_valid_pid(const support::Json& value);
[[nodiscard]] bool is_valid_launcher(const support::Json& value);
[[nodiscard]] std::optional<CompanionFailureCode> valid_failure_code(const support::Json& value);

// The member `key` of an object, or nullptr.
[[nodiscard]] const support::Json* json_member(const support::Json& object, std::string_view key);
// The member's text when it meets `rule`; nothing otherwise.
[[nodiscard]] std::optional<std::string> valid_text(const support::Json& object, std::string_view key,
                                                    bool (*rule)(const support::Json&));

// True when the record's `clientId` meets the client id rule and equals `expected` when one is given.
[[nodiscard]] bool client_id_matches(const std::optional<std::string>& expected, const support::Json& record);

// Paths below the data folder of `home`.
[[nodiscard]] std::filesystem::path last_success_path(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path companion_failure_path(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path scheduled_task_path(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path current_run_path(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path last_run_path(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path connection_check_path(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path pending_consents_path(const std::filesystem::path& home);

// A path whose metadata can be read (links followed) and that is not a folder.
[[nodiscard]] bool is_present_file(const std::filesystem::path& path);

// A program and its arguments, started by name or path without a shell.
struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;

  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// The runtime pointer is accepted and `sync_client.py` is a regular file in the client folder.
[[nodiscard]] bool companion_client_installed(const std::filesystem::path& home);

// "wscript.exe" "//B" "//Nologo" <client>/sync-client.vbs, when both the launcher script and
// `sync_client.py` are regular files in the client folder (the launcher is tested first).
[[nodiscard]] std::optional<LaunchCommand> sync_client_launch_command(const std::filesystem::path& home);

// Halvenor's own records; every error is ignored and the overview shows what the disk holds.
// Both go through a ".json.partial" sibling and a rename, so a crash mid-write never loses the old one.
void write_last_success(const std::filesystem::path& home, std::string_view client_id, std::string_view completed_at);
// `client_id`: the client connected when the run ended, so that no other client's overview shows the
// failure; without one the record names no client, as records of earlier versions do.
void write_companion_failure(const std::filesystem::path& home, CompanionFailureCode code, std::string_view at,
                             const std::optional<std::string>& client_id = std::nullopt);

}  // namespace halvenor::sync
