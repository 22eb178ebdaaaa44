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
#include "connection/secret_store.hpp"
#include "support/http_client.hpp"
#include "support/permit.hpp"
#include "support/poison_lock.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::app {

// The browser authorization; the pending request joins with the authorization flow.
struct AuthorizationState {
  std::optional<connection::AuthorizationStatus> status;
  std::uint64_t generation = 0;
  bool starting = false;
  bool status_loaded = false;
};

using SecretStoreHandle = std::shared_ptr<const connection::SecretStore>;

// The state of the connection to the service. The origins, the two credential-store entries and the
// shared client never change after start-up and are read without locking.
struct RuntimeState {
  RuntimeState(std::string api, std::string console, SecretStoreHandle clients, SecretStoreHandle revocations,
               support::HttpClient client)
      : api_origin(std::move(api)), console_origin(std::move(console)), client_store(std::move(clients)),
        revocation_store(std::move(revocations)), http_client(std::move(client)) {}

  const std::string api_origin;
  const std::string console_origin;
  const SecretStoreHandle client_store;      // "managed-client": the stored client identity
  const SecretStoreHandle revocation_store;  // "pending-revocations": the disconnect outbox
  const support::HttpClient http_client;
  support::PoisonLock<AuthorizationState> authorization;
  support::Permit credential_lock;
  support::Permit revocation_lock;
  // True at start so that the supervisor's first pass always looks at the outbox.
  std::atomic<bool> revocations_pending{true};
};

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
