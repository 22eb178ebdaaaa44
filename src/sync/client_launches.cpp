/*
 * Builds the command line and process settings for each kind of sync-client run, and carries out
 * the sync run, the disconnect run and the older launcher. run_sync_client is the main path: it
 * writes the release trust file, restores a broken client, learns what the installed script
 * supports (or, with no script yet, scans the installer's text), filters the providers, builds the
 * command with sync_run_command and prepare_sync_run_process, and runs it. A FileStamp of the
 * last-run record taken before and after the run decides whether a non-zero exit still counts as a
 * started run. Helpers for connection.json and the launcher event log sit beside these.
 */
#include "sync/client_launches.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "connection/utf8.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "sync/release_trust.hpp"

namespace halvenor::sync {

namespace {

using support::Json;

// Written verbatim by write_cleared_connection_file: a connection record whose clientId is null.
constexpr std::string_view kClearedConnection = R"({"clientId":null,"version":1})";

// The search includes the double quotes, so a file holding only "cursorApp" does not count as
// mentioning "cursor".
bool file_mentions(const std::filesystem::path& path, std::string_view quoted_word) {
  const auto text = support::read_bounded(path, std::numeric_limits<std::size_t>::max());
  // The file is read with no size bound; text that fails the UTF-8 length check counts as no
  // mention.
  if (!text || !connection::utf8::utf16_length(*text)) return false;
  return text->find(quoted_word) != std::string::npos;
}

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::ranges::find(capabilities, name) != capabilities.end();
}

// -E makes Python ignore PYTHON… environment variables and -s leaves out the user site folder; the
// script comes last so that every option added after it reaches the script.
std::vector<std::string> python_arguments(const std::filesystem::path& script) {
  return {"-E", "-s", script.string()};
}

// write_failed, and any value not listed, falls through to the generic start failure.
CompanionFailureCode release_trust_failure(ReleaseTrustError error) {
  switch (error) {
    case ReleaseTrustError::changed: return CompanionFailureCode::trust_changed;
    case ReleaseTrustError::unknown: return CompanionFailureCode::trust_unknown;
    case ReleaseTrustError::write_failed: break;
  }
  return CompanionFailureCode::sync_start_failed;
}

// One writing of a file: which file it is and when and how it last changed. Compared before and after a
// run, it tells a record the run wrote from one an earlier run left, whatever the second the two ended in.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Whole seconds scaled to nanoseconds plus the fraction: 2 s and 500 ns gives 2000000500.
std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// None when stat fails, for example before any run has written the record; an absent stamp then
// differs from any present one afterwards, so a first-ever record counts as new.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{status.st_dev, status.st_ino, status.st_size, nanoseconds_of(status.st_mtim),
                   nanoseconds_of(status.st_ctim)};
}

// Whether the sync client left a record of a finished run of `client_id` written since `before` was
// taken: then a non-zero exit is the sync's own outcome, which the status files tell.
bool run_recorded_since(const std::filesystem::path& home, const std::string& client_id,
                        const std::optional<FileStamp>& before) {
  // Every check on the record's content must pass before the stamps are compared: a record of
  // another client or with an unfinished status proves nothing, however new the file is.
  const auto path = last_run_path(home);
  const auto record = read_small_json(path);
  if (!record) return false;
  const Json* version = json_member(*record, "version");
  const Json* status = json_member(*record, "status");
  if (version == nullptr || !is_valid_version(*version) || status == nullptr ||
      (*status != "succeeded" && *status != "failed") || !client_id_matches(client_id, *record) ||
      !valid_text(*record, "completedAt", is_valid_status_time)) {
    return false;
  }
  const auto after = stamp_of(path);
  // Also false when the record vanished after being read, since an empty stamp cannot differ from
  // a known one in its favour.
  return after && after != before;
}

}  // namespace

std::optional<std::filesystem::path> client_script_path(const std::filesystem::path& home) {
  auto script = support::DataFolder(home).client() / "sync_client.py";
  // None means no client is installed yet; run_sync_client then runs the installer instead of the
  // script.
  if (!is_present_file(script)) return std::nullopt;
  return script;
}

bool file_mentions_opencode(const std::filesystem::path& path) { return file_mentions(path, "\"opencode\""); }
bool file_mentions_cursor(const std::filesystem::path& path) { return file_mentions(path, "\"cursor\""); }

