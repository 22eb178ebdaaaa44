#pragma once
// Every start of the sync client: the command line of each kind of run, the environment that each
// gets, what the installed client supports, which providers a sync run passes, and how the start of a
// sync run becomes a failure code. Each launch waits for its child up to its bound (LaunchLimits); a
// child still running then is killed with its whole process group, and the run counts as failed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "connection/stored_records.hpp"
#include "runtime/release_key.hpp"
#include "runtime/runtime_pointer.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

inline constexpr std::string_view kClientTokenVariable = "ZENTRIK_CLIENT_TOKEN";

// sync_client.py in the client folder when it is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> client_script_path(const std::filesystem::path& home);

// Whether the file, read whole as UTF-8, holds the word in double quotes; false when it cannot be read
// or is not UTF-8.
[[nodiscard]] bool file_mentions_opencode(const std::filesystem::path& path);
[[nodiscard]] bool file_mentions_cursor(const std::filesystem::path& path);

// The providers to pass, in stored order: all with `app_providers`, else only codex and claude; cursor
// only with `cursor_app`.
[[nodiscard]] std::vector<std::string> filter_providers(std::span<const std::string> providers, bool app_providers,
                                                        bool cursor_app);

// The sync run: the script with "--scheduler" "companion", or the installer without it.
[[nodiscard]] LaunchCommand sync_run_command(const runtime::RuntimePointer& pointer,
                                             const std::optional<std::filesystem::path>& script,
                                             const connection::StoredManagedClient& client,
                                             std::span<const std::string> providers, std::string_view api_origin,
                                             const std::filesystem::path& release_trust_path);
[[nodiscard]] std::vector<std::string> grant_consent_command(const std::filesystem::path& script, std::string_view key);
[[nodiscard]] std::vector<std::string> check_connection_command(const std::filesystem::path& script);
[[nodiscard]] std::vector<std::string> disconnect_command(const std::filesystem::path& script,
                                                          std::string_view client_id, std::string_view control_plane_url);

// The sync run's process: no PYTHON… variable, the stored token in ZENTRIK_CLIENT_TOKEN (never in
// the arguments), working folder `home`, all streams null.
[[nodiscard]] support::ProcessCommand prepare_sync_run_process(const std::filesystem::path& python,
                                                               std::vector<std::string> arguments,
                                                               const std::filesystem::path& home,
                                                               std::string_view client_token);
// The consent, check and disconnect runs: no PYTHON… variable and no ZENTRIK_CLIENT_TOKEN at all.
[[nodiscard]] support::ProcessCommand prepare_sync_client_process(const std::filesystem::path& python,
                                                                  std::vector<std::string> arguments,
                                                                  const std::filesystem::path& working_folder);

struct SyncClientJob {
  std::filesystem::path home;
  connection::StoredManagedClient client;
  support::Json release_trust;  // the stored client's releaseTrust, as the service sent it
  runtime::RuntimePointer runtime;
  std::string api_origin;
  // The release key to pin; views of storage that outlives the run (the compiled key, or a test
  // build's key read once at start-up).
  runtime::PinnedReleaseKey pin = runtime::kReleaseKey;
  // The self-check's and the run's (or the installer's) bounds.
  LaunchLimits limits{};
};

// One start of the sync client for a sync run: pins the release trust, restores a broken client,
// decides the providers, runs the script (or the installer) and waits. None when the run started as
// it should; a run cut at its bound is sync_start_failed (the installer's install_failed) unless the
// client recorded its run first.
[[nodiscard]] std::optional<CompanionFailureCode> run_sync_client(const SyncClientJob& job);

// True only when the client's disconnect run took place and exited with 0, its self-check and the run
// each within their bound of `limits`.
[[nodiscard]] bool run_sync_client_disconnect(const std::filesystem::path& home, std::string_view client_id,
                                              std::string_view control_plane_url,
                                              const std::optional<runtime::RuntimePointer>& pointer,
                                              const LaunchLimits& limits = {});

// Runs the older installation's own launcher (by name from PATH) with the inherited environment and
// waits; sync_start_failed when it cannot be started or is still running at `time_limit`.
[[nodiscard]] std::optional<CompanionFailureCode> launch_sync_client(
    const LaunchCommand& command, const std::filesystem::path& working_folder,
    std::chrono::milliseconds time_limit = LaunchLimits{}.legacy_launcher);

// The client that connection.json names: none when the file is missing or unreadable as a status file,
// or its clientId is no valid client id.
[[nodiscard]] std::optional<std::string> read_connection_client_id(const std::filesystem::path& home);

// connection.json with no client (29 bytes), through a temporary sibling and a rename.
std::expected<void, std::error_code> write_cleared_connection_file(const std::filesystem::path& home);

// Appends {"event":…,"at":…} and a line feed to launcher-events.jsonl in `client_folder`; creates no
// folder and reports nothing.
void append_launcher_event(const std::filesystem::path& client_folder, std::string_view event);

}  // namespace halvenor::sync
