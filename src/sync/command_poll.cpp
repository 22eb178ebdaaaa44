/*
 * Asks the service, in a loop, whether a command is waiting for this client, and starts a sync
 * when one is. command_waiting_loop waits until the stored client has settled; then each round
 * loads the credentials, posts them, sorts the reply into a PollOutcome, updates the failure
 * count, asks should_start_commanded_sync whether to start, and sleeps for the pause that
 * poll_pause derives. A stop request or a sleep that does not run its full length ends the loop.
 * read_retry_after reads the seconds form of a Retry-After value.
 */
#include "sync/command_poll.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "connection/service_api.hpp"
#include "notifications/notification_settings.hpp"
#include "sync/sync_now.hpp"

namespace halvenor::sync {

namespace {

// Bounds on any pause that the service asks for: never under 15 s, never over 300 s.
constexpr std::chrono::seconds kShortest{15};
constexpr std::chrono::seconds kLongest{300};

// Example: 5 becomes 15 s, 1000 becomes 300 s, 90 stays 90 s.
std::chrono::seconds clamp_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, kShortest.count(), kLongest.count()));
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::uint64_t> read_retry_after(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Any control byte other than tab, and any non-ASCII byte, rejects the whole value.
    if (c != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // After trimming, one leading plus sign is allowed: " +120\t" reads as 120; a date, a sign alone
  // or a second sign gives none.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars fails on a number beyond the 64-bit range, so overflow gives none rather than a
  // wrapped value.
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

bool should_start_commanded_sync(std::optional<RememberedCommand>& last, const connection::CommandWaitingAnswer& answer,
                                 std::chrono::steady_clock::time_point now, bool running) {
  // While a sync runs, last is left untouched, so a command still waiting is taken up by a later
  // poll.
  if (!answer.waiting || !answer.command_id || running) return false;
  // The same command id seen again within kCommandMemory starts nothing; a new id, or the same id
  // after that time, replaces the remembered command and starts a sync.
  if (last && last->id == *answer.command_id && now - last->at < kCommandMemory) return false;
  last = RememberedCommand{*answer.command_id, now};
  return true;
}

std::chrono::seconds poll_pause(PollOutcome outcome, const std::optional<connection::CommandWaitingAnswer>& answer,
                                const std::optional<std::string>& retry_after, std::uint32_t failures) {
  switch (outcome) {
    case PollOutcome::answer:
      // The service's own interval, clamped into the 15 to 300 s bounds; without one, 30 s.
      if (answer && answer->poll_after_seconds) return clamp_seconds(*answer->poll_after_seconds);
      return std::chrono::seconds(30);
    case PollOutcome::retry_later: {
      const auto seconds = retry_after ? read_retry_after(*retry_after) : std::nullopt;
      // An unreadable or missing Retry-After waits the longest pause, 300 s.
      return seconds ? clamp_seconds(*seconds) : kLongest;
    }
    case PollOutcome::failed:
      // failures has already been raised for this round: 1 gives 60 s, 2 gives 120 s, 3 gives 240
      // s, and from 4 on the shift stops at 480 s, capped to 300 s.
      return std::min(std::chrono::seconds(30LL << std::min<std::uint32_t>(failures, 4)), kLongest);
    case PollOutcome::not_connected:
      break;
  }
  return std::chrono::seconds(60);
}

void command_waiting_loop(const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor,
                          const std::shared_ptr<notifications::NotificationState>& notifications,
                          std::stop_token stop) {
  support::SystemSleeper system_sleeper;
  support::Sleeper& sleeper = app.sleeper != nullptr ? *app.sleeper : system_sleeper;
  std::optional<RememberedCommand> last;
  std::uint32_t failures = 0;
  // The first poll goes out once the start has finished any disconnection left to it, never with a
  // client that is about to go (a command then would start a sync with it).
  if (!app.runtime->stored_client_settled.wait(stop)) return;
  while (!stop.stop_requested()) {
    PollOutcome outcome = PollOutcome::not_connected;
    std::optional<connection::CommandWaitingAnswer> answer;
    std::optional<std::string> retry_after;
    // No credentials leaves the outcome not_connected, which polls again after 60 s.
    const auto credentials = notifications::load_client_credentials(*app.runtime, *notifications);
    if (credentials) {
      const auto reply =
          connection::post_api(app.runtime->http_client,
                               connection::service_url(app.runtime->api_origin, connection::kCommandWaitingPath),
                               support::OrderedJson(*credentials));
      // A reply whose answer cannot be read stays failed, like a transport error.
      outcome = PollOutcome::failed;
      if (reply) {
        answer = connection::read_command_waiting_answer(*reply);
        if (answer) outcome = PollOutcome::answer;
      } else if (reply.error().failure == connection::ApiFailure::status && reply.error().status == 429) {
        outcome = PollOutcome::retry_later;
        retry_after = reply.error().retry_after;
      } else if (reply.error().failure == connection::ApiFailure::status && reply.error().status == 401) {
        (void)notifications->set_cached_credentials(std::nullopt);
      }
    }
    if (outcome == PollOutcome::failed) {
      // Saturating count, so a long outage cannot wrap it back to zero.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    } else {
      failures = 0;
    }
    if (outcome == PollOutcome::answer) {
      const auto now = app.clock != nullptr ? app.clock->monotonic_now() : std::chrono::steady_clock::now();
      if (should_start_commanded_sync(last, *answer, now, supervisor->running.load())) {
        (void)start_sync_now(app, supervisor, true);
      }
    }
    // Any outcome other than the full pause elapsing, such as a stop request during the sleep,
    // ends the loop.
    if (sleeper.sleep_for(poll_pause(outcome, answer, retry_after, failures), stop) != support::SleepOutcome::elapsed) {
      return;
    }
  }
}

}  // namespace halvenor::sync
