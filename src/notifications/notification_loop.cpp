#include "notifications/notification_loop.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connection/client_session_api.hpp"
#include "notifications/notification_texts.hpp"
#include "support/task_pool.hpp"

namespace halvenor::notifications {

namespace {

constexpr int kUnauthorized = 401;

bool refused_credentials(const connection::ApiError& error) {
  return error.failure == connection::ApiFailure::status && error.status == kUnauthorized;
}

// Shows one item on the blocking pool and waits for it: delivered, or the error text to report.
std::expected<void, std::string> show_on_pool(const NotificationApp& app, const RecentNotification& item) {
  if (!app.toasts) return std::unexpected(std::string(kNotAllowedNow));
  auto shown = support::blocking_pool().run_blocking([toasts = app.toasts, copy = item] {
    return toasts->show_toast(copy);
  });
  auto outcome = shown.get();
  if (!outcome) return std::unexpected(std::string(kToastInterrupted));
  return std::move(*outcome);
}

// Claims, then shows, lists and reports each notification. The outcome of the claim.
CycleOutcome claim_and_deliver(const NotificationApp& app) {
  auto& state = *app.state;
  // Until the start has looked for a disconnection the last process left (and finished it), the stored
  // client may be one that is about to go; the look wakes the loop when it is done.
  if (!app.connection.runtime->stored_client_settled.is_open()) return CycleOutcome::failed;
  const auto credentials = load_client_credentials(*app.connection.runtime, state);
  if (!credentials) return CycleOutcome::failed;

  const auto answer = send_notification_request(app, connection::notification_claim_body(*credentials));
  if (!answer) {
    // Refused credentials are dropped, so the next cycle reads the stored client again.
    if (refused_credentials(answer.error())) (void)state.set_cached_credentials(std::nullopt);
    return CycleOutcome::failed;
  }
  const auto claim = connection::read_claim_response(*answer);
  if (!claim) return CycleOutcome::failed;

  state.set_service_state(claim->enabled, claim->owner_known);
  const auto& console_origin = app.connection.runtime->console_origin;
  for (const auto& incoming : claim->notifications) {
    auto item = notification_toast_text(console_origin, incoming);
    if (!item) continue;  // not a notification id: neither shown nor reported
    const auto shown = show_on_pool(app, *item);
    const std::string id = item->id;
    // Listed before the report goes out, so the window can offer it as soon as it was shown.
    if (shown) state.push_recent(std::move(*item));
    const auto report = send_notification_request(
        app, connection::notification_report_body(*credentials, shown.has_value(), id, shown ? "" : shown.error()));
    if (!report && refused_credentials(report.error())) (void)state.set_cached_credentials(std::nullopt);
  }
  return claim->enabled ? CycleOutcome::active : CycleOutcome::idle;
}

}  // namespace

std::chrono::seconds cycle_wait(const CycleResult& result) noexcept {
  if (result.on_this_computer && result.permission == NotificationPermission::suppressed) return kSuppressedWait;
  switch (result.outcome) {
    case CycleOutcome::failed: return kFailedWait;
    case CycleOutcome::active: return kActiveWait;
    case CycleOutcome::idle: break;
  }
  return kIdleWait;
}

CycleResult run_notification_cycle(const NotificationApp& app) {
  const auto settings = load_notification_settings(app);
  CycleResult result{.on_this_computer = settings.on_this_computer, .permission = settings.permission};
  const bool claims = settings.on_this_computer && settings.permission == NotificationPermission::allowed;
  result.outcome = claims ? claim_and_deliver(app) : CycleOutcome::idle;
  // The cycle's own switch and permission with the list and flags in force now.
  send_notification_settings(app, app.state->settings_snapshot(result.on_this_computer, result.permission));
  return result;
}

void notifications_loop(const NotificationApp& app, std::stop_token stop) {
  const std::shared_ptr<support::Sleeper> sleeper =
      app.connection.sleeper ? app.connection.sleeper : std::make_shared<support::SystemSleeper>();
  while (!stop.stop_requested()) {
    CycleResult result{.outcome = CycleOutcome::failed};
    try {
      result = run_notification_cycle(app);
    } catch (...) {
      // Out of memory mid-cycle: the loop lives on and tries again after the failure's wait.
    }
    (void)app.state->wait_for_next_cycle(*sleeper, cycle_wait(result), stop);
  }
}

}  // namespace halvenor::notifications
