// The fake service answers every client-session and notification request in the form the program's
// readers expect, on the origin each belongs to.

#include <gtest/gtest.h>

#include "connection/client_session_api.hpp"
#include "connection/service_api.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::connection {
namespace {

using testing::FakeZentrik;

TEST(FakeZentrik, AnswersTheClientSessionAndNotificationRequests) {
  testing::ManualClock clock;
  FakeZentrik zentrik(clock);
  const support::HttpClient client = testing::test_http_client(zentrik);
  const ClientCredentials credentials{.client_id = "c1", .client_token = "t1"};
  const auto post = [&](const std::string& origin, std::string_view path, const auto& body) {
    return post_api(client, service_url(origin, path), support::OrderedJson(body));
  };

  EXPECT_TRUE(post(zentrik.api_origin(), kIdentityPath, credentials));
  EXPECT_TRUE(post(zentrik.api_origin(), kDisconnectPath, credentials));
  EXPECT_TRUE(post(zentrik.api_origin(), kDesiredPath,
                   desired_request_body({credentials, "PC", "host", {"codex"}, "manual"})));
  EXPECT_TRUE(read_command_waiting_answer(*post(zentrik.api_origin(), kCommandWaitingPath, credentials)));
  EXPECT_TRUE(read_first_use_answer(*post(zentrik.console_origin(), kFirstUsePath, credentials)));
  EXPECT_TRUE(read_set_response(*post(zentrik.console_origin(), kNotificationsPath, notification_set_body(credentials))));
  EXPECT_TRUE(
      read_claim_response(*post(zentrik.console_origin(), kNotificationsPath, notification_claim_body(credentials))));
  EXPECT_TRUE(post(zentrik.console_origin(), kNotificationsPath,
                   notification_report_body(credentials, false, "d1", "blocked")));

  const auto requests = zentrik.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].body, R"({"clientId":"c1","clientToken":"t1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[5].header("Host"), "localhost:" + std::to_string(zentrik.server().port()));
  EXPECT_EQ(zentrik.hits(FakeZentrik::Endpoint::notifications), 3u);

  zentrik.script(FakeZentrik::Endpoint::identity, FakeZentrik::Script::server_error);
  EXPECT_EQ(post(zentrik.api_origin(), kIdentityPath, credentials).error(),
            (ApiError{.failure = ApiFailure::status, .status = 500}));
  zentrik.script(FakeZentrik::Endpoint::identity, FakeZentrik::Script::reset);
  EXPECT_EQ(post(zentrik.api_origin(), kIdentityPath, credentials).error().failure, ApiFailure::unreadable);
}

}  // namespace
}  // namespace halvenor::connection
