#include "sync/sync_commands.hpp"

#include <chrono>

namespace halvenor::sync {

std::expected<SyncOverview, app::CommandFailure> current_sync_overview(const connection::ConnectionApp& app) {
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  if (!home) return std::unexpected(app::CommandFailure::local_state_unavailable());
  const auto now = app.clock != nullptr ? app.clock->now() : std::chrono::system_clock::now();
  const auto client_id = app.runtime != nullptr ? connection::connected_client_id(*app.runtime) : std::nullopt;
  connection::NoLegacyInstallation no_legacy;
  connection::LegacyProbe& legacy = app.legacy != nullptr ? *app.legacy : no_legacy;
  return build_sync_overview(*home, support::to_utc_instant(now), client_id, legacy);
}

std::expected<SyncOverview, app::CommandFailure> get_sync_overview(const connection::ConnectionApp& app,
                                                                   SyncSupervisor& supervisor) {
  auto overview = current_sync_overview(app);
  if (overview) apply_supervisor_state(*overview, supervisor);
  return overview;
}

}  // namespace halvenor::sync
