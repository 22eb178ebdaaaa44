#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_server.hpp"

namespace halvenor::support {
namespace {

using halvenor::testing::HttpsServer;
using namespace std::chrono_literals;

HttpClient client_for(const HttpsServer& server, std::chrono::milliseconds total_timeout = 20s) {
  HttpClientOptions options;
  options.total_timeout = total_timeout;
  options.extra_ca_file = server.ca_file();
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.has_value()) << client.error().detail;
  return std::move(*client);
}

std::set<std::string> lower_case_names(const halvenor::testing::RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

TEST(HttpClient, PostSendsTheBodyWithContentTypeAsTheOnlyHeaderOfItsOwn) {
  HttpsServer server;
  server.on("POST", "/v1/client-session/identity", HttpsServer::reply(200, R"({"client":{}})"));
  const HttpClient client = client_for(server);
  const std::string body = R"({"clientId":"c1","clientToken":"secret"})";

  const HttpOutcome outcome = client.post_json(server.url("/v1/client-session/identity"), body);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_TRUE(outcome->success());
  EXPECT_EQ(outcome->body, R"({"client":{}})");
  EXPECT_EQ(outcome->header("CONTENT-TYPE"), "application/json");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Only what HTTP itself needs and libcurl's own "Accept: */*": no user agent, no Expect, no cookies.
  EXPECT_EQ(lower_case_names(requests[0]),
            (std::set<std::string>{"accept", "content-length", "content-type", "host"}));
}

TEST(HttpClient, ALargeBodyIsSentWithoutAskingToContinue) {
  HttpsServer server;
  server.on("POST", "/v1/client-session/desired", HttpsServer::reply(204, ""));
  const HttpClient client = client_for(server);
  const std::string body = "[\"" + std::string(3 * 1024 * 1024, 'a') + "\"]";

  const HttpOutcome outcome = client.post_json(server.url("/v1/client-session/desired"), body);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(outcome->status, 204);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_FALSE(requests[0].header("expect").has_value());
}

TEST(HttpClient, GetSendsNoHeadersOfItsOwn) {
  HttpsServer server;
  server.on("GET", "/downloads/client-runtime/latest.json", HttpsServer::reply(200, "{}"));
  const HttpClient client = client_for(server);

  const HttpOutcome outcome = client.get(server.url("/downloads/client-runtime/latest.json"), 1024);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(outcome->body, "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lower_case_names(requests[0]), (std::set<std::string>{"accept", "host"}));
}

TEST(HttpClient, PlainHttpIsRefusedBeforeAnyConnection) {
  HttpsServer plain{HttpsServer::Transport::plain};
  plain.on("POST", "/x", HttpsServer::reply(200, "{}"));
  HttpsServer server;
  const HttpClient client = client_for(server);

  const HttpOutcome post = client.post_json(plain.url("/x"), "{}");
  const HttpOutcome get = client.get(plain.url("/x"), 1024);

  for (const HttpOutcome* outcome : {&post, &get}) {
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, HttpErrorKind::transport);
    EXPECT_EQ(outcome->error().cause, TransportCause::bad_url);
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, UnusableUrlsAreTransportFailures) {
  HttpsServer server;
  const HttpClient client = client_for(server);
  for (const std::string url : {"", "not a url", "https://", "ftp://127.0.0.1/x", "127.0.0.1/x"}) {
    const HttpOutcome outcome = client.post_json(url, "{}");
    ASSERT_FALSE(outcome.has_value()) << url;
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::transport) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, UrlsAreReadAsTheRestOfTheProgramReadsThem) {
  HttpsServer server;
  server.on("POST", "/v1/x", HttpsServer::reply(200, "{}"));
  const HttpClient client = client_for(server);
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {" https://127.0.0.1:" + port + "/v1/x\n", "HTTPS://127.0.0.1:" + port + "/v1/x",
                                "https://127.0.0.1:" + port + "/v\t1/x", "https://127.0.0.1:" + port + "/a/../v1/x#f"}) {
    const HttpOutcome outcome = client.post_json(url, "{}");
    ASSERT_TRUE(outcome.has_value()) << url << ": " << outcome.error().detail;
    EXPECT_EQ(outcome->status, 200) << url;
  }
  EXPECT_EQ(server.hits("POST", "/v1/x"), 4u);
}

TEST(HttpClient, RedirectsAreReturnedAsStatusesAndNeverFollowed) {
  HttpsServer server;
  server.on("POST", "/to", HttpsServer::reply(200, "{}"));
  server.on("GET", "/to", HttpsServer::reply(200, "{}"));
  const HttpClient client = client_for(server);

  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.on("POST", "/from", HttpsServer::redirect(status, server.url("/to")));
    server.on("GET", "/from", HttpsServer::redirect(status, server.url("/to")));

    const HttpOutcome post = client.post_json(server.url("/from"), R"({"clientToken":"secret"})");
    const HttpOutcome get = client.get(server.url("/from"), 1024);

    for (const HttpOutcome* outcome : {&post, &get}) {
      ASSERT_TRUE(outcome->has_value()) << outcome->error().detail;
      EXPECT_EQ(outcome->value().status, status);
      EXPECT_FALSE(outcome->value().success());
      EXPECT_EQ(outcome->value().header("location"), server.url("/to"));
    }
  }
  EXPECT_EQ(server.hits("POST", "/to"), 0u);
  EXPECT_EQ(server.hits("GET", "/to"), 0u);
}

TEST(HttpClient, AStalledServerIsCutAtTheTimeOut) {
  HttpsServer server;
  server.on("POST", "/slow", server.stall(60s));
  // The time-out covers the whole request, the TLS handshake included: it must leave the handshake
  // ample time on a loaded machine (a sanitizer build on two cores), so that the cut comes while the
  // server holds the request.
  const HttpClient client = client_for(server, 5s);

  const HttpOutcome outcome = client.post_json(server.url("/slow"), "{}");

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(outcome.error().cause, TransportCause::timed_out);
  EXPECT_EQ(server.hits("POST", "/slow"), 1u);
}

TEST(HttpClient, BodiesOverTheLimitAreTooLargeAndTheLimitItselfIsAccepted) {
  struct Case {
    const char* name;
    std::size_t size;
    bool announce_length;
    bool too_large;
  };
  constexpr std::size_t limit = 200'000;
  const Case cases[] = {
      {"announced, one over", limit + 1, true, true},
      {"announced, far over", 50 * limit, true, true},
      {"chunked, one over", limit + 1, false, true},
      {"chunked, far over", 50 * limit, false, true},
      {"announced, exactly the limit", limit, true, false},
      {"chunked, exactly the limit", limit, false, false},
  };
  HttpsServer server;
  const HttpClient client = client_for(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/archive", HttpsServer::large_body(c.size, c.announce_length));
    server.on("POST", "/archive", HttpsServer::large_body(c.size, c.announce_length));

    const HttpOutcome get = client.get(server.url("/archive"), limit);
    const HttpOutcome post = client.post_json(server.url("/archive"), "{}", limit);

    for (const HttpOutcome* outcome : {&get, &post}) {
      if (c.too_large) {
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().kind, HttpErrorKind::too_large);
      } else {
        ASSERT_TRUE(outcome->has_value()) << outcome->error().detail;
        EXPECT_EQ(outcome->value().body, std::string(limit, 'x'));
      }
    }
  }
}

