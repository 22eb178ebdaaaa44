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
#include "notifications/notification_state.hpp"
#include "sync/sync_supervisor.hpp"
#include "support/http_client.hpp"
#include "support/permit.hpp"
#include "support/poison_lock.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::app {

// The state of the connection to the service and its authorization state belong to the connection code.
using connection::AuthorizationState;
using connection::RuntimeState;

using SecretStoreHandle = std::shared_ptr<const connection::SecretStore>;

// The sync engine's and the notifications' states belong to their subsystems.
using sync::CompanionFailureCode;
using sync::SyncSupervisor;
using notifications::NotificationState;

}  // namespace halvenor::app
