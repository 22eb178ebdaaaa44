#pragma once
// What one connection leaves for the window to show: the supervisor's last failure, Halvenor's failure
// and success records, the sync client's last connection check and the consents it waits for. The
// sync client's run records name their client and are weighed by it; these are not, or not everywhere,
// so they go when the connection ends and again before the next one is stored: a new connection shows
// nothing of the one before.

#include <filesystem>

#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

// Ends the client's own runs under way (a consent grant, a connection check: they are stopped and waited
// for, and answer nothing), clears the last failure and removes the four files below the data folder of
// `home`; a file that cannot be removed is left (the overview still weighs a failure record by the
// client it names).
void forget_connection_results(SyncSupervisor& supervisor, const std::filesystem::path& home);

}  // namespace halvenor::sync
