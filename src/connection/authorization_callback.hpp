#pragma once

// The end of a browser authorization: the link "zentrik://auth/callback" with the attempt's `state` and
// either a one-time `code` or `error=access_denied`. It arrives as a deep link or as the callback address
// of a status answer; both go through the application's deep-link routing to the redemption task.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connection/authorization_state.hpp"

namespace halvenor::connection {

struct ApprovedCallback {
  std::string code;
  std::string state;

  friend bool operator==(const ApprovedCallback&, const ApprovedCallback&) = default;
};

struct DeniedCallback {
  std::string state;

  friend bool operator==(const DeniedCallback&, const DeniedCallback&) = default;
};

using AuthorizationCallback = std::variant<ApprovedCallback, DeniedCallback>;

// Pure. An absolute URL (WHATWG rules) with the scheme "zentrik", the host exactly "auth", the path
// exactly "/callback", no user, password, port or fragment, and a query of exactly two pairs: `state`
// with a token, and either `code` with a token or `error` with exactly "access_denied".
[[nodiscard]] std::optional<AuthorizationCallback> parse_authorization_callback(std::string_view text);

// The redemption task's body, run on the calling thread; it blocks for the redeem request and the
// credential write. A text that is not a callback, or that does not belong to the pending request, ends
// it without effect. An approval is redeemed at the service and the reply text is stored unchanged as
// the computer's identity, replacing every item of the entry; the status ends ready (launch at login
// enabled) or in the retry shape. Every other client an item names is queued in the disconnect outbox
// before the write, or, where the outbox refuses it, sent to the service; one that is neither keeps the
// new client out. A new client that is not kept is queued or sent likewise.
void redeem_authorization_task(const ConnectionApp& app, std::string text);

// Starts redeem_authorization_task as an independent task and returns at once: what the deep-link
// routing calls for every link that is not an attention link.
void spawn_redemption_task(const ConnectionApp& app, std::string text);

}  // namespace halvenor::connection
