#include "sync/connection_results.hpp"

#include <optional>
#include <system_error>

#include "sync/status_files.hpp"

namespace halvenor::sync {

void forget_connection_results(SyncSupervisor& supervisor, const std::filesystem::path& home) {
  // Once the client's checks and grants under way are over: one would write its file again after this.
  supervisor.client_runs.end_connection([&] {
    // A poisoned lock already counts as no failure.
    (void)supervisor.last_failure.with([](std::optional<CompanionFailureCode>& failure) { failure.reset(); });
    for (const auto& path : {companion_failure_path(home), last_success_path(home), connection_check_path(home),
                             pending_consents_path(home)}) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  });
}

}  // namespace halvenor::sync
