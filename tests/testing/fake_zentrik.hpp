#pragma once

// A fake of the Zentrik service for tests, over real loopback HTTPS (see https_server.hpp). It serves
// every endpoint of the service API and plays the service's side of a browser authorization: it issues
// requests, checks the PKCE verifier against the challenge (with its own SHA-256, not the program's),
// lets a test approve, deny, expire or cancel a request as the user and the service would, and redeems
// an approval for a client identity whose release trust holds a key pair made for the test. Each endpoint
// can be scripted to misbehave, for good or one reply at a time (a sequence such as [500, 200] is answered
// in order), the notification endpoint also per action (set, claim, report); GET routes serve downloads
// under any path. Every request is recorded (method, path, query, headers, body), and every client issued
// is tracked until a disconnection with its credentials ends it.
//
// The API origin is "https://127.0.0.1:PORT" and the console origin "https://localhost:PORT": one
// server under two names, so a test can tell which origin a request or a page used.

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/https_server.hpp"
#include "testing/runtime_feed_signing.hpp"

namespace halvenor::testing {

class FakeZentrik {
 public:
  enum class Endpoint {
    create,  // POST /v1/browser-authorizations
    status,  // POST /v1/browser-authorizations/{id}/status
    cancel,  // POST /v1/browser-authorizations/{id}/cancel
    redeem,  // POST /v1/browser-authorizations/redeem
    identity,  // POST /v1/client-session/identity
    desired,  // POST /v1/client-session/desired
    disconnect,  // POST /v1/client-session/disconnect
    command_waiting,  // POST /v1/client-session/command-waiting
    first_use,  // POST /api/desktop/first-use
    notifications,  // POST /api/desktop/notifications (set, claim, report)
  };

  enum class Script {
    normal,  // the service's own behaviour
    not_found,  // 404, empty body
    server_error,  // 500, empty body
    reset,  // a 200 whose body breaks off after a few bytes
    malformed,  // a 200 whose body is not JSON
    hold,  // waits until release_held(), then behaves normally
  };

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // One scripted answer: the service's behaviour `behaviour`, or, when `status` is set, exactly that status
  // and body (held first when `behaviour` is hold). `headers` are added to whatever is sent (a 429's
  // Retry-After, say).
  struct Reply {
    Script behaviour = Script::normal;
    std::optional<int> status{};
    std::string body{};
    Headers headers{};

    static Reply exactly(int status, std::string body = {}, Headers headers = {}) {
      return Reply{.status = status, .body = std::move(body), .headers = std::move(headers)};
    }
    static Reply as(Script behaviour, Headers headers = {}) {
      return Reply{.behaviour = behaviour, .headers = std::move(headers)};
    }
    // Exactly that status and body, once release_held() lets the request go.
    static Reply held(int status, std::string body) {
      return Reply{.behaviour = Script::hold, .status = status, .body = std::move(body)};
    }
  };

  // A download served on GET. The body is `bytes`, or the content of `file` read at each request, or
  // `filler_size` bytes of 'x' made while sending (large bodies that never sit in memory).
  struct Download {
    int status = 200;
    std::string bytes{};
    std::optional<std::filesystem::path> file{};
    std::optional<std::size_t> filler_size{};
    Headers headers{};
    std::string content_type = "application/octet-stream";
    // Sent without Content-Length, in chunks (an oversize body the client cannot see coming).
    bool chunked = false;
    // Announces `announced` bytes instead of the body's length (a declared oversize, or a short body).
    std::optional<std::size_t> announced{};
    // Sends this many bytes of the body, then closes the connection (the length stays announced).
    std::optional<std::size_t> cut_after{};
    // Sends this many bytes of the body, then sends nothing more until the server stops (0: headers only).
    std::optional<std::size_t> stall_after{};
    // Sends no answer at all until the server stops.
    bool stall = false;
    // Sends nothing until release_held() lets it go (counted among the held requests), then as set.
    bool held = false;
    // Sends the body `bytes` at a time with `pause` before each piece after the first: a slow link.
    struct Trickle {
      std::size_t bytes = 0;
      std::chrono::milliseconds pause{};
    };
    std::optional<Trickle> trickle{};
  };

  // How a request stands at the service; the texts of the status answer.
  enum class State { pending, approved, denied, expired, cancelled, redeemed };

  struct Authorization {
    std::string id;
    std::string request_body;  // as received
    std::string state;
    std::string code_challenge;
    std::string expires_at;
    std::string confirmation_code;
    State status = State::pending;
    std::optional<std::string> code{};  // issued on approval
    bool announce_callback = true;  // whether status answers carry the callback address
  };

  // Expiry times are `lifetime` after `clock`'s now at creation.
  explicit FakeZentrik(const support::Clock& clock);
  ~FakeZentrik();
  FakeZentrik(const FakeZentrik&) = delete;
  FakeZentrik& operator=(const FakeZentrik&) = delete;

  [[nodiscard]] std::string api_origin() const;
  [[nodiscard]] std::string console_origin() const;
  [[nodiscard]] const std::filesystem::path& ca_file() const { return server_.ca_file(); }
  [[nodiscard]] HttpsServer& server() { return server_; }

