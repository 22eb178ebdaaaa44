// What the API helper hands back of an answer outside 200..299: its status and the headers callers
// act on.

#include "connection/service_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/https_server.hpp"

namespace halvenor::connection {
namespace {

using halvenor::testing::HttpsServer;

// Builds a client that also trusts the test server's CA. EXPECT rather than ASSERT is used because
// the helper returns a value.
support::HttpClient client_for(const HttpsServer& server) {
  support::HttpClientOptions options;
  options.extra_ca_file = server.ca_file();
  auto client = support::HttpClient::create(options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// /busy sends the header twice in different case, and "120" shows the first one wins with its
// spaces trimmed. /later shows a date value is passed through as text. /failed has no header and
// so no retry_after. /fine shows a 2xx answer returns its body and ignores the header.
TEST(PostApi, AnErrorStatusCarriesTheFirstRetryAfter) {
  HttpsServer server;
  server.on("POST", "/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("retry-after", " 120 ");
    res.set_header("Retry-After", "7");
  });
  server.on("POST", "/later", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("RETRY-AFTER", "Wed, 21 Oct 2026 07:28:00 GMT");
  });
  server.on("POST", "/failed", HttpsServer::reply(500, "{}"));
  server.on("POST", "/fine", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "5");
    res.set_content("{}", "application/json");
  });
  const support::HttpClient client = client_for(server);

  struct Case {
    const char* path;
    ApiError error;
  };
  for (const Case& c : {
           Case{"/busy", ApiError{.failure = ApiFailure::status, .status = 429, .retry_after = "120"}},
           Case{"/later",
                ApiError{.failure = ApiFailure::status, .status = 503, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT"}},
           Case{"/failed", ApiError{.failure = ApiFailure::status, .status = 500}},
       }) {
    SCOPED_TRACE(c.path);
    // post_api and post_api_secret must give identical errors for the same answer.
    const auto plain = post_api(client, server.url(c.path), std::string_view("{}"));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), c.error);
    const auto secret = post_api_secret(client, server.url(c.path), "{}");
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), c.error);
  }

  const auto fine = post_api(client, server.url("/fine"), std::string_view("{}"));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, "{}");
}

}  // namespace
}  // namespace halvenor::connection
