#pragma once
// The three managed states: created once at start-up, shared by the window's commands and every
// background task, and kept for the life of the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connection/authorization_status.hpp"
#include "connection/runtime_state.hpp"
#include "connection/secret_store.hpp"
#include "support/http_client.hpp"
#include "support/permit.hpp"
#include "support/poison_lock.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::app {

// The state of the connection to the service and its authorization state belong to the connection code.
using connection::AuthorizationState;
using connection::RuntimeState;

using SecretStoreHandle = std::shared_ptr<const connection::SecretStore>;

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

// Synchronisation: at most one sync at a time, the next scheduled run and the last failure. The two
// locks are never held together.
struct SyncSupervisor {
  support::PoisonLock<std::optional<std::chrono::system_clock::time_point>> next_run;
  std::atomic<bool> running{false};
  support::PoisonLock<std::optional<CompanionFailureCode>> last_failure;
};

// The notification fields kept under one lock; notifications add the recent list and cached credentials.
struct NotificationFields {
  bool owner_known = true;
  std::optional<bool> enabled;  // the service's setting; unknown until first read
};

struct NotificationState {
  support::WakeSignal wake;
  support::PoisonLock<NotificationFields> fields;
};

}  // namespace halvenor::app
