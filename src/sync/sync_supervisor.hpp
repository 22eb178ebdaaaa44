#pragma once
// The sync engine's managed state: at most one sync at a time, the next scheduled run and the last
// failure of Halvenor's own run. Created once at start-up and kept for the life of the process.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "runtime/client_runtime.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "runtime/release_key.hpp"
#include "support/http_client.hpp"
#include "support/poison_lock.hpp"

namespace halvenor::sync {

// The failure codes of a sync run, in their fixed order.
enum class CompanionFailureCode : std::uint8_t {
  runtime_connection_unavailable,
  runtime_server_error,
  runtime_verification_failed,
  runtime_installation_failed,
  credential_unavailable,
  trust_changed,
  trust_unknown,
  install_failed,
  sync_start_failed,
  apps_need_update,
};

// The names of the codes, indexed by value: what companion-failure.json and the overview carry.
inline constexpr std::array<std::string_view, 10> kFailureCodeNames = {
    "runtime_connection_unavailable",
    "runtime_server_error",
    "runtime_verification_failed",
    "runtime_installation_failed",
    "credential_unavailable",
    "trust_changed",
    "trust_unknown",
    "install_failed",
    "sync_start_failed",
    "apps_need_update",
};

[[nodiscard]] constexpr std::string_view failure_code_name(CompanionFailureCode code) noexcept {
  return kFailureCodeNames[static_cast<std::size_t>(code)];
}

// Exact, case-sensitive: another case or surrounding blanks give nothing.
[[nodiscard]] std::optional<CompanionFailureCode> parse_failure_code(std::string_view text) noexcept;

// The bound of the sync client's disconnect run, which a test build may only shorten
// (sync/test_launch_limits.hpp).
inline constexpr std::chrono::seconds kDisconnectRunTimeLimit{60};

// How long each run of the sync client that Halvenor waits on may take. Past its bound the run's whole
// process group is killed and the run counts as failed. Generous: a run that takes this long is hung,
// not slow, and every wait on it (a command, the running flag, a start's disconnection) must end.
struct LaunchLimits {
  std::chrono::milliseconds self_check = runtime::kSelfCheckTimeLimit;
  std::chrono::milliseconds disconnect = kDisconnectRunTimeLimit;
  std::chrono::milliseconds grant_consent = std::chrono::seconds(60);
  // Checks every application's services over the network.
  std::chrono::milliseconds connection_check = std::chrono::minutes(5);
  // A whole sync (or the installer in place of a missing client, which syncs once too), and the older
  // installation's own launcher, which runs one: longer than the hour between scheduled syncs.
  std::chrono::milliseconds sync_run = std::chrono::hours(2);
  std::chrono::milliseconds legacy_launcher = std::chrono::hours(2);
};

// The runs of the stored client's own commands (a consent grant, a connection check), which no sync
// holds off. Each end of a connection ends them first and waits for each of them to be over, so that
// none goes on writing or answers under the next connection; it waits for none begun after it. A run
// prepared under an earlier connection does not start, nor does one asked for while an end is under
// way: what it prepared from (the consents listed) may still be the ended connection's.
class ClientRuns {
 public:
  class Run {
   public:
    Run(Run&& other) noexcept
        : runs_(std::exchange(other.runs_, nullptr)), id_(other.id_), token_(std::move(other.token_)) {}
    Run& operator=(Run&&) = delete;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();
    // Handed to the client's process: asked to stop when the connection ends.
    [[nodiscard]] std::stop_token stop() const { return token_; }
    // The connection ended while it ran: nothing it found is to be shown.
    [[nodiscard]] bool ended() const { return token_.stop_requested(); }

   private:
    friend class ClientRuns;
    Run(ClientRuns& runs, std::uint64_t id, std::stop_token token) : runs_(&runs), id_(id), token_(std::move(token)) {}
    ClientRuns* runs_;
    std::uint64_t id_;
    std::stop_token token_;
  };

  // Which connection it is now: taken before a run is prepared, and given to begin().
  [[nodiscard]] std::uint64_t connection() const;
  // Nothing when the connection `seen` has ended since, or an end is under way.
  [[nodiscard]] std::optional<Run> begin(std::uint64_t seen);
  // Ends the connection: each of its runs is asked to stop, and once all of them are over, `then` clears
  // what they left; only after it does the next connection begin.
  void end_connection(const std::function<void()>& then = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable over_;
  std::map<std::uint64_t, std::stop_source> runs_;
  std::uint64_t next_id_ = 0;
  std::uint64_t connection_ = 0;
  // Ends under way: no run begins meanwhile.
  int ending_ = 0;
};

// The two locks are never held together; `running` changes only by exchange.
struct SyncSupervisor {
  support::PoisonLock<std::optional<std::chrono::system_clock::time_point>> next_run;
  std::atomic<bool> running{false};
  support::PoisonLock<std::optional<CompanionFailureCode>> last_failure;

  // What every run uses; set once at start-up before any sync starts, then only read.
  // The run client (600 s, 30 s to connect), shared with the commands that prepare the runtime;
  // null when it could not be built (the normal path then fails with runtime_installation_failed).
  std::shared_ptr<const support::HttpClient> run_client;
  // Installs and verifies the client runtime; null: the runtime cannot be prepared.
  std::shared_ptr<runtime::ClientRuntime> client_runtime;
  // The release key that a run pins.
  runtime::PinnedReleaseKey pin = runtime::kReleaseKey;
  // The bounds of the sync-client runs that the sync, its commands and a disconnection wait on.
  LaunchLimits launch_limits;
  // Certificates trusted besides the system's by the clients a run builds (the test service only).
  std::optional<std::filesystem::path> extra_ca_file;
  // Starts a task that nothing waits for; empty: a new thread. False when it could not be started.
  std::function<bool(std::move_only_function<void()>)> spawn;
  // Takes the place of the sync run (tests of the supervisor); empty: the real run.
  std::function<std::optional<CompanionFailureCode>(bool launch_client)> run_override;
  ClientRuns client_runs;
};

// Holds `running` for work that no sync may overlap (a sync task, a disconnection, a repair of the
// runtime) and clears it when it goes, however that work ends. Move-only.
class RunningClaim {
 public:
  // Wins the flag by exchange; nothing when a sync or another claim holds it.
  [[nodiscard]] static std::optional<RunningClaim> take(SyncSupervisor& supervisor) noexcept;
  // The flag already won by the caller's own exchange.
  [[nodiscard]] static RunningClaim adopt(SyncSupervisor& supervisor) noexcept { return RunningClaim(supervisor); }

  RunningClaim(RunningClaim&& other) noexcept : supervisor_(std::exchange(other.supervisor_, nullptr)) {}
  RunningClaim& operator=(RunningClaim&&) = delete;
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;
  ~RunningClaim() { release(); }
  void release() noexcept;

 private:
  explicit RunningClaim(SyncSupervisor& supervisor) noexcept : supervisor_(&supervisor) {}
  SyncSupervisor* supervisor_;
};

struct SyncOverview;

// Lays the supervisor's own state over an overview built from the files of `home`: `nextRunAt` for
// Halvenor's own installation, then the running flag, else the last failure. A run record that says
// "running" while no sync runs here and no sync client holds the sync lock is left by a client that
// died: it reads as interrupted. A poisoned lock counts as absent.
void apply_supervisor_state(SyncOverview& overview, SyncSupervisor& supervisor, const std::filesystem::path& home);

}  // namespace halvenor::sync