TEST(HttpClient, ErrorStatusesAreAnswersMadeOnceWithTheirHeadersAndNoBody) {
  HttpsServer server;
  server.on("POST", "/fail", HttpsServer::reply(500, R"({"error":"boom"})"));
  server.on("POST", "/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "120");
  });
  // An error body over the limit is still just the status: the body is never read.
  server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(10'000, 'x'), "text/plain");
  });
  const HttpClient client = client_for(server);

  const HttpOutcome failed = client.post_json(server.url("/fail"), "{}");
  const HttpOutcome busy = client.post_json(server.url("/busy"), "{}");
  const HttpOutcome missing = client.get(server.url("/missing"), 10);
  const HttpOutcome unrouted = client.post_json(server.url("/nowhere?x=1"), "{}");

  ASSERT_TRUE(failed.has_value()) << failed.error().detail;
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(failed->body.empty());
  ASSERT_TRUE(busy.has_value()) << busy.error().detail;
  EXPECT_EQ(busy->status, 429);
  EXPECT_EQ(busy->header("retry-after"), "120");
  ASSERT_TRUE(missing.has_value()) << missing.error().detail;
  EXPECT_EQ(missing->status, 404);
  ASSERT_TRUE(unrouted.has_value()) << unrouted.error().detail;
  EXPECT_EQ(unrouted->status, 404);
  EXPECT_EQ(server.hits("POST", "/fail"), 1u);
  EXPECT_EQ(server.hits("POST", "/busy"), 1u);
  EXPECT_EQ(server.hits("GET", "/missing"), 1u);
  EXPECT_EQ(server.hits("POST", "/nowhere"), 1u);
  EXPECT_EQ(server.requests().back().query, "x=1");
}