std::vector<std::string> filter_providers(std::span<const std::string> providers, bool app_providers,
                                          bool cursor_app) {
  std::vector<std::string> kept;
  for (const auto& provider : providers) {
    // Example: {codex, opencode, cursor} with app_providers false keeps {codex}; with
    // app_providers true and cursor_app false keeps {codex, opencode}; only with both true are all
    // three kept. Cursor needs cursor_app even when app_providers is true.
    if ((app_providers || provider == "codex" || provider == "claude") && (cursor_app || provider != "cursor")) {
      kept.push_back(provider);
    }
  }
  return kept;
}

LaunchCommand sync_run_command(const runtime::RuntimePointer& pointer, const std::optional<std::filesystem::path>& script,
                               const connection::StoredManagedClient& client, std::span<const std::string> providers,
                               std::string_view api_origin, const std::filesystem::path& release_trust_path) {
  // Without a script the installer takes its place after the same Python flags.
  LaunchCommand command{pointer.executable, python_arguments(script ? *script : pointer.installer)};
  auto& arguments = command.arguments;
  for (const auto& [option, value] : {std::pair<std::string_view, std::string_view>{"--control-plane-url", api_origin},
                                      {"--client-id", client.id},
                                      {"--display-name", client.display_name},
                                      {"--update-policy", client.update_policy}}) {
    // Each pair adds the option and its value as two separate arguments, so values with spaces
    // stay whole.
    arguments.emplace_back(option);
    arguments.emplace_back(value);
  }
  arguments.emplace_back("--release-trust-file");
  arguments.push_back(release_trust_path.string());
  // Only the installed script gets the scheduler option; the installer run is built without it.
  if (script) {
    arguments.emplace_back("--scheduler");
    arguments.emplace_back("companion");
  }
  for (const auto& provider : providers) {
    arguments.emplace_back("--provider");
    arguments.push_back(provider);
  }
  return command;
}

std::vector<std::string> grant_consent_command(const std::filesystem::path& script, std::string_view key) {
  auto arguments = python_arguments(script);
  arguments.emplace_back("--grant-consent");
  arguments.emplace_back(key);
  return arguments;
}

std::vector<std::string> check_connection_command(const std::filesystem::path& script) {
  auto arguments = python_arguments(script);
  arguments.emplace_back("--check-connection");
  return arguments;
}

std::vector<std::string> disconnect_command(const std::filesystem::path& script, std::string_view client_id,
                                            std::string_view control_plane_url) {
  auto arguments = python_arguments(script);
  // Order: the control-plane URL and the client id, each after its option, then the --disconnect
  // flag last.
  arguments.insert(arguments.end(), {"--control-plane-url", std::string(control_plane_url), "--client-id",
                                     std::string(client_id), "--disconnect"});
  return arguments;
}

support::ProcessCommand prepare_sync_run_process(const std::filesystem::path& python, std::vector<std::string> arguments,
                                                 const std::filesystem::path& home, std::string_view client_token) {
  support::ProcessCommand command;
  command.program = python;
  command.arguments = std::move(arguments);
  command.environment = runtime::python_environment();
  // The token travels only in the environment, so it never shows in the child's argument list.
  command.environment.set(kClientTokenVariable, client_token);
  command.working_folder = home;
  return command;
}

support::ProcessCommand prepare_sync_client_process(const std::filesystem::path& python,
                                                    std::vector<std::string> arguments,
                                                    const std::filesystem::path& working_folder) {
  support::ProcessCommand command;
  command.program = python;
  command.arguments = std::move(arguments);
  command.environment = runtime::python_environment();
  // Removed explicitly so these runs never see a client token, whatever the Python environment
  // would otherwise carry.
  command.environment.remove(kClientTokenVariable);
  command.working_folder = working_folder;
  return command;
}

