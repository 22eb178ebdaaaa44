#pragma once
// What one connection leaves for the window to show: the supervisor's last failure, Halvenor's failure
// and success records, the sync client's last connection check and the consents it waits for. The
// sync client's run records name their client and are weighed by it; these are not, or not everywhere,
// so they go when the connection ends and again before the next one is stored: a new connection shows
// nothing of the one before.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

// Ends the client's own runs under way (a consent grant, a connection check: they are stopped and waited
// for, and answer nothing), clears the last failure and removes the four files below the data folder of
// `home`, and the mark of a replaced connection below; a file that cannot be removed is left (the
// overview still weighs a failure record by the client it names).
void forget_connection_results(SyncSupervisor& supervisor, const std::filesystem::path& home);

// The mark a takeover leaves while the client it replaces may still have results to forget: written
// before the store can take the other client, and removed with the results. A process ended between the
// takeover's completion and the forgetting leaves it, and the next run forgets them then.
[[nodiscard]] bool mark_replaced_connection(const std::filesystem::path& home, std::string_view client_id);
// The client the mark names; nothing without a mark, an empty text for one that cannot be read.
[[nodiscard]] std::optional<std::string> read_replaced_connection_mark(const std::filesystem::path& home);
void clear_replaced_connection_mark(const std::filesystem::path& home);

}  // namespace halvenor::sync
