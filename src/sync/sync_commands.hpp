#pragma once
// The window's sync commands that read state only.

#include <expected>
#include <filesystem>

#include "connection/authorization_state.hpp"
#include "failure/command_failure.hpp"
#include "sync/sync_overview.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

// The overview from the status files below `home` of the connected client as it stands now, without
// the supervisor's state.
[[nodiscard]] SyncOverview sync_overview_from_files(const connection::ConnectionApp& app,
                                                    const std::filesystem::path& home);

// The overview with the supervisor's state laid over it. Writes, starts and emits nothing.
[[nodiscard]] std::expected<SyncOverview, app::CommandFailure> get_sync_overview(const connection::ConnectionApp& app,
                                                                                 SyncSupervisor& supervisor);

}  // namespace halvenor::sync
