#include "sync/sync_run.hpp"

#include "runtime/runtime_failure.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "connection/authorization_status.hpp"
#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "connection/unlock_credentials.hpp"
#include "connection/utf8.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "support/permit.hpp"
#include "support/task_pool.hpp"
#include "support/time.hpp"
#include "sync/client_launches.hpp"
#include "sync/connection_results.hpp"
#include "sync/status_files.hpp"

namespace halvenor::sync {

namespace {

using connection::ConnectionApp;
using connection::LegacyInstallation;

std::string now_text(const ConnectionApp& app) {
  return support::format_utc(app.clock != nullptr ? app.clock->now() : std::chrono::system_clock::now());
}

// Runs `job` on the blocking pool and waits; nothing when it threw or could not run.
template <class F>
auto job(F&& work) {
  return support::blocking_pool().run_blocking(std::forward<F>(work)).get();
}

connection::LegacyProbe& legacy_of(const ConnectionApp& app) {
  static connection::NoLegacyInstallation none;
  return app.legacy != nullptr ? *app.legacy : none;
}

std::optional<CompanionFailureCode> failure_of(const runtime::RuntimeError& error) {
  // The runtime's four codes are the first four of the run's, in the same order.
  return static_cast<CompanionFailureCode>(static_cast<int>(runtime::runtime_failure_code(error)));
}

// The legacy installation stays in charge: its own launcher on demand, nothing otherwise.
std::optional<CompanionFailureCode> fallback(const SyncSupervisor& supervisor, const std::filesystem::path& home,
                                             bool launch_client) {
  if (!launch_client) return std::nullopt;
  const auto command = sync_client_launch_command(home);
  if (!command) return CompanionFailureCode::sync_start_failed;
  auto outcome = job([command = *command, home, limit = supervisor.launch_limits.legacy_launcher] {
    return launch_sync_client(command, home, limit);
  });
  if (!outcome) return CompanionFailureCode::sync_start_failed;
  return *outcome;
}

std::optional<CompanionFailureCode> normal_path(const ConnectionApp& app, SyncSupervisor& supervisor,
                                                const std::filesystem::path& home) {
  if (supervisor.run_client == nullptr || supervisor.client_runtime == nullptr) {
    return CompanionFailureCode::runtime_installation_failed;
  }
  auto pointer = supervisor.client_runtime->ensure_client_runtime(*supervisor.run_client, home);
  if (!pointer) return failure_of(pointer.error());

  auto stored = job([store = app.runtime->client_store] { return connection::read_stored_client(*store); });
  if (!stored || !*stored || !**stored) return CompanionFailureCode::credential_unavailable;

  SyncClientJob request{.home = home,
                        .client = (**stored)->client,
                        .release_trust = (**stored)->release_trust,
                        .runtime = *pointer,
                        .api_origin = app.runtime->api_origin,
                        .pin = supervisor.pin,
                        .limits = supervisor.launch_limits};
  auto outcome = job([request = std::move(request)] { return run_sync_client(request); });
  if (!outcome) return CompanionFailureCode::sync_start_failed;
  if (*outcome) return *outcome;

  (void)job([legacy = app.legacy, home] {
    if (legacy != nullptr) (void)legacy->finalize_legacy_migration(home);
  });
  return std::nullopt;
}

// Ends a terminal connection that another stored client has replaced: the service is told, or the
// credentials wait in the outbox; only then are the legacy files removed.
// False when the credentials could be neither delivered nor queued: the legacy files then stay.
bool end_terminal_connection(const ConnectionApp& app, const std::filesystem::path& home,
                             const LegacyInstallation& installation, const support::SecretString& token) {
  auto& runtime = *app.runtime;
  const connection::ClientCredentials credentials{installation.client_id, std::string(token.view())};
  if (!send_disconnect(runtime.http_client, runtime.api_origin, credentials)) {
    auto permit = runtime.revocation_lock.acquire();
    auto added = job([store = runtime.revocation_store, id = installation.client_id, secret = token.clone()] {
      return connection::add_pending_revocation(*store, id, secret.view());
    });
    if (!added || !*added) return false;
    runtime.revocations_pending.store(true);
  }
  (void)job([legacy = app.legacy, home, installation, at = now_text(app)] {
    if (legacy != nullptr) (void)legacy->record_ended_terminal_connection(home, installation, at);
  });
  return true;
}

enum class Road { normal, fallback };

// Before a takeover, or its resumption, may change the stored client: the window's first status is
// loaded now, from the client this computer keeps, so that no snapshot reads the store while it holds
// a client only on its way in or out, and none waits behind the scheduler tools that the takeover runs
// meanwhile (snapshots answer from memory once the status is loaded). Nothing when it is loaded; the
// permit, for the caller to hold throughout as a last resort, when it could not be.
std::optional<support::Permit::Held> load_status_before_store_changes(const ConnectionApp& app) {
  auto held = app.runtime->credential_lock.acquire();
  if (connection::load_stored_status(app, support::blocking_pool())) return std::nullopt;
  return held;
}

// The stored client is replaced by another than a new connection: what the one before left goes with
// it, as at a new connection.
void forget_replaced_connection(const ConnectionApp& app, SyncSupervisor& supervisor,
                                const std::filesystem::path& home) {
  if (app.forget_connection_results) {
    app.forget_connection_results();
  } else {
    forget_connection_results(supervisor, home);
  }
}

// Settles the mark of a replaced connection (mark_replaced_connection): what the replaced client left is
// forgotten once the store no longer holds that client; while it does (the takeover did not complete, or
// was rolled back), only the mark goes. Nothing while the store cannot be read: the next run tries again.
void settle_replaced_connection(const ConnectionApp& app, SyncSupervisor& supervisor,
                                const std::filesystem::path& home) {
  const auto marked = read_replaced_connection_mark(home);
  if (!marked) return;
  if (marked->empty()) {
    clear_replaced_connection_mark(home);
    return;
  }
  const auto stored = job([store = app.runtime->client_store] { return connection::read_stored_client_id(*store); });
  if (!stored || !*stored) return;
  if (!**stored || ***stored != *marked) {
    forget_replaced_connection(app, supervisor, home);
  } else {
    clear_replaced_connection_mark(home);
  }
}

// The stored client is now `client_id`'s: the status says so, and the window hears it. Under
// `credential_lock`, so that an unlock's read of the store and the status it sets never straddle this.
void show_connected_as(const ConnectionApp& app, const std::string& client_id) {
  const auto permit = app.runtime->credential_lock.acquire();
  const auto ready = connection::ready_status(client_id);
  const auto replaced = app.runtime->authorization.with([&](connection::AuthorizationState& held) {
    held.status_loaded = true;
    held.status = ready;
  });
  if (replaced) connection::emit_authorization_status(app, ready);
}

// A takeover that did not complete leaves the earlier client stored (or has it put back at a later
// run); an unlock while it ran may have read the legacy client from the store into the status, which then
// follows the store again.
void follow_store_after_rollback(const ConnectionApp& app, const std::string& legacy_client_id) {
  auto& runtime = *app.runtime;
  const auto held = runtime.credential_lock.acquire();
  const auto names_legacy = runtime.authorization.with([&](const connection::AuthorizationState& state) {
    return state.status && state.status->phase == connection::AuthorizationPhase::ready &&
           state.status->client_id == legacy_client_id;
  });
  if (!names_legacy || !*names_legacy) return;
  const auto read = job([store = runtime.client_store, leaving = connection::leaving_clients(app.runtime)] {
    return connection::status_from_stored_id(connection::read_stored_client_id(*store), leaving);
  });
  if (!read) return;
  const auto& status = *read;
  if (status && status->client_id == legacy_client_id) return;
  if (!runtime.authorization.with([&](connection::AuthorizationState& state) { state.status = status; })) return;
  if (status) {
    connection::emit_authorization_status(app, *status);
  } else {
    connection::emit_authorization_cleared(app);
  }
}

// The legacy path: normal after a completed takeover, and after an ended terminal connection whose
// launcher is gone (with nothing left to launch, the stored client is synced on the normal path
// instead of every sync failing); fallback otherwise.
Road take_over(const ConnectionApp& app, SyncSupervisor& supervisor, const std::filesystem::path& home) {
  auto& legacy = legacy_of(app);
  auto& runtime = *app.runtime;
  auto installation = legacy.detect_legacy_installation(home);
  if (!installation) return Road::fallback;
  if (!control_plane_matches(installation->control_plane_url, runtime.api_origin)) return Road::fallback;
  auto client = build_takeover_client(supervisor.extra_ca_file);
  if (!client || supervisor.client_runtime == nullptr) return Road::fallback;
  auto pointer = supervisor.client_runtime->ensure_client_runtime(*client, home);
  if (!pointer) return Road::fallback;

  if (const auto script = client_script_path(home)) {
    auto names = job([pointer = *pointer, script = *script, limit = supervisor.launch_limits.self_check] {
      return read_runtime_capabilities_within(pointer, script, limit);
    });
    if (!names || std::ranges::find(*names, std::string("schedulerCompanion")) == names->end()) return Road::fallback;
  } else if (!std::holds_alternative<connection::NoScheduler>(installation->scheduler)) {
    return Road::fallback;
  }

  auto token = legacy.read_legacy_client_token(*installation);
  if (!token) return Road::fallback;
  auto stored_id = job([store = runtime.client_store] { return connection::read_stored_client_id(*store); });
  if (!stored_id || !*stored_id) return Road::fallback;

  if (legacy.terminal_config_names_client(home, installation->client_id, **stored_id)) {
    if (!legacy.sync_lock_available(home) || !end_terminal_connection(app, home, *installation, *token)) {
      return Road::fallback;
    }
    return sync_client_launch_command(home) ? Road::fallback : Road::normal;
  }

  // Marked before the store may take the legacy client: a process ended once the takeover has completed,
  // before what the replaced client left is forgotten below, leaves the next run to forget it. Before the
  // service is asked as well: a mark that cannot be written then ends the attempt with nothing asked.
  const bool replaces_another = **stored_id && ***stored_id != installation->client_id;
  if (replaces_another && !mark_replaced_connection(home, ***stored_id)) return Road::fallback;

  const auto request = desired_request(*installation, std::string(token->view()), short_host_name(app));
  const auto body = support::write_json(connection::desired_request_body(request));
  if (!connection::post_api(*client, connection::service_url(runtime.api_origin, connection::kDesiredPath),
                            std::string_view(body))) {
    // The store was not touched: the earlier client keeps its results, and only the mark goes.
    if (replaces_another) settle_replaced_connection(app, supervisor, home);
    return Road::fallback;
  }

  // Until the takeover has ended, the store may hold the legacy client only for a rollback to put the
  // earlier one back: a status read from it meanwhile would name a client this computer does not keep.
  auto unloaded = load_status_before_store_changes(app);
  auto state = job([legacy = app.legacy, home, installation = *installation, secret = token->clone(),
                    store = runtime.client_store, at = now_text(app)]() -> bool {
    if (legacy == nullptr) return false;
    const auto result = legacy->take_over_legacy_installation(home, installation, secret, *store, at);
    return result && result->phase == connection::MigrationPhase::disabled;
  });
  unloaded.reset();
  if (!state || !*state) {
    // The earlier client is back, as a rule, and keeps its results: then only the mark goes.
    if (replaces_another) settle_replaced_connection(app, supervisor, home);
    follow_store_after_rollback(app, installation->client_id);
    return Road::fallback;
  }

  // Only once the takeover has completed: one that ends adopted or rolled back leaves the client that
  // stays connected its results. A process ended while it ran is rolled back at the next start from the
  // migration record, which names the client replaced. The mark goes with the results.
  if (replaces_another) forget_replaced_connection(app, supervisor, home);
  show_connected_as(app, installation->client_id);
  return Road::normal;
}

// A takeover that the end of the process cut short is rolled back before this run reads the stored
// client, whether or not it gets as far as a takeover of its own.
void resume_interrupted_takeover(const ConnectionApp& app, SyncSupervisor& supervisor,
                                 const std::filesystem::path& home) {
  if (app.legacy == nullptr || app.runtime == nullptr) return;
  auto& runtime = *app.runtime;
  auto unloaded = load_status_before_store_changes(app);
  auto restored = job([legacy = app.legacy, home, store = runtime.client_store] {
    return legacy->resume_interrupted_takeover(home, *store);
  });
  unloaded.reset();
  if (restored && *restored) {
    // The legacy client's short connection ends: nothing it left shows under the one put back.
    forget_replaced_connection(app, supervisor, home);
    show_connected_as(app, **restored);
  }
}

}  // namespace

std::expected<support::HttpClient, support::HttpError> build_run_client(
    const std::optional<std::filesystem::path>& extra_ca_file, std::chrono::seconds request_timeout) {
  return support::HttpClient::create({.total_timeout = request_timeout,
                                      .connect_timeout = kRunConnectTimeout,
                                      .extra_ca_file = extra_ca_file});
}

std::expected<support::HttpClient, support::HttpError> build_takeover_client(
    const std::optional<std::filesystem::path>& extra_ca_file) {
  return support::HttpClient::create(
      {.total_timeout = kRunRequestTimeout, .connect_timeout = std::nullopt, .extra_ca_file = extra_ca_file});
}

std::string short_host_name(const ConnectionApp& app) {
  auto name = app.host != nullptr ? app.host->host_name() : std::nullopt;
  if (!name || !connection::utf8::utf16_length(*name)) return {};
  if (const auto dot = name->find('.'); dot != std::string::npos) name->resize(dot);
  return *name;
}

connection::DesiredRequest desired_request(const LegacyInstallation& installation, std::string client_token,
                                           std::string hostname) {
  return {.credentials = {installation.client_id, std::move(client_token)},
          .display_name = installation.display_name,
          .hostname = std::move(hostname),
          .providers = installation.providers,
          .update_policy = installation.update_policy};
}

bool control_plane_matches(std::string_view control_plane_url, std::string_view api_origin) {
  while (control_plane_url.ends_with('/')) control_plane_url.remove_suffix(1);
  return control_plane_url == api_origin;
}

std::optional<CompanionFailureCode> run_sync(const ConnectionApp& app, SyncSupervisor& supervisor,
                                             const std::filesystem::path& home, bool launch_client) {
  resume_interrupted_takeover(app, supervisor, home);
  if (app.runtime != nullptr) settle_replaced_connection(app, supervisor, home);
  (void)job([legacy = app.legacy, home] {
    if (legacy != nullptr) (void)legacy->remove_legacy_launcher(home);
  });
  if (legacy_of(app).legacy_takeover_needed(home) && take_over(app, supervisor, home) == Road::fallback) {
    return fallback(supervisor, home, launch_client);
  }
  return normal_path(app, supervisor, home);
}

}  // namespace halvenor::sync
