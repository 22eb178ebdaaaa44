/*
 * Tests HttpClient against a local HttpsServer: the headers it sends, how it reads URLs, refusing
 * plain HTTP and unknown certificate authorities, returning redirects without following them, body
 * limits, error statuses and broken connections. It also tests the timing controls: the
 * whole-request bound, bounded_to, cut_when_idle and ending_by. client_for builds a client that
 * trusts the test server's own CA file. The DownloadTest fixture gives each download test a fresh
 * folder, so the tests can check a downloaded file's bytes, size and SHA-256, and check that
 * failures leave no file. server.on installs the handler for a method and path, and hits and
 * requests show what actually reached the server.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_server.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::support {
namespace {

using halvenor::testing::HttpsServer;
using halvenor::testing::TemporaryFolder;
using namespace std::chrono_literals;

// The server's CA file is trusted in addition to the system ones, so the TLS handshake with the
// test server succeeds. EXPECT_TRUE is used because this helper returns a value, and it reports
// the setup detail if create fails.
HttpClient client_for(const HttpsServer& server, std::chrono::milliseconds total_timeout = 20s) {
  HttpClientOptions options;
  options.total_timeout = total_timeout;
  options.extra_ca_file = server.ca_file();
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.has_value()) << client.error().detail;
  return std::move(*client);
}

// Header names are case-insensitive, so they are lowered before the sets are compared.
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
  // The lookup ignores case, so the upper-case name finds the server's Content-Type.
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
  // The body is 3 MiB plus the brackets and quotes. A body this large is where a client could ask
  // for 100-continue before sending it.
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
  // This server speaks plain HTTP and has a route. Its empty request list proves the client
  // refused before connecting.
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
  // The inputs are an empty string, no scheme, no host, a non-HTTPS scheme, and a host with no
  // scheme. Each fails as transport without reaching the server.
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
  // The four forms are surrounding whitespace, an upper-case scheme, a tab inside the path, and a
  // dot segment with a fragment. All must land on /v1/x, and hits counts all four there.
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
    // The routes are replaced on each pass, so every pass serves the current status.
    server.on("POST", "/from", HttpsServer::redirect(status, server.url("/to")));
    server.on("GET", "/from", HttpsServer::redirect(status, server.url("/to")));

    // The body carries a token field. Following the redirect would resend it to /to, so zero hits
    // on /to proves it was not followed.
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
  // The handler holds the request for a minute, far longer than the bound under test.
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

TEST(HttpClient, ABoundedCopyCutsAtTheShorterBound) {
  HttpsServer server;
  server.on("GET", "/slow", server.stall(60s));
  const HttpClient patient = client_for(server, 600s);

  // bounded_to returns a copy whose whole-request bound is 3 s instead of 600 s, so the copy times
  // out at about 3 s.
  const HttpOutcome outcome = patient.bounded_to(3s).get(server.url("/slow"), 1024);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().cause, TransportCause::timed_out);
  // On a loaded machine the handshake alone can outlast the bound: then the request never arrives.
  EXPECT_LE(server.hits("GET", "/slow"), 1u) << "a cut request is not tried again";
}

// A download with an idle cut still ends by the client's whole-request bound, its ceiling, however
// steadily bytes come; within the ceiling it runs while they come, and one that stops coming, or never
// starts, is cut once nothing has arrived for the idle bound.
TEST(HttpClient, AnIdleCutKeepsTheWholeRequestBoundAsItsCeiling) {
  HttpsServer server;
  // Twelve pieces of 100 bytes are sent: the first at once and each later one after half a second,
  // so about 5.5 s in all, with gaps well under every idle bound used here.
  constexpr std::size_t kPieces = 12;
  constexpr std::size_t kPiece = 100;
  server.on("GET", "/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPieces * kPiece, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The offset is 0 only for the first piece, which is sent without
                               // waiting.
                               if (offset > 0) std::this_thread::sleep_for(500ms);
                               const std::string piece(kPiece, 't');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  // Answers after a minute unless cut: a success here would mean no cut came.
  server.on("GET", "/silent", server.stall(60s));
  TemporaryFolder folder("halvenor-progress");

  const HttpClient short_bound = client_for(server, 3s);
  // A plain get under the 3 s bound cannot outlast the 5.5 s trickle.
  const HttpOutcome bounded = short_bound.get(server.url("/trickle"), 4096);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().cause, TransportCause::timed_out);
  // With a 2 s idle bound and half-second gaps, only the 3 s ceiling can cut this download, and
  // the cut must not leave the file.
  const DownloadOutcome ceiling =
      short_bound.cut_when_idle(2s).download(server.url("/trickle"), folder.path() / "cut", 4096);
  ASSERT_FALSE(ceiling.has_value()) << "about 5.5 s of bytes half a second apart, past the 3 s bound";
  EXPECT_EQ(ceiling.error().cause, TransportCause::timed_out);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "cut"));

  const HttpClient long_bound = client_for(server, 600s);
  // The idle bound covers the handshake too, which a loaded machine can stretch past a second or two.
  const DownloadOutcome trickled =
      long_bound.cut_when_idle(10s).download(server.url("/trickle"), folder.path() / "archive", 4096);
  ASSERT_TRUE(trickled.has_value()) << trickled.error().detail;
  EXPECT_EQ(trickled->body.size, kPieces * kPiece);

  const DownloadOutcome silent =
      long_bound.cut_when_idle(1s).download(server.url("/silent"), folder.path() / "silent", 4096);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().cause, TransportCause::timed_out);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "silent"));
}

// Work of several requests bounded in all: each request ends by the deadline, whatever its own bound
// and its copies' bounds, and none begins after it.
TEST(HttpClient, ADeadlineEndsEveryRequestOfTheClientAndItsCopies) {
  HttpsServer server;
  server.on("GET", "/slow", server.stall(60s));
  const HttpClient patient = client_for(server, 600s);
  // A client made by create has no deadline until ending_by sets one.
  EXPECT_FALSE(patient.deadline());

  const auto soon = std::chrono::steady_clock::now() + 3s;
  // The second ending_by is later, so the first deadline is kept. bounded_to(20s) and
  // cut_when_idle(30s) are both longer than the 3 s left, so the deadline is what cuts.
  const HttpClient bounded = patient.ending_by(soon).ending_by(soon + 60s).bounded_to(20s).cut_when_idle(30s);
  EXPECT_EQ(bounded.deadline(), soon) << "the earlier deadline holds";
  const HttpOutcome cut = bounded.get(server.url("/slow"), 1024);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().cause, TransportCause::timed_out);
  // On a loaded machine the handshake alone can outlast the deadline: then the request never arrives.
  const std::size_t sent = server.hits("GET", "/slow");
  EXPECT_LE(sent, 1u);

  // The deadline is already past, so the request fails as timed out and the hit count must not
  // change.
  const HttpOutcome late = patient.ending_by(std::chrono::steady_clock::now() - 1s).get(server.url("/slow"), 1024);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().cause, TransportCause::timed_out);
  EXPECT_EQ(server.hits("GET", "/slow"), sent) << "nothing is sent once the time is up";
}

TEST(HttpClient, BodiesOverTheLimitAreTooLargeAndTheLimitItselfIsAccepted) {
  struct Case {
    const char* name;
    std::size_t size;
    bool announce_length;
    bool too_large;
  };
  constexpr std::size_t limit = 200'000;
  // Each size is tried with a Content-Length the client can check up front, and chunked, where the
  // size is only known while the body streams.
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
    // The third argument bounds the response body, as get's second argument does.
    const HttpOutcome post = client.post_json(server.url("/archive"), "{}", limit);

    for (const HttpOutcome* outcome : {&get, &post}) {
      if (c.too_large) {
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().kind, HttpErrorKind::too_large);
      } else {
        ASSERT_TRUE(outcome->has_value()) << outcome->error().detail;
        // large_body serves only 'x' bytes, so the accepted body is limit bytes of 'x'.
        EXPECT_EQ(outcome->value().body, std::string(limit, 'x'));
      }
    }
  }
}

TEST(HttpClient, ErrorStatusesAreAnswersMadeOnceWithTheirHeadersAndNoBody) {
  HttpsServer server;
  server.on("POST", "/fail", HttpsServer::reply(500, R"({"error":"boom"})"));
  // The handler sets only a status and a header, with no content.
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
  // The limit is 10 and the 404 body is 10 000 bytes, yet no too_large comes, because the body of
  // an error status is not read.
  const HttpOutcome missing = client.get(server.url("/missing"), 10);
  // No route matches, so the server answers with its own 404, and it records the query apart from
  // the path.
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
  // Each path is hit exactly once: error statuses are not retried.
  EXPECT_EQ(server.hits("POST", "/fail"), 1u);
  EXPECT_EQ(server.hits("POST", "/busy"), 1u);
  EXPECT_EQ(server.hits("GET", "/missing"), 1u);
  EXPECT_EQ(server.hits("POST", "/nowhere"), 1u);
  EXPECT_EQ(server.requests().back().query, "x=1");
}

TEST(HttpClient, ABodyThatBreaksOffIsATransportFailureOfOneRequest) {
  HttpsServer server;
  // The second argument is the number of body bytes sent before the connection breaks. With 0 it
  // breaks right after the headers.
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
  // A connection closed before any answer must not be reported as body_cut. The detail is printed
  // if the cause is wrong.
  EXPECT_NE(outcome.error().cause, TransportCause::body_cut) << outcome.error().detail;
  EXPECT_EQ(server.hits("POST", "/drop"), 1u);
}

TEST(HttpClient, ACertificateFromAnUnknownAuthorityIsRefused) {
  HttpsServer server;
  HttpsServer other;
  server.on("POST", "/x", HttpsServer::reply(200, "{}"));
  // With no options, only the system authorities are trusted, and the test server's CA is not
  // among them.
  const auto system_only = HttpClient::create();
  ASSERT_TRUE(system_only.has_value());
  // This client trusts the other server's CA, not the one that signed this server's certificate.
  const HttpClient trusts_other = client_for(other);

  for (const HttpClient* client : {&*system_only, &trusts_other}) {
    const HttpOutcome outcome = client->post_json(server.url("/x"), R"({"clientToken":"secret"})");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::transport);
    EXPECT_EQ(outcome.error().cause, TransportCause::tls);
  }
  // The handshake fails before any request reaches a handler.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SslCertFileFromTheEnvironmentIsTrusted) {
  HttpsServer server;
  server.on("POST", "/x", HttpsServer::reply(200, "{}"));
  // The variable is unset right after create, and the request below still succeeds. This shows the
  // file is read at creation.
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
  // A missing CA file and an unparsable one both fail at create with kind setup, before any
  // request is made.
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
    // The handler echoes each request body, so every thread can check it got its own answer back.
    res.set_content(req.body, "application/json");
  });
  const HttpClient client = client_for(server);
  constexpr int threads = 8;
  constexpr int per_thread = 4;
  std::vector<int> answered(threads, 0);
  {
    // jthreads join when this block ends, so answered is complete before it is compared.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          const std::string body = "[" + std::to_string(t) + "," + std::to_string(i) + "]";
          const HttpOutcome outcome = client.post_json(server.url("/x"), body);
          // Each thread writes only its own slot, so no lock is needed.
          answered[static_cast<std::size_t>(t)] += outcome.has_value() && outcome->body == body ? 1 : 0;
        }
      });
    }
  }
  EXPECT_EQ(answered, std::vector<int>(threads, per_thread));
  EXPECT_EQ(server.hits("POST", "/x"), static_cast<std::size_t>(threads * per_thread));
}

// A fresh folder for the files of one download test, removed afterwards.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is made the same way as in the Files fixture: mkdtemp fills in the pattern.
    std::string pattern = (std::filesystem::temp_directory_path() / "halvenor-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  [[nodiscard]] std::filesystem::path file(const char* name) const { return folder_ / name; }
  // The names are sorted so the comparisons do not depend on directory order.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    std::ranges::sort(found);
    return found;
  }

  std::filesystem::path folder_;
};

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hashes the bytes with libsodium and hex-encodes the 32-byte digest into 64 characters plus a
// terminator.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return hex.data();
}

TEST_F(DownloadTest, TheBodyIsStreamedIntoTheFileWithItsLengthAndDigest) {
  // The size is also passed as the limit, so this body sits exactly at the limit.
  constexpr std::size_t size = 3 * 1024 * 1024 + 17;
  HttpsServer server;
  const HttpClient client = client_for(server);
  for (const bool announce_length : {true, false}) {
    SCOPED_TRACE(announce_length ? "announced" : "chunked");
    server.on("GET", "/archive.tar.gz", HttpsServer::large_body(size, announce_length));
    // An earlier file of the same name is replaced; the limit itself is accepted.
    std::ofstream(file("archive.tar.gz")) << "old";
    const DownloadOutcome outcome = client.download(server.url("/archive.tar.gz"), file("archive.tar.gz"), size);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body.path, file("archive.tar.gz"));
    EXPECT_EQ(outcome->body.size, size);
    EXPECT_EQ(outcome->body.sha256, sha256_hex(std::string(size, 'x')));
    EXPECT_EQ(read_file(file("archive.tar.gz")), std::string(size, 'x'));
    // No staging or partial file is left beside the archive.
    EXPECT_EQ(names(), std::vector<std::string>{"archive.tar.gz"});
  }

  // An empty body is a complete, empty file.
  server.on("GET", "/empty", HttpsServer::reply(200, "", "application/octet-stream"));
  const DownloadOutcome empty = client.download(server.url("/empty"), file("empty"), size);
  ASSERT_TRUE(empty.has_value()) << empty.error().detail;
  EXPECT_EQ(empty->body.size, 0u);
  EXPECT_EQ(empty->body.sha256, sha256_hex(""));
  EXPECT_TRUE(std::filesystem::is_regular_file(file("empty")));
}

TEST_F(DownloadTest, ABodyOverTheLimitIsTooLargeAndLeavesNoPartialFile) {
  constexpr std::size_t limit = 200'000;
  struct Case {
    const char* name;
    std::size_t size;
    bool announce_length;
  };
  HttpsServer server;
  const HttpClient client = client_for(server);
  // This existing file must come through every too_large download untouched.
  std::ofstream(file("archive")) << "kept";
  for (const Case& c : {Case{"announced, one over", limit + 1, true}, Case{"chunked, one over", limit + 1, false},
                        // Chunks under the limit reach the partial file before the limit is passed.
                        Case{"chunked, far over", 40 * limit, false}}) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/archive", HttpsServer::large_body(c.size, c.announce_length));
    const DownloadOutcome outcome = client.download(server.url("/archive"), file("archive"), limit);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::too_large);
    // The partial file is gone and the old archive is unchanged.
    EXPECT_EQ(names(), std::vector<std::string>{"archive"});
    EXPECT_EQ(read_file(file("archive")), "kept");
  }
}

TEST_F(DownloadTest, TheStatusIsCheckedBeforeTheLengthAndNothingIsWritten) {
  HttpsServer server;
  // Error answers announcing far more than the limit: still only their status and headers.
  server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(1'000'000, 'x'), "text/plain");
  });
  server.on("GET", "/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "120");
    res.set_content(std::string(1'000'000, 'x'), "text/plain");
  });
  const HttpClient client = client_for(server);

  // The 1 000 000-byte error bodies are far over the limit of 10, yet the result is still the
  // status. The empty body.path means no file was written.
  const DownloadOutcome missing = client.download(server.url("/missing"), file("archive"), 10);
  const DownloadOutcome busy = client.download(server.url("/busy"), file("archive"), 10);
  ASSERT_TRUE(missing.has_value()) << missing.error().detail;
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->body.path.empty());
  ASSERT_TRUE(busy.has_value()) << busy.error().detail;
  EXPECT_EQ(busy->status, 429);
  EXPECT_EQ(busy->header("retry-after"), "120");
  EXPECT_TRUE(names().empty());
}

TEST_F(DownloadTest, ABrokenBodyOrAnUnwritableFolderLeavesNoFile) {
  HttpsServer server;
  // Half of an announced 100 000-byte body is sent before the connection breaks.
  server.on("GET", "/cut", HttpsServer::cut_body(100'000, 50'000));
  server.on("GET", "/whole", HttpsServer::large_body(1000, true));
  const HttpClient client = client_for(server);

  const DownloadOutcome cut = client.download(server.url("/cut"), file("archive"), 1'000'000);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(cut.error().cause, TransportCause::body_cut);

  // The target's folder does not exist, so the failure is a file error, not a transport one.
  const DownloadOutcome nowhere = client.download(server.url("/whole"), folder_ / "missing" / "archive", 1'000'000);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind, HttpErrorKind::file);
  EXPECT_TRUE(names().empty());
}

TEST_F(DownloadTest, ALargeBodyNeverSitsInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks resident (its quarantine), so the peak says nothing here.
  GTEST_SKIP() << "resident memory is not meaningful under AddressSanitizer";
#endif
  // Runs in a process of its own (one per test), so the peak before the download is this test's.
  constexpr std::size_t size = 96 * 1024 * 1024;
  HttpsServer server;
  server.on("GET", "/archive", HttpsServer::large_body(size, false));
  // The limit only ends a hang: 96 MiB through TLS took over 20 s beside a full test run on a loaded machine.
  const HttpClient client = client_for(server, 300s);
  // ru_maxrss is the peak resident size so far, so the difference between the two readings is the
  // growth during the download.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const DownloadOutcome outcome = client.download(server.url("/archive"), file("archive"), size);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  // The whole 96 MiB reached the file.
  EXPECT_EQ(std::filesystem::file_size(file("archive")), size);
  // ru_maxrss is in KiB; a body kept in memory would add all 96 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024);
}

}  // namespace
}  // namespace halvenor::support
