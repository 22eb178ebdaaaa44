#pragma once

// The second road of an approval: while a browser request is awaited, ask the service every two seconds
// how it stands, end the attempt when the service reports it finished, and hand a callback address that
// the service gives to the deep-link routing. Also the command `cancel_authorization`.

#include <chrono>
#include <cstdint>
#include <expected>

#include "failure/command_failure.hpp"
#include "connection/authorization_state.hpp"

namespace halvenor::connection {

// The wait before each question; the period is this plus the time of the request.
inline constexpr std::chrono::seconds kStatusPollInterval{2};

// Starts authorization_status_poller as an independent task and returns at once.
void spawn_authorization_status_poller(const ConnectionApp& app, std::uint64_t generation);

// The poller's body, run on the calling thread until the attempt of `generation` is no longer awaited,
// expires, or the service reports a final status. Failed requests are asked again; nothing is reported.
void authorization_status_poller(const ConnectionApp& app, std::uint64_t generation);

// Ends the pending request at once (generation + 1) and then tells the service, whose answer changes
// nothing. The status becomes the retry shape with authorization_canceled, except that a connected
// (ready) status is left as it is. Sends "authorization-status" and answers the status. Failures:
// local_state_unavailable (poisoned lock), authorization_unavailable (no pending request; the service is
// not contacted).
[[nodiscard]] std::expected<AuthorizationStatus, app::CommandFailure> cancel_authorization(const ConnectionApp& app);

}  // namespace halvenor::connection
