// The fake service answers every client-session and notification request in the form the program's
// readers expect, on the origin each belongs to.

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "connection/client_session_api.hpp"
#include "connection/service_api.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::connection {
namespace {

using testing::FakeZentrik;

// Each request type goes once through post_api, and the program's own readers parse the answers.
// The test then checks the fake's record of those requests and two scripted failures on the
// identity endpoint.
TEST(FakeZentrik, AnswersTheClientSessionAndNotificationRequests) {
  testing::ManualClock clock;
  FakeZentrik zentrik(clock);
  const support::HttpClient client = testing::test_http_client(zentrik);
  const ClientCredentials credentials{.client_id = "c1", .client_token = "t1"};
  // The body type is generic, so the credentials struct and the prebuilt request bodies both go
  // through the same OrderedJson conversion and post_api path.
  const auto post = [&](const std::string& origin, std::string_view path, const auto& body) {
    return post_api(client, service_url(origin, path), support::OrderedJson(body));
  };

  // For these posts only success is checked; the answer bodies of identity, disconnect and desired
  // are not read.
  EXPECT_TRUE(post(zentrik.api_origin(), kIdentityPath, credentials));
  EXPECT_TRUE(post(zentrik.api_origin(), kDisconnectPath, credentials));
  EXPECT_TRUE(post(zentrik.api_origin(), kDesiredPath,
                   desired_request_body({credentials, "PC", "host", {"codex"}, "manual"})));
  // The command-waiting answer must be accepted by the same reader the program uses, so the fake's
  // reply shape is tied to that reader.
  EXPECT_TRUE(read_command_waiting_answer(*post(zentrik.api_origin(), kCommandWaitingPath, credentials)));
  // First-use and notifications belong to the console origin, not the api origin. Posting them
  // there checks that the fake routes each path on its own origin.
  EXPECT_TRUE(read_first_use_answer(*post(zentrik.console_origin(), kFirstUsePath, credentials)));
  EXPECT_TRUE(read_set_response(*post(zentrik.console_origin(), kNotificationsPath, notification_set_body(credentials))));
  EXPECT_TRUE(
      read_claim_response(*post(zentrik.console_origin(), kNotificationsPath, notification_claim_body(credentials))));
  EXPECT_TRUE(post(zentrik.console_origin(), kNotificationsPath,
                   notification_report_body(credentials, false, "d1", "blocked")));

  // Requests are recorded in arrival order across both origins: index 0 is the identity post and
  // index 5 is the notification set, the first console-origin post.
  const auto requests = zentrik.requests();
  ASSERT_EQ(requests.size(), 8u);
  // The credentials serialise to compact JSON with camelCase keys, in the struct's member order.
  EXPECT_EQ(requests[0].body, R"({"clientId":"c1","clientToken":"t1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The console-origin request carries localhost and the fake's single server port, so both
  // origins are served by one server.
  EXPECT_EQ(requests[5].header("Host"), "localhost:" + std::to_string(zentrik.server().port()));
  // Set, claim and report all share the notifications path, so that endpoint is hit three times.
  EXPECT_EQ(zentrik.hits(FakeZentrik::Endpoint::notifications), 3u);

  // A script is a lasting behaviour for the endpoint. A server error surfaces from post_api as a
  // status failure carrying 500 and no retry_after.
  zentrik.script(FakeZentrik::Endpoint::identity, FakeZentrik::Script::server_error);
  EXPECT_EQ(post(zentrik.api_origin(), kIdentityPath, credentials).error(),
            (ApiError{.failure = ApiFailure::status, .status = 500}));
  // A reset connection gives the client no answer to read, so post_api reports it as unreadable
  // rather than as a status.
  zentrik.script(FakeZentrik::Endpoint::identity, FakeZentrik::Script::reset);
  EXPECT_EQ(post(zentrik.api_origin(), kIdentityPath, credentials).error().failure, ApiFailure::unreadable);
}

using Reply = FakeZentrik::Reply;
using namespace std::chrono_literals;

// Shared setup for the tests below. Members initialise in declaration order, so the clock exists
// before the fake and the fake exists before the client built from it.
struct Scripted {
  testing::ManualClock clock;
  FakeZentrik zentrik{clock};
  support::HttpClient client = testing::test_http_client(zentrik);
  ClientCredentials credentials{.client_id = "c1", .client_token = "t1"};

  // Unlike post_api, this returns the raw HttpOutcome, so statuses outside 200..299 and their
  // headers arrive as answers rather than as errors.
  support::HttpOutcome post(std::string_view path, const support::OrderedJson& body) {
    return client.post_json(service_url(zentrik.api_origin(), path), support::write_json(body));
  }
  // Notification bodies are posted to the console origin's notifications path; the action inside
  // the body picks the fake's scripted reply.
  support::HttpOutcome notify(const support::Json& body) {
    return client.post_json(service_url(zentrik.console_origin(), kNotificationsPath), support::write_json(body));
  }
};

// Three queued replies are served first, then the lasting not_found returns. The calls trace as
// 500, then 429 with Retry-After, then a normal 200 with an extra X-Trace header, then 404.
TEST(FakeZentrik, QueuedRepliesAnswerInOrderWithTheirHeadersThenTheLastingBehaviourReturns) {
  Scripted s;
  s.zentrik.script(FakeZentrik::Endpoint::command_waiting, FakeZentrik::Script::not_found);
  s.zentrik.reply_in_turn(FakeZentrik::Endpoint::command_waiting,
                          {Reply::exactly(500), Reply::exactly(429, "", {{"Retry-After", "120"}}),
                           Reply::as(FakeZentrik::Script::normal, {{"X-Trace", "t"}})});

  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    const auto answer = s.post(kCommandWaitingPath, support::OrderedJson(s.credentials));
    // The outcome holds a value even for 500 and 429, because HttpOutcome counts any received
    // answer as a success.
    ASSERT_TRUE(answer) << answer.error().detail;
    statuses.push_back(answer->status);
    if (i == 1) {
      // The lookup is lower case although the header was set as "Retry-After", so header lookup
      // ignores case.
      EXPECT_EQ(answer->header("retry-after"), "120");
    }
    if (i == 2) {
      EXPECT_EQ(answer->header("X-Trace"), "t");
      // A reply made with Reply::as behaves like the named script, so its body is the normal
      // answer plus the extra header.
      EXPECT_TRUE(read_command_waiting_answer(answer->body));
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 429, 200, 404}));
  // Scripted and queued replies are still recorded as requests, so all four posts count.
  EXPECT_EQ(s.zentrik.requests(FakeZentrik::Endpoint::command_waiting).size(), 4u);
}

