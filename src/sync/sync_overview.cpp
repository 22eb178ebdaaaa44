#include "sync/sync_overview.hpp"

#include <array>

#include "runtime/runtime_pointer.hpp"
#include "support/files.hpp"
#include "sync/status_files.hpp"

namespace halvenor::sync {

namespace {

using support::Json;

// The clock skew between the writers of the status files and this reader that a time may show.
constexpr std::int64_t kClockSkew = 300;
// A run that started up to five minutes "in the future" (a clock skew) or up to two hours ago runs.
constexpr std::int64_t kEarliestRunningAge = -kClockSkew;
constexpr std::int64_t kLatestRunningAge = 7200;

// A failure recorded later than the last run's end outweighs it, unless it is dated beyond the clock
// skew the run record allows: written under a clock set ahead, it would outweigh every run after it.
bool outweighs_last_run(support::UtcInstant failure_at, support::UtcInstant completed_at, support::UtcInstant now) {
  return failure_at > completed_at && whole_seconds_between(now, failure_at) <= kClockSkew;
}

// A failure record counts only for the client it names: a new connection must not show what a run of
// the one before it left. One that names no client (an earlier version's, or a run while none was
// connected) counts as it always did.
bool failure_counts_for(const std::optional<std::string>& expected, const Json& record) {
  return json_member(record, "clientId") == nullptr || client_id_matches(expected, record);
}

support::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? support::OrderedJson(*text) : support::OrderedJson(nullptr);
}

// The object in `path` when its version meets the rule and its client matches; nothing otherwise.
std::optional<Json> read_record(const std::filesystem::path& path, const std::optional<std::string>& expected) {
  auto record = read_small_json(path);
  if (!record) return std::nullopt;
  const Json* version = json_member(*record, "version");
  if (version == nullptr || !is_valid_version(*version) || !client_id_matches(expected, *record)) return std::nullopt;
  return record;
}

}  // namespace

std::string_view sync_state_name(SyncState state) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"never", "running", "succeeded", "failed",
                                                             "interrupted"};
  return kNames[static_cast<std::size_t>(state)];
}

void to_json(support::OrderedJson& json, const SyncOverview& overview) {
  json = support::OrderedJson::object();
  json["installed"] = overview.installed;
  json["scheduled"] = overview.scheduled;
  json["state"] = sync_state_name(overview.state);
  json["startedAt"] = optional_text(overview.started_at);
  json["completedAt"] = optional_text(overview.completed_at);
  json["stage"] = optional_text(overview.stage);
  json["reason"] = optional_text(overview.reason);
  json["owner"] = overview.owner;
  json["runtimeId"] = optional_text(overview.runtime_id);
  json["lastSuccessAt"] = optional_text(overview.last_success_at);
  json["nextRunAt"] = optional_text(overview.next_run_at);
}

std::int64_t whole_seconds_between(support::UtcInstant started, support::UtcInstant now) noexcept {
  std::int64_t seconds = (now.seconds - started.seconds).count();
  const std::int64_t nanoseconds = (now.subsecond - started.subsecond).count();
  // Both parts within one second of each other: borrow so they share a sign, then drop the fraction.
  if (seconds > 0 && nanoseconds < 0) {
    --seconds;
  } else if (seconds < 0 && nanoseconds > 0) {
    ++seconds;
  }
  return seconds;
}

SyncOverview build_sync_overview(const std::filesystem::path& home, support::UtcInstant now,
                                 const std::optional<std::string>& connected_client_id,
                                 connection::LegacyProbe& legacy) {
  const support::DataFolder data(home);
  SyncOverview overview;
  // The pointer is read once: it serves both the installation probe and the runtime id.
  auto pointer = runtime::read_runtime_pointer(data.runtime(), "current.json");
  const bool companion = pointer.has_value() && is_present_file(data.client() / "sync_client.py");
  overview.installed = sync_client_launch_command(home).has_value() || companion;
  overview.owner = legacy.legacy_takeover_needed(home) ? "legacy" : companion ? "companion" : "none";
  if (pointer) overview.runtime_id = std::move(pointer->runtime_id);

  std::optional<std::string> scheduled_client_id;
  if (const auto task = read_record(scheduled_task_path(home), std::nullopt)) {
    scheduled_client_id = valid_text(*task, "clientId", is_valid_client_id);
    const Json* launcher = json_member(*task, "launcher");
    overview.scheduled = launcher != nullptr && is_valid_launcher(*launcher);
  }
  const std::optional<std::string>& expected = connected_client_id ? connected_client_id : scheduled_client_id;

  if (const auto success = read_record(last_success_path(home), expected)) {
    overview.last_success_at = valid_text(*success, "completedAt", is_valid_status_time);
  }

  if (const auto current = read_record(current_run_path(home), expected)) {
    const Json* pid = json_member(*current, "pid");
    auto started_at = valid_text(*current, "startedAt", is_valid_status_time);
    if (pid != nullptr && is_valid_pid(*pid) && started_at) {
      const auto age = whole_seconds_between(*support::parse_rfc3339(*started_at), now);
      overview.state = age >= kEarliestRunningAge && age <= kLatestRunningAge ? SyncState::running
                                                                               : SyncState::interrupted;
      overview.started_at = std::move(started_at);
      return overview;
    }
  }

  if (const auto last = read_record(last_run_path(home), expected)) {
    const Json* status = json_member(*last, "status");
    auto completed_at = valid_text(*last, "completedAt", is_valid_status_time);
    if (status != nullptr && completed_at && (*status == "succeeded" || *status == "failed")) {
      if (*status == "succeeded") {
        overview.state = SyncState::succeeded;
        overview.last_success_at = completed_at;
      } else {
        overview.state = SyncState::failed;
        overview.stage = valid_text(*last, "stage", is_valid_stage);
        overview.reason = valid_text(*last, "reason", is_valid_stage);
      }
      overview.completed_at = std::move(completed_at);
    }
  }

  if (const auto failure = read_small_json(companion_failure_path(home))) {
    const Json* version = json_member(*failure, "version");
    const Json* code = json_member(*failure, "code");
    auto at = valid_text(*failure, "at", is_valid_status_time);
    if (version != nullptr && is_valid_version(*version) && code != nullptr && valid_failure_code(*code) && at &&
        failure_counts_for(expected, *failure) &&
        (!overview.completed_at || outweighs_last_run(*support::parse_rfc3339(*at),
                                                      *support::parse_rfc3339(*overview.completed_at), now))) {
      overview.state = SyncState::failed;
      overview.stage = "companion";
      overview.reason = code->get<std::string>();
      overview.completed_at = std::move(at);
    }
  }
  return overview;
}

}  // namespace halvenor::sync
