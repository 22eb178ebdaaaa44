/*
 * Gives a test build a shorter disconnect bound from the environment; any other build leaves the
 * bound unchanged.
 */
#include "sync/test_launch_limits.hpp"

#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

std::optional<std::chrono::seconds> read_test_disconnect_time_limit(const connection::EnvironmentLookup& environment,
                                                                    bool automation_build) {
  if (!automation_build) return std::nullopt;
  const auto value = environment(kTestDisconnectTimeLimitVariable);
  if (!value) return std::nullopt;
  // Only a set variable reaches the parse, and the production bound is its ceiling.
  return connection::bound_up_to(*value, kDisconnectRunTimeLimit);
}

}  // namespace halvenor::sync