// Claim gets a lasting 401, and report gets one queued 500 before falling back to the normal 204.
// Set has no script, so its normal answer is served.
TEST(FakeZentrik, TheNotificationEndpointIsScriptedPerAction) {
  Scripted s;
  s.zentrik.reply_to_action("claim", Reply::exactly(401));
  s.zentrik.reply_to_action_in_turn("report", {Reply::exactly(500)});

  EXPECT_EQ(s.notify(notification_claim_body(s.credentials))->status, 401);
  // The first report uses up its single queued reply; the next report gets the default 204.
  EXPECT_EQ(s.notify(notification_report_body(s.credentials, true, "d1", ""))->status, 500);
  EXPECT_EQ(s.notify(notification_report_body(s.credentials, true, "d2", ""))->status, 204);
  const auto set = s.notify(notification_set_body(s.credentials));
  EXPECT_TRUE(read_set_response(set->body));
  // reply_to_action lasts across calls, unlike the queue, so the second claim is refused again.
  EXPECT_EQ(s.notify(notification_claim_body(s.credentials))->status, 401);

  EXPECT_EQ(s.zentrik.action_requests("claim").size(), 2u);
  ASSERT_EQ(s.zentrik.action_requests("report").size(), 2u);
  // Per-action records keep arrival order, so index 1 is the report for delivery d2.
  EXPECT_NE(s.zentrik.action_requests("report")[1].body.find("\"deliveryId\":\"d2\""), std::string::npos);
}

TEST(FakeZentrik, TheRedemptionReplyTrustsAKeyMadeForTheTest) {
  Scripted s;
  // The trust document maps the key id to an object holding the base64 public key. That key must
  // match the fake's own accessor.
  const support::Json trust = s.zentrik.release_trust();
  const std::string public_key = trust["keys"][s.zentrik.release_key_id()]["publicKey"].get<std::string>();
  // 44 characters is the padded standard base64 of a 32-byte libsodium signing public key.
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ(public_key, s.zentrik.release_public_key_base64());
  EXPECT_EQ(s.zentrik.release_key_id().size(), 19u);
  // The setting string joins the key id and the base64 key with a colon.
  EXPECT_EQ(s.zentrik.release_key_setting(), s.zentrik.release_key_id() + ":" + public_key);

  const std::string payload = "signed bytes";
  const std::string signature = s.zentrik.sign_base64(payload);
  // 88 characters is the padded base64 of a 64-byte detached signature (crypto_sign_BYTES).
  ASSERT_EQ(signature.size(), 88u);
  unsigned char raw[crypto_sign_BYTES];
  std::size_t length = 0;
  // Decoding uses the original variant, with '+', '/' and padding. It returns 0 only if the text
  // decodes and fits the signature buffer.
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, signature.data(), signature.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL), 0);
  // The signature must verify against the raw key bytes over exactly the payload bytes, so
  // sign_base64 makes a detached signature of the unchanged input.
  EXPECT_EQ(crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                        s.zentrik.release_public_key().data()), 0);
  // Two fakes never share a key.
  testing::ManualClock clock;
  // A temporary fake built on its own clock draws its own key pair.
  EXPECT_NE(FakeZentrik(clock).release_public_key_base64(), public_key);
}

