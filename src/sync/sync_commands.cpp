/*
 * Builds the sync overview from the status files and, for the window's command, lays the
 * supervisor's state over it.
 */
#include "sync/sync_commands.hpp"

#include <chrono>

namespace halvenor::sync {

SyncOverview sync_overview_from_files(const connection::ConnectionApp& app, const std::filesystem::path& home) {
  // Uses the injected clock when one is given, else the system clock. No runtime means no
  // connected client.
  const auto now = app.clock != nullptr ? app.clock->now() : std::chrono::system_clock::now();
  const auto client_id = app.runtime != nullptr ? connection::connected_client_id(*app.runtime) : std::nullopt;
  // Without a legacy probe, the overview is built as if no legacy installation exists.
  connection::NoLegacyInstallation no_legacy;
  connection::LegacyProbe& legacy = app.legacy != nullptr ? *app.legacy : no_legacy;
  return build_sync_overview(home, support::to_utc_instant(now), client_id, legacy);
}

std::expected<SyncOverview, app::CommandFailure> get_sync_overview(const connection::ConnectionApp& app,
                                                                   SyncSupervisor& supervisor) {
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  // Without a profile folder, nothing is read.
  if (!home) return std::unexpected(app::CommandFailure::local_state_unavailable());
  auto overview = sync_overview_from_files(app, *home);
  apply_supervisor_state(overview, supervisor, *home);
  return overview;
}

}  // namespace halvenor::sync
