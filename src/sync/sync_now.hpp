#pragma once
// The one entry of every sync, whoever asks for it, and the task that wraps one run: at most one at a
// time, its outcome recorded, the overview sent at its start and at its end.

#include <expected>
#include <filesystem>
#include <memory>

#include "connection/authorization_state.hpp"
#include "failure/command_failure.hpp"
#include "sync/sync_overview.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

inline constexpr std::string_view kSyncOverviewEvent = "sync-overview";

// Sends "sync-overview" with the overview; a failure to send is ignored.
void emit_sync_overview(const connection::ConnectionApp& app, const SyncOverview& overview);

// Starts a sync unless one runs. The overview from the status files with the supervisor's state laid
// over it ("running" while a sync runs, this one included); local_state_unavailable (and nothing
// started) when the profile folder is unknown.
// `launch_client`: whether a legacy installation that stays in charge gets its own launcher started.
[[nodiscard]] std::expected<SyncOverview, app::CommandFailure> start_sync_now(
    const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor, bool launch_client);

// One run to its end, then the outcome recorded, `running` cleared (on every path out, a throw
// included), the overview rebuilt, the success recorded and the overview sent. Only start_sync_now
// starts it, after winning `running`.
void sync_task(const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor,
               const std::filesystem::path& home, bool launch_client);

}  // namespace halvenor::sync