std::optional<CompanionFailureCode> run_sync_client(const SyncClientJob& job) {
  // The trust file comes first: if it cannot be written, nothing is restored or launched, and its
  // path is needed later as a command argument.
  const auto trust = write_release_trust(job.home, job.release_trust, job.pin);
  if (!trust) return release_trust_failure(trust.error());
  // Restored before the script is looked up, so a client repaired here is found and run as the
  // script.
  restore_client_if_broken(job.runtime, job.home, job.limits.self_check);

  const auto script = client_script_path(job.home);
  bool app_providers = false;
  bool cursor_app = false;
  if (script) {
    // The installed script reports its own capabilities through a self-check bounded by the
    // self-check limit.
    const auto capabilities = runtime::read_runtime_capabilities_within(job.runtime, *script, job.limits.self_check);
    app_providers = has_capability(capabilities, "appProviders");
    cursor_app = has_capability(capabilities, "cursorApp");
  } else {
    // With no script, the installer's text stands in: a quoted "opencode" enables app providers, a
    // quoted "cursor" enables cursor.
    app_providers = file_mentions_opencode(job.runtime.installer);
    cursor_app = file_mentions_cursor(job.runtime.installer);
  }
  const auto providers = filter_providers(job.client.providers, app_providers, cursor_app);
  // When filtering leaves no provider, nothing is launched and the apps are reported as needing an
  // update.
  if (providers.empty()) return CompanionFailureCode::apps_need_update;

  auto launch = sync_run_command(job.runtime, script, job.client, providers, job.api_origin, *trust);
  auto process =
      prepare_sync_run_process(launch.program, std::move(launch.arguments), job.home, job.client.client_token);
  process.time_limit = job.limits.sync_run;
  // Stamp taken just before the run so that run_recorded_since can tell a record this run wrote
  // from one left earlier.
  const auto before = stamp_of(last_run_path(job.home));
  const auto result = support::run_process(process);
  // No result means the process could not be run at all.
  if (!result) return CompanionFailureCode::sync_start_failed;
  if (script) {
    // A client that died before recording its run would leave an older record in force and read as
    // that record's outcome.
    if (result->succeeded() || run_recorded_since(job.home, job.client.id, before)) return std::nullopt;
    return CompanionFailureCode::sync_start_failed;
  }
  // The installer run succeeds only when it exits successfully and a client script is present
  // afterwards.
  if (!result->succeeded() || !client_script_path(job.home)) return CompanionFailureCode::install_failed;
  return std::nullopt;
}

bool run_sync_client_disconnect(const std::filesystem::path& home, std::string_view client_id,
                                std::string_view control_plane_url,
                                const std::optional<runtime::RuntimePointer>& pointer, const LaunchLimits& limits) {
  const auto script = client_script_path(home);
  // False without an installed script or a runtime, and also when the script does not report the
  // "disconnect" capability.
  if (!script || !pointer) return false;
  if (!has_capability(runtime::read_runtime_capabilities_within(*pointer, *script, limits.self_check), "disconnect")) {
    return false;
  }
  auto command =
      prepare_sync_client_process(pointer->executable, disconnect_command(*script, client_id, control_plane_url), home);
  command.time_limit = limits.disconnect;
  const auto result = support::run_process(command);
  return result && result->succeeded();
}

std::optional<CompanionFailureCode> launch_sync_client(const LaunchCommand& command,
                                                       const std::filesystem::path& working_folder,
                                                       std::chrono::milliseconds time_limit) {
  support::ProcessCommand process;
  process.program = command.program;
  process.arguments = command.arguments;
  process.environment = support::Environment::inherited();
  process.working_folder = working_folder;
  process.time_limit = time_limit;
  const auto result = support::run_process(process);
  // Only a failure to start or a time-out is a failure here; a non-zero exit within the limit
  // still counts as a start.
  if (!result || result->timed_out) return CompanionFailureCode::sync_start_failed;
  return std::nullopt;
}

std::optional<std::string> read_connection_client_id(const std::filesystem::path& home) {
  const auto record = read_small_json(support::DataFolder(home).client() / "connection.json");
  if (!record) return std::nullopt;
  // None as well when clientId is present but fails is_valid_client_id.
  return valid_text(*record, "clientId", is_valid_client_id);
}

std::expected<void, std::error_code> write_cleared_connection_file(const std::filesystem::path& home) {
  const auto client = support::DataFolder(home).client();
  std::error_code error;
  // The client folder is created first, since the atomic write needs its folder to exist.
  std::filesystem::create_directories(client, error);
  if (error) return std::unexpected(error);
  const auto target = client / "connection.json";
  return support::write_atomically(target, kClearedConnection, support::temporary_sibling(target));
}

void append_launcher_event(const std::filesystem::path& client_folder, std::string_view event) {
  std::string line = "{\"event\":\"";
  line += event;
  line += "\",\"at\":\"";
  line += support::format_utc(std::chrono::system_clock::now());
  line += "\"}\n";
  support::FileDescriptor fd(
      ::open((client_folder / "launcher-events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  std::string_view rest = line;
  // Writes until the whole line is out: an interrupted write is retried, a partial write advances
  // past what was written, and an error or a zero-byte write gives up silently.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace halvenor::sync