  // --- scripting
  // What each request of an endpoint gets once its queued replies (below) are used up. The last call of
  // script() or reply_with() wins.
  void script(Endpoint endpoint, Script script);
  // Answers every request of `endpoint` with exactly this status and body.
  void reply_with(Endpoint endpoint, int status, std::string body);
  void reply_with(Endpoint endpoint, Reply reply);
  // The next requests of `endpoint` get these replies, one each, in order; then the lasting behaviour
  // above applies again.
  void reply_in_turn(Endpoint endpoint, std::vector<Reply> replies);
  // The same for one action of the notification endpoint ("set", "claim", "report"), read from the
  // request body; these come before the endpoint's own scripting.
  void reply_to_action(std::string action, Reply reply);
  void reply_to_action_in_turn(std::string action, std::vector<Reply> replies);
  // Serves GET `path` (taken literally, any path) with `download`; a later call for the same path wins.
  void serve_download(std::string_view path, Download download);
  void set_lifetime(std::chrono::seconds lifetime);
  // Blocks until `count` requests in all have been held.
  void wait_for_held(std::size_t count);
  void release_held();

  // --- the user's and the service's side of a request
  void approve(std::string_view id, bool announce_callback = true);
  void deny(std::string_view id, bool announce_callback = true);
  void expire(std::string_view id);
  void cancel(std::string_view id);
  // The link the console sends the browser to once the user has decided.
  [[nodiscard]] std::string callback_link(std::string_view id) const;

  // --- the release key of the service's releaseTrust and of its runtime feed: an Ed25519 key pair
  // made for this fake
  // The redemption reply's "releaseTrust": {"keys": {key id: {"publicKey": base64}}}; replace it to test
  // other shapes (null included).
  [[nodiscard]] support::Json release_trust() const;
  void set_release_trust(support::Json release_trust);
  [[nodiscard]] const FeedSigningKey& release_key() const { return release_key_; }
  [[nodiscard]] const std::string& release_key_id() const { return release_key_.key_id(); }
  [[nodiscard]] const std::array<unsigned char, 32>& release_public_key() const {
    return release_key_.public_key_bytes();
  }
  // The public key as standard base64 (44 characters).
  [[nodiscard]] const std::string& release_public_key_base64() const { return release_key_.public_key(); }
  // "<key id>:<base64 public key>", the form HALVENOR_TEST_RELEASE_KEY takes.
  [[nodiscard]] std::string release_key_setting() const;
  // The detached Ed25519 signature of `payload` with the release key, as standard base64 (88 characters).
  [[nodiscard]] std::string sign_base64(std::string_view payload) const { return release_key_.sign(payload); }

  // --- the runtime feed (GET routes under download_origin())
  // The origin of downloads: the API origin, the one server.
  [[nodiscard]] std::string download_origin() const { return api_origin(); }
  // Serves `index` as the runtime index "/downloads/client-runtime/latest.json".
  void serve_runtime_index(const support::Json& index);
  // Serves a runtime: its manifest for `target` signed with the release key in the index, and
  // `archive` at the manifest's archive path. Returns the manifest.
  support::Json serve_runtime(std::string_view runtime_id, std::string archive,
                              std::string_view target = kTestRuntimeTarget);
  // The archive path of a manifest: "/downloads/client-runtime/{runtimeId}/{archive}".
  [[nodiscard]] static std::string runtime_archive_path(const support::Json& manifest);
  // The recorded GET requests of one path, in order of arrival.
  [[nodiscard]] std::vector<RecordedRequest> requests_for(std::string_view path) const;

  // A client the service issued and whether a disconnection carrying its id and token ended it.
  struct Client {
    std::string id;
    std::string token;
    bool revoked = false;
  };
  // A client issued other than through this fake's redemption (an earlier connection, another computer's).
  void issue_client(std::string id, std::string token);
  // Every client issued (redeemed or added), in order.
  [[nodiscard]] std::vector<Client> clients() const;

  // --- what happened
  [[nodiscard]] std::vector<Authorization> authorizations() const;
  [[nodiscard]] Authorization last_authorization() const;
  // The exact text of the last successful redeem reply.
  [[nodiscard]] std::string last_redemption_reply() const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  [[nodiscard]] std::size_t hits(Endpoint endpoint) const;
  // The recorded requests of one endpoint, in order of arrival.
  [[nodiscard]] std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  // The recorded requests to the notification endpoint whose body names this action.
  [[nodiscard]] std::vector<RecordedRequest> action_requests(std::string_view action) const;

 private:
  void handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
  // The reply due for this request, taking it from its queue when it comes from one. Under mutex_.
  Reply next_reply(Endpoint endpoint, const std::string& action);
  // Returns once the fake is being destroyed: a stall that the client's time-out has to cut.
  // Counts a held request and waits for the next release_held(); false when the server stops first.
  bool wait_for_release();
  bool wait_for_release(std::unique_lock<std::mutex>& held);
  void wait_until_stopping();
  // Waits `pause`; false when the fake is being destroyed meanwhile.
  bool pause_unless_stopping(std::chrono::milliseconds pause);
  void serve_normally(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
  Authorization* find(std::string_view id);

  const support::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  std::map<Endpoint, Reply> lasting_;
  std::map<Endpoint, std::deque<Reply>> queued_;
  std::map<std::string, Reply> lasting_by_action_;
  std::map<std::string, std::deque<Reply>> queued_by_action_;
  FeedSigningKey release_key_{"test-release-key-01"};
  support::Json release_trust_;
  std::chrono::seconds lifetime_{600};
  std::size_t held_ = 0;  // requests held so far
  std::size_t releases_ = 0;  // calls of release_held()
  bool stopping_ = false;
  std::vector<Authorization> authorizations_;
  std::string last_redemption_reply_;
  std::size_t clients_ = 0;
  std::vector<Client> issued_;
  // Last, so that it stops (and its handlers end) while the fields above still exist.
  HttpsServer server_;
};

}  // namespace halvenor::testing
