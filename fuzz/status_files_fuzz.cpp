// sources: sync/*.cpp notifications/*.cpp legacy/*.cpp runtime/*.cpp connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson zlib
// Any bytes as the status files behind the sync overview, split at NUL bytes into the scheduled task
// record, the last success, the current run, the last run and the failure record (a missing part is a
// missing file): the overview never crashes and says only what the files may say; a last success or a
// failure it shows, written by Halvenor's own writer into an empty home, is shown again the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/legacy_probe.hpp"
#include "fuzz_home.hpp"
#include "support/time.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_overview.hpp"

namespace {

using namespace halvenor;
using sync::SyncState;

constexpr std::string_view kClient = "client-a";

support::UtcInstant now() {
  static const auto instant = *support::parse_rfc3339("2026-03-01T12:00:00Z");
  return instant;
}

bool is_status_time(const std::optional<std::string>& text) {
  return text && sync::is_valid_status_time(support::Json(*text));
}

bool is_stage(const std::optional<std::string>& text) { return !text || sync::is_valid_stage(support::Json(*text)); }

void check(const sync::SyncOverview& overview) {
  switch (overview.state) {
    case SyncState::never:
      if (overview.started_at || overview.completed_at || overview.stage || overview.reason) std::abort();
      break;
    case SyncState::running:
    case SyncState::interrupted:
      if (!is_status_time(overview.started_at) || overview.completed_at || overview.stage) std::abort();
      break;
    case SyncState::succeeded:
      if (!is_status_time(overview.completed_at) || overview.last_success_at != overview.completed_at) std::abort();
      break;
    case SyncState::failed:
      if (!is_status_time(overview.completed_at)) std::abort();
      if (overview.stage == "companion") {
        if (!overview.reason || !sync::parse_failure_code(*overview.reason)) std::abort();
      } else if (!is_stage(overview.stage) || !is_stage(overview.reason)) {
        std::abort();
      }
      break;
  }
  if (overview.last_success_at && !is_status_time(overview.last_success_at)) std::abort();
}

// A value the overview showed, written by our own writer alone, is shown again as it was.
void check_written_back(const sync::SyncOverview& overview) {
  static const fuzzing::FuzzHome written;
  const auto& home = written.path();
  connection::NoLegacyInstallation legacy;
  const std::optional<std::string> client{std::string(kClient)};
  if (overview.last_success_at) {
    sync::write_last_success(home, kClient, *overview.last_success_at);
    const auto again = sync::build_sync_overview(home, now(), client, legacy);
    if (again.last_success_at != overview.last_success_at) std::abort();
    fuzzing::remove_file(sync::last_success_path(home));
  }
  if (overview.state == SyncState::failed && overview.stage == "companion") {
    sync::write_companion_failure(home, *sync::parse_failure_code(*overview.reason), *overview.completed_at);
    const auto again = sync::build_sync_overview(home, now(), client, legacy);
    if (again.state != SyncState::failed || again.stage != "companion" || again.reason != overview.reason ||
        again.completed_at != overview.completed_at) {
      std::abort();
    }
    fuzzing::remove_file(sync::companion_failure_path(home));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& home = fuzzing::fuzz_home();
  const std::array files = {sync::scheduled_task_path(home), sync::last_success_path(home),
                            sync::current_run_path(home), sync::last_run_path(home),
                            sync::companion_failure_path(home)};
  fuzzing::write_parts(input, files);

  connection::NoLegacyInstallation legacy;
  const auto overview = sync::build_sync_overview(home, now(), std::nullopt, legacy);
  check(overview);
  check(sync::build_sync_overview(home, now(), std::string(kClient), legacy));
  check_written_back(overview);
  return 0;
}
