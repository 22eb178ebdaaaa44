#pragma once

// A fake of the Zentrik service for tests, over real loopback HTTPS (see https_server.hpp). It serves
// every endpoint of the service API and plays the service's side of a browser authorization: it issues
// requests, checks the PKCE verifier against the challenge (with its own SHA-256, not the program's),
// lets a test approve, deny, expire or cancel a request as the user and the service would, and redeems
// an approval for a client identity. Each endpoint can be scripted to misbehave, and every request is
// recorded.
//
// The API origin is "https://127.0.0.1:PORT" and the console origin "https://localhost:PORT": one
// server under two names, so a test can tell which origin a request or a page used.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "testing/https_server.hpp"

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
  void script(Endpoint endpoint, Script script);
  // Answers every request of `endpoint` with exactly this status and body.
  void reply_with(Endpoint endpoint, int status, std::string body);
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

  // --- what happened
  [[nodiscard]] std::vector<Authorization> authorizations() const;
  [[nodiscard]] Authorization last_authorization() const;
  // The exact text of the last successful redeem reply.
  [[nodiscard]] std::string last_redemption_reply() const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  [[nodiscard]] std::size_t hits(Endpoint endpoint) const;

 private:
  void handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
  void serve_normally(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
  Authorization* find(std::string_view id);

  const support::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  std::map<Endpoint, Script> scripts_;
  std::map<Endpoint, std::pair<int, std::string>> fixed_replies_;
  std::chrono::seconds lifetime_{600};
  std::size_t held_ = 0;  // requests held so far
  std::size_t releases_ = 0;  // calls of release_held()
  bool stopping_ = false;
  std::vector<Authorization> authorizations_;
  std::string last_redemption_reply_;
  std::size_t clients_ = 0;
  // Last, so that it stops (and its handlers end) while the fields above still exist.
  HttpsServer server_;
};

}  // namespace halvenor::testing