TEST(HttpClient, ABodyThatBreaksOffIsATransportFailureOfOneRequest) {
  HttpsServer server;
  server.on("POST", "/cut", HttpsServer::cut_body(1000, 10));
  server.on("GET", "/headers-only", HttpsServer::cut_body(1000, 0));
  const HttpClient client = client_for(server);

  const HttpOutcome cut = client.post_json(server.url("/cut"), "{}");
  const HttpOutcome headers_only = client.get(server.url("/headers-only"), 10'000);

  for (const HttpOutcome* outcome : {&cut, &headers_only}) {
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, HttpErrorKind::transport);
    EXPECT_EQ(outcome->error().cause, TransportCause::body_cut);
  }
  EXPECT_EQ(server.hits("POST", "/cut"), 1u);
  EXPECT_EQ(server.hits("GET", "/headers-only"), 1u);
}

TEST(HttpClient, AConnectionClosedWithoutAnswerIsATransportFailureOfOneRequest) {
  HttpsServer server;
  server.on("POST", "/drop", HttpsServer::drop_connection());
  const HttpClient client = client_for(server);

  const HttpOutcome outcome = client.post_json(server.url("/drop"), "{}");

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpErrorKind::transport);
  EXPECT_NE(outcome.error().cause, TransportCause::body_cut) << outcome.error().detail;
  EXPECT_EQ(server.hits("POST", "/drop"), 1u);
}

TEST(HttpClient, ACertificateFromAnUnknownAuthorityIsRefused) {
  HttpsServer server;
  HttpsServer other;
  server.on("POST", "/x", HttpsServer::reply(200, "{}"));
  const auto system_only = HttpClient::create();
  ASSERT_TRUE(system_only.has_value());
  const HttpClient trusts_other = client_for(other);

  for (const HttpClient* client : {&*system_only, &trusts_other}) {
    const HttpOutcome outcome = client->post_json(server.url("/x"), R"({"clientToken":"secret"})");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::transport);
    EXPECT_EQ(outcome.error().cause, TransportCause::tls);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SslCertFileFromTheEnvironmentIsTrusted) {
  HttpsServer server;
  server.on("POST", "/x", HttpsServer::reply(200, "{}"));
  ASSERT_EQ(setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1), 0);
  const auto client = HttpClient::create();
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client.has_value());

  const HttpOutcome outcome = client->post_json(server.url("/x"), "{}");

  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(outcome->status, 200);
}

TEST(HttpClient, ConstructionFailsWithoutAUsableExtraCa) {
  HttpsServer server;
  const std::filesystem::path not_pem = std::filesystem::path{server.ca_file()}.replace_filename("empty.pem");
  { std::ofstream{not_pem} << "no certificate here\n"; }
  for (const std::filesystem::path& file : {std::filesystem::path{"/nonexistent/ca.pem"}, not_pem}) {
    HttpClientOptions options;
    options.extra_ca_file = file;
    const auto client = HttpClient::create(options);
    ASSERT_FALSE(client.has_value()) << file;
    EXPECT_EQ(client.error().kind, HttpErrorKind::setup);
  }
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  HttpsServer server;
  server.on("POST", "/x", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  const HttpClient client = client_for(server);
  constexpr int threads = 8;
  constexpr int per_thread = 4;
  std::vector<int> answered(threads, 0);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          const std::string body = "[" + std::to_string(t) + "," + std::to_string(i) + "]";
          const HttpOutcome outcome = client.post_json(server.url("/x"), body);
          answered[static_cast<std::size_t>(t)] += outcome.has_value() && outcome->body == body ? 1 : 0;
        }
      });
    }
  }
  EXPECT_EQ(answered, std::vector<int>(threads, per_thread));
  EXPECT_EQ(server.hits("POST", "/x"), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace halvenor::support
