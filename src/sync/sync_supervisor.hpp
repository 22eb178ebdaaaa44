#pragma once
// The sync engine's managed state: at most one sync at a time, the next scheduled run and the last
// failure of Halvenor's own run. Created once at start-up and kept for the life of the process.

#include <atomic>
#include <chrono>
#include <optional>

#include "support/poison_lock.hpp"

namespace halvenor::sync {

// The failure codes of a sync run, in their fixed order.
enum class CompanionFailureCode {
  runtime_connection_unavailable,
  runtime_server_error,
  runtime_verification_failed,
  runtime_installation_failed,
  credential_unavailable,
  trust_changed,
  trust_unknown,
  install_failed,
  sync_start_failed,
  apps_need_update,
};

// The two locks are never held together; `running` changes only by exchange.
struct SyncSupervisor {
  support::PoisonLock<std::optional<std::chrono::system_clock::time_point>> next_run;
  std::atomic<bool> running{false};
  support::PoisonLock<std::optional<CompanionFailureCode>> last_failure;
};

}  // namespace halvenor::sync
