/*
 * Tests the JSON form of the authorization status and the names of its enumerations. Every status
 * is written with all eight keys in a fixed order, starting with version 1, and any absent member
 * is written as null. ready_status, unlock_status and retry_status each fill in their own phase,
 * reason and action. is_connected treats only a ready status as connected.
 */
#include "connection/authorization_status.hpp"

#include <gtest/gtest.h>

namespace halvenor::connection {
namespace {

std::string json_of(const AuthorizationStatus& status) { return support::write_json(support::OrderedJson(status)); }

TEST(AuthorizationStatusJson, AllEightMembersInOrderWithNullsForAbsentValues) {
  EXPECT_EQ(json_of(ready_status("c-1")),
            R"({"version":1,"phase":"ready","requestId":null,"expiresAt":null,"clientId":"c-1","reason":null,)"
            R"("action":null,"confirmationCode":null})");
  // unlock_status always pairs credential_access_denied with unlock_credentials, while
  // retry_status pairs the reason it is given with retry_authorization.
  EXPECT_EQ(json_of(unlock_status()),
            R"({"version":1,"phase":"action_required","requestId":null,"expiresAt":null,"clientId":null,)"
            R"("reason":"credential_access_denied","action":"unlock_credentials","confirmationCode":null})");
  EXPECT_EQ(json_of(retry_status(AuthorizationReason::authorization_canceled)),
            R"({"version":1,"phase":"action_required","requestId":null,"expiresAt":null,"clientId":null,)"
            R"("reason":"authorization_canceled","action":"retry_authorization","confirmationCode":null})");
  // clientId and reason are omitted from the initializer, so they are written as null.
  const AuthorizationStatus awaiting{.phase = AuthorizationPhase::awaiting_browser,
                                     .request_id = "r",
                                     .expires_at = "2025-01-01T00:00:00Z",
                                     .action = AuthorizationAction::wait_for_browser,
                                     .confirmation_code = "123456"};
  EXPECT_EQ(json_of(awaiting),
            R"({"version":1,"phase":"awaiting_browser","requestId":"r","expiresAt":"2025-01-01T00:00:00Z",)"
            R"("clientId":null,"reason":null,"action":"wait_for_browser","confirmationCode":"123456"})");
}

TEST(AuthorizationStatusJson, EveryEnumerationValueHasItsName) {
  EXPECT_EQ(to_string(AuthorizationPhase::redeeming), "redeeming");
  EXPECT_EQ(to_string(AuthorizationAction::retry_authorization), "retry_authorization");
  // Each index is cast straight to the enumeration, so this list must follow the enumerators'
  // declared order; a new reason must be inserted at its matching position.
  const std::vector<std::string_view> reasons = {
      "authorization_canceled", "authorization_denied",      "authorization_expired",
      "callback_invalid",       "callback_state_mismatch",   "credential_access_denied",
      "credential_access_required", "disconnect_unfinished", "duplicate_callback",
      "keyring_not_answering",  "redemption_failed",         "redemption_result_lost"};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(to_string(static_cast<AuthorizationReason>(i)), reasons[i]);
  }
}

TEST(AuthorizationStatus, ConnectedOnlyWhenReady) {
  // is_connected takes an optional status; nullopt counts as not connected, and so does an
  // action_required status.
  EXPECT_FALSE(is_connected(std::nullopt));
  EXPECT_TRUE(is_connected(ready_status("c")));
  EXPECT_FALSE(is_connected(unlock_status()));
}

}  // namespace
}  // namespace halvenor::connection