TEST(FakeZentrik, DownloadsServeBytesFilesAndMisbehaviourOnAnyPath) {
  Scripted s;
  // The process id in the folder name keeps concurrent test runs from sharing the file.
  const auto folder = std::filesystem::temp_directory_path() / ("halvenor-download-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is served. The explicit length of 10 keeps the bytes exact.
  std::ofstream(folder / "archive.tar.gz", std::ios::binary) << std::string("\x1f\x8b archive", 10);
  using Download = FakeZentrik::Download;
  s.zentrik.serve_download("/downloads/client-runtime/latest.json",
                           Download{.bytes = "{\"platforms\":{}}", .headers = {{"ETag", "\"v1\""}}});
  // The 404 for "aab" below shows that served paths match literally; a pattern reading of "a+"
  // would also match "aa".
  s.zentrik.serve_download("/downloads/client-runtime/r1/a+b.tar.gz", Download{.file = folder / "archive.tar.gz"});
  s.zentrik.serve_download("/missing", Download{.status = 404, .bytes = "gone"});
  // The body stops after 100 of its 1000 bytes, which the client reports as a cut body, not a
  // short success.
  s.zentrik.serve_download("/cut", Download{.bytes = std::string(1000, 'a'), .cut_after = 100});
  // 2 MiB of filler against a 1 MiB limit. The declared and the chunked variants must both be
  // refused as too large.
  s.zentrik.serve_download("/declared", Download{.filler_size = 2 * 1024 * 1024});
  s.zentrik.serve_download("/chunked", Download{.filler_size = 2 * 1024 * 1024, .chunked = true});
  // Exactly 1 MiB chunked equals the limit and is accepted, so the limit is inclusive.
  s.zentrik.serve_download("/exact", Download{.filler_size = 1024 * 1024, .chunked = true});
  const auto url = [&](std::string_view path) { return s.zentrik.api_origin() + std::string(path); };
  constexpr std::size_t limit = 1024 * 1024;

  const auto index = s.client.get(url("/downloads/client-runtime/latest.json"), limit);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "{\"platforms\":{}}");
  EXPECT_EQ(index->header("etag"), "\"v1\"");
  EXPECT_EQ(s.client.get(url("/downloads/client-runtime/r1/a+b.tar.gz"), limit)->body,
            std::string("\x1f\x8b archive", 10));
  EXPECT_EQ(s.client.get(url("/downloads/client-runtime/r1/aab.tar.gz"), limit)->status, 404);
  EXPECT_EQ(s.client.get(url("/missing"), limit)->status, 404);
  EXPECT_EQ(s.client.get(url("/cut"), limit).error().cause, support::TransportCause::body_cut);
  EXPECT_EQ(s.client.get(url("/declared"), limit).error().kind, support::HttpErrorKind::too_large);
  EXPECT_EQ(s.client.get(url("/chunked"), limit).error().kind, support::HttpErrorKind::too_large);
  EXPECT_EQ(s.client.get(url("/exact"), limit)->body.size(), limit);
  // One hit shows the client does not retry after a cut body.
  EXPECT_EQ(s.zentrik.server().hits("GET", "/cut"), 1u);
  std::filesystem::remove_all(folder);
}

// The client here is built by hand with a one-second total timeout. The test shows that a stall
// before any body, and a stall after 10 body bytes, both end as timed_out.
TEST(FakeZentrik, AStalledDownloadIsCutByTheClientsTimeOut) {
  testing::ManualClock clock;
  FakeZentrik zentrik(clock);
  zentrik.serve_download("/stall", FakeZentrik::Download{.stall = true});
  zentrik.serve_download("/stall-mid-body", FakeZentrik::Download{.bytes = std::string(1000, 'a'), .stall_after = 10});
  support::HttpClientOptions options;
  options.extra_ca_file = zentrik.ca_file();
  options.total_timeout = 1s;
  const auto client = support::HttpClient::create(options);
  ASSERT_TRUE(client);

  for (const std::string_view path : {"/stall", "/stall-mid-body"}) {
    // 1 << 20 is a 1 MiB body limit, well above both bodies, so only the timeout can end these
    // requests.
    const auto outcome = client->get(zentrik.api_origin() + std::string(path), 1 << 20);
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(outcome.error().cause, support::TransportCause::timed_out) << path;
  }
}

}  // namespace
}  // namespace halvenor::connection
