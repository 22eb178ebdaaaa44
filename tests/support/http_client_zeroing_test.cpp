// A request that carries secrets leaves no copy of its body or its reply in memory it releases: not in
// the reply's own buffer as it grows, not in libcurl's buffers. The loopback service runs on threads of
// its own and is not watched. (OpenSSL's records cannot be watched here: a library loaded with the
// program sets OpenSSL up before any code of ours could replace its allocator.)

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "testing/https_server.hpp"
#include "testing/released_blocks.hpp"

namespace halvenor::support {
namespace {

using halvenor::testing::HttpsServer;

constexpr std::string_view kVerifierMarker = "zz-verifier-marker";
constexpr std::string_view kTokenMarker = "zz-token-marker";

template <class Action>
int marked_blocks_released_by(Action action) {
  return halvenor::testing::marked_blocks_released_by({kVerifierMarker, kTokenMarker}, action);
}

TEST(SecretRequestZeroing, TheWatchSeesAnUnzeroedRelease) {
  EXPECT_EQ(marked_blocks_released_by([] { std::string copy = std::string(kTokenMarker) + std::string(100, '-'); }),
            1);
}

TEST(SecretRequestZeroing, NoBlockReleasedDuringTheRequestHoldsItsBodyOrItsReply) {
  // The reply arrives in many pieces, so its buffer grows many times.
  const std::string reply = R"({"client":{"id":"c1","clientToken":")" + std::string(kTokenMarker) + R"("},"padding":")" +
                            std::string(300'000, 'p') + R"("})";
  struct Case {
    const char* name;
    int status;
    bool chunked;
    std::size_t max_bytes;
  };
  const Case cases[] = {
      {"whole reply, announced", 200, false, default_max_response_bytes},
      {"whole reply, chunked", 200, true, default_max_response_bytes},
      {"over the limit while read", 200, true, 100'000},
      {"error status, body not read", 400, false, default_max_response_bytes},
  };
  HttpsServer server;
  HttpClientOptions options;
  options.extra_ca_file = server.ca_file();
  const auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value()) << client.error().detail;
  const SecretString body =
      SecretString::copy_of(R"({"code":"c","codeVerifier":")" + std::string(kVerifierMarker) + R"(-0123456789"})");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/redeem", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.chunked) {
        res.set_content(reply, "application/json");
        return;
      }
      res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
        if (offset < reply.size()) {
          sink.write(reply.data() + offset, std::min<std::size_t>(4096, reply.size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
    });

    SecretHttpOutcome outcome;
    EXPECT_EQ(marked_blocks_released_by(
                  [&] { outcome = client->post_json_secret(server.url("/redeem"), body.view(), c.max_bytes); }),
              0);
    if (c.max_bytes < reply.size()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, HttpErrorKind::too_large);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
      EXPECT_EQ(outcome->status, c.status);
      EXPECT_EQ(outcome->body.view(), c.status == 200 ? std::string_view(reply) : std::string_view());
    }
    EXPECT_EQ(marked_blocks_released_by([&] { outcome = SecretHttpOutcome(); }), 0);
  }
  EXPECT_EQ(server.requests().back().body, body.view());
}

}  // namespace
}  // namespace halvenor::support
