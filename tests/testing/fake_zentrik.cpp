/*
 * A fake of the Zentrik service for tests, served over loopback HTTPS. The constructor registers
 * one POST handler for each route in kRoutes, and every one of them goes through handle. handle
 * picks the reply a test scripted, may hold the request until release_held, and then sends a fixed
 * status and body, a canned failure, or the behaviour of serve_normally. serve_normally runs the
 * browser authorization flow (create, status, cancel, redeem) with S256 verifier checks, and
 * issues clients on redemption. Scripts, authorizations, issued clients and the hold counters are
 * shared between server threads and the test, so every access takes mutex_; held_changed_ wakes
 * waiters on a release or on destruction. serve_download adds GET routes whose bodies can be cut,
 * stalled, trickled, held or sized differently from what they announce.
 */
#include "testing/fake_zentrik.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvenor::testing {

namespace {

using Endpoint = FakeZentrik::Endpoint;
using State = FakeZentrik::State;

// Size of each piece a download writes per provider call when no trickle is set.
constexpr std::size_t kDownloadChunk = 64 * 1024;

// Sixty-four characters, so each one carries exactly six bits; used both for random tokens and for
// the unpadded encoding in s256.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The regex pattern of the status and cancel routes has one capture group, which serve_normally
// reads back as req.matches[1] to get the authorization id.
struct Route {
  Endpoint endpoint;
  const char* pattern;
};

// requests(endpoint) re-matches recorded paths against these same patterns with std::regex_match,
// so editing a pattern changes both routing and counting; each endpoint appears once.
constexpr std::array<Route, 10> kRoutes = {{
    {Endpoint::create, "/v1/browser-authorizations"},
    {Endpoint::status, "/v1/browser-authorizations/([^/]+)/status"},
    {Endpoint::cancel, "/v1/browser-authorizations/([^/]+)/cancel"},
    {Endpoint::redeem, "/v1/browser-authorizations/redeem"},
    {Endpoint::identity, "/v1/client-session/identity"},
    {Endpoint::desired, "/v1/client-session/desired"},
    {Endpoint::disconnect, "/v1/client-session/disconnect"},
    {Endpoint::command_waiting, "/v1/client-session/command-waiting"},
    {Endpoint::first_use, "/api/desktop/first-use"},
    {Endpoint::notifications, "/api/desktop/notifications"},
}};

// The generator is thread_local and seeded once per thread, so concurrent handlers never share its
// state; 43 characters at six bits each give 258 random bits.
std::string random_token() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTokenAlphabet.size() - 1);
  std::string token(43, 'A');
  for (char& c : token) c = kTokenAlphabet[pick(generator)];
  return token;
}

// base64url without padding of SHA-256(text): the S256 challenge, computed independently of the program.
std::string s256(std::string_view text) {
  // Bits are buffered and drained six at a time; the 32-byte digest gives 256 bits, which is 42
  // full characters plus 4 bits left over, so the result is 43 characters long. The buffer only
  // ever holds up to 13 meaningful bits, and the mask drops whatever shifted out at the top.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char byte : digest) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kTokenAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  // The leftover bits are moved up and filled with zeros to make a last character; no '=' padding
  // follows.
  if (bits > 0) out.push_back(kTokenAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

// Returns an empty view for a value outside the enum, which the status reply would send as an
// empty string.
std::string_view state_text(State state) {
  switch (state) {
    case State::pending: return "pending";
    case State::approved: return "approved";
    case State::denied: return "denied";
    case State::expired: return "expired";
    case State::cancelled: return "cancelled";
    case State::redeemed: return "redeemed";
  }
  return {};
}

std::string format_time(std::chrono::system_clock::time_point time) { return support::format_utc(time); }

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_empty(httplib::Response& res, int status) { res.status = status; }

// The body as JSON, or nullptr.
nlohmann::json body_of(const httplib::Request& req) {
  // An unparsable body yields a value that is not an object, so string_member then returns an
  // empty string for every key.
  return nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
}

// Returns empty for a non-object body, a missing key or a non-string value, so callers cannot tell
// an absent member from an empty one; the create check relies on this.
std::string string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// ECMAScript regex of a literal path.
std::string literal_pattern(std::string_view path) {
  // Each regex metacharacter is escaped, so "/latest.json" becomes "/latest\.json" and the dot
  // matches only a dot when httplib treats the path as a pattern.
  std::string pattern;
  for (const char c : path) {
    if (std::string_view{"\\^$.|?*+()[]{}"}.find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

void add_headers(httplib::Response& res, const FakeZentrik::Headers& headers) {
  for (const auto& [name, value] : headers) res.set_header(name, value);
}

}  // namespace

// Each handler captures this and its endpoint by value. The handlers run on server threads, so
// everything they touch is guarded by mutex_. release_trust_ starts with a single key, listed
// under the release key's id.
FakeZentrik::FakeZentrik(const support::Clock& clock) : clock_(clock) {
  if (sodium_init() < 0) std::abort();  // no test can go on without its keys
  release_trust_ = {{"keys", {{release_key_.key_id(), {{"publicKey", release_public_key_base64()}}}}}};
  for (const auto& route : kRoutes) {
    server_.on("POST", route.pattern, [this, endpoint = route.endpoint](const httplib::Request& req,
                                                                       httplib::Response& res) {
      handle(endpoint, req, res);
    });
  }
}

// Setting stopping_ wakes every held request (it answers 503), every stalled download and every
// trickle pause, so none of them stays blocked on this object.
FakeZentrik::~FakeZentrik() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  held_changed_.notify_all();
}

std::string FakeZentrik::api_origin() const { return server_.origin(); }

// Same port as the API, but named as localhost rather than through the server's own origin.
std::string FakeZentrik::console_origin() const { return "https://localhost:" + std::to_string(server_.port()); }

void FakeZentrik::script(Endpoint endpoint, Script script) { reply_with(endpoint, Reply::as(script)); }

void FakeZentrik::reply_with(Endpoint endpoint, int status, std::string body) {
  reply_with(endpoint, Reply::exactly(status, std::move(body)));
}

// A lasting reply applies to every later request until it is replaced; queued replies for the same
// endpoint are used first (see next_reply).
void FakeZentrik::reply_with(Endpoint endpoint, Reply reply) {
  std::lock_guard held(mutex_);
  lasting_[endpoint] = std::move(reply);
}

// Appended replies are each used once, in order, ahead of the endpoint's lasting reply.
void FakeZentrik::reply_in_turn(Endpoint endpoint, std::vector<Reply> replies) {
  std::lock_guard held(mutex_);
  auto& queue = queued_[endpoint];
  queue.insert(queue.end(), std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

// Keyed by the "action" member of a notifications body and checked before any endpoint-wide reply.
void FakeZentrik::reply_to_action(std::string action, Reply reply) {
  std::lock_guard held(mutex_);
  lasting_by_action_[std::move(action)] = std::move(reply);
}

void FakeZentrik::reply_to_action_in_turn(std::string action, std::vector<Reply> replies) {
  std::lock_guard held(mutex_);
  auto& queue = queued_by_action_[std::move(action)];
  queue.insert(queue.end(), std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

// The body is rebuilt on each request, so a file changed between requests is served fresh. A
// filler_size replaces the content with that many 'x' bytes.
void FakeZentrik::serve_download(std::string_view path, Download download) {
  server_.on("GET", literal_pattern(path), [this, download = std::move(download)](const httplib::Request&,
                                                                                  httplib::Response& res) {
    std::string body = download.bytes;
    if (download.file) {
      std::ifstream in(*download.file, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t size = download.filler_size.value_or(body.size());
    // By value: the content provider runs after this handler returned, and a later serve_download for
    // the same path may replace the handler meanwhile.
    const auto byte_range = [filler = download.filler_size, body = std::move(body)](std::size_t offset,
                                                                                    std::size_t length) {
      // With filler 100, offset 64 and length 65536, this returns 36 'x' bytes.
      if (!filler) return body.substr(offset, length);
      return std::string(std::min(length, *filler - offset), 'x');
    };
    // A held download counts toward wait_for_held and then waits for release_held; it answers 503
    // if the fake is stopping first.
    if (download.held && !wait_for_release()) {
      res.status = 503;
      return;
    }
    res.status = download.status;
    add_headers(res, download.headers);
    // Headers are set, but the handler returns only once the fake is stopping.
    if (download.stall) {
      wait_until_stopping();
      return;
    }
    // Where sending ends early: the cut closes the connection, the stall waits for the server's end.
    const std::size_t sent = std::min({size, download.cut_after.value_or(size), download.stall_after.value_or(size)});
    // httplib calls this repeatedly with the offset of the bytes already written.
    const auto provide = [this, size, sent, stall = download.stall_after.has_value(), chunked = download.chunked,
                          trickle = download.trickle, byte_range](std::size_t offset, httplib::DataSink& sink) {
      if (offset < sent) {
        // Trickled sends pause before every piece except the first; a pause ended by stopping
        // returns false, which aborts the body.
        if (trickle && offset > 0 && !pause_unless_stopping(trickle->pause)) return false;
        // A trickle of zero bytes is raised to 1, so each call still moves the offset forward.
        const std::size_t piece = trickle ? std::max<std::size_t>(trickle->bytes, 1) : kDownloadChunk;
        const std::string part = byte_range(offset, std::min(piece, sent - offset));
        return sink.write(part.data(), part.size());
      }
      if (stall) {
        wait_until_stopping();
        return false;
      }
      // Only a chunked body that reached its full size ends properly with done.
      if (chunked && offset >= size) {
        sink.done();
        return true;
      }
      return false;  // a cut, or a body shorter than announced: closes the connection mid-body
    };
    // Chunked bodies carry no length. Otherwise the announced length may differ from what is sent:
    // announcing 2000 while sending 1000 leaves the client short.
    if (download.chunked) {
      res.set_chunked_content_provider(download.content_type,
                                       [provide](std::size_t offset, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                       });
    } else {
      res.set_content_provider(download.announced.value_or(size), download.content_type,
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    }
  });
}

// Only authorizations created after the call get the new expiry.
void FakeZentrik::set_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard held(mutex_);
  lifetime_ = lifetime;
}

// held_ is never decremented, so count is cumulative: waiting for 2 after one earlier hold returns
// once one more request is held.
void FakeZentrik::wait_for_held(std::size_t count) {
  std::unique_lock held(mutex_);
  held_changed_.wait(held, [&] { return held_ >= count; });
}

// Bumping releases_ frees every request waiting now. Lasting hold replies become normal, so later
// requests are not held; queued hold replies still hold.
void FakeZentrik::release_held() {
  {
    std::lock_guard held(mutex_);
    ++releases_;
    for (auto& [endpoint, reply] : lasting_) {
      if (reply.behaviour == Script::hold) reply.behaviour = Script::normal;
    }
    for (auto& [action, reply] : lasting_by_action_) {
      if (reply.behaviour == Script::hold) reply.behaviour = Script::normal;
    }
  }
  held_changed_.notify_all();
}

bool FakeZentrik::wait_for_release() {
  std::unique_lock held(mutex_);
  return wait_for_release(held);
}

// The caller holds mutex_. A request compares against the releases_ value it saw on arrival, so
// one arriving after a release waits for the next one. Returns false if woken by stopping.
bool FakeZentrik::wait_for_release(std::unique_lock<std::mutex>& held) {
  ++held_;
  const std::size_t releases = releases_;
  held_changed_.notify_all();
  held_changed_.wait(held, [&] { return stopping_ || releases_ != releases; });
  return !stopping_;
}

void FakeZentrik::wait_until_stopping() {
  std::unique_lock held(mutex_);
  held_changed_.wait(held, [&] { return stopping_; });
}

// Returns true after the full pause, and false as soon as stopping is set.
bool FakeZentrik::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock held(mutex_);
  return !held_changed_.wait_for(held, pause, [&] { return stopping_; });
}

// Each approval issues a fresh code; an unknown id is ignored. announce_callback decides whether
// status replies carry callbackUri.
void FakeZentrik::approve(std::string_view id, bool announce_callback) {
  std::lock_guard held(mutex_);
  Authorization* authorization = find(id);
  if (authorization == nullptr) return;
  authorization->status = State::approved;
  authorization->code = random_token();
  authorization->announce_callback = announce_callback;
}

void FakeZentrik::deny(std::string_view id, bool announce_callback) {
  std::lock_guard held(mutex_);
  Authorization* authorization = find(id);
  if (authorization == nullptr) return;
  authorization->status = State::denied;
  authorization->announce_callback = announce_callback;
}

void FakeZentrik::expire(std::string_view id) {
  std::lock_guard held(mutex_);
  if (Authorization* authorization = find(id)) authorization->status = State::expired;
}

void FakeZentrik::cancel(std::string_view id) {
  std::lock_guard held(mutex_);
  if (Authorization* authorization = find(id)) authorization->status = State::cancelled;
}

// A denial takes precedence. Otherwise a link exists only once a code was issued, so an
// authorization that was approved and then expired or cancelled still yields a code link.
std::string FakeZentrik::callback_link(std::string_view id) const {
  std::lock_guard held(mutex_);
  const auto found = std::ranges::find(authorizations_, id, &Authorization::id);
  if (found == authorizations_.end()) return {};
  if (found->status == State::denied) return "zentrik://auth/callback?state=" + found->state + "&error=access_denied";
  if (!found->code) return {};
  return "zentrik://auth/callback?code=" + *found->code + "&state=" + found->state;
}

std::vector<FakeZentrik::Authorization> FakeZentrik::authorizations() const {
  std::lock_guard held(mutex_);
  return authorizations_;
}

// Returns a default-constructed Authorization when none was created.
FakeZentrik::Authorization FakeZentrik::last_authorization() const {
  std::lock_guard held(mutex_);
  return authorizations_.empty() ? Authorization{} : authorizations_.back();
}

support::Json FakeZentrik::release_trust() const {
  std::lock_guard held(mutex_);
  return release_trust_;
}

void FakeZentrik::set_release_trust(support::Json release_trust) {
  std::lock_guard held(mutex_);
  release_trust_ = std::move(release_trust);
}

// Formatted as the key id, a colon, then the public key.
std::string FakeZentrik::release_key_setting() const {
  return release_key_.key_id() + ":" + release_key_.public_key();
}

void FakeZentrik::serve_runtime_index(const support::Json& index) {
  serve_download("/downloads/client-runtime/latest.json", Download{.bytes = support::write_json(index)});
}

// Serves the index built from the manifest, then the archive at the path derived from it, and
// returns the manifest for assertions.
support::Json FakeZentrik::serve_runtime(std::string_view runtime_id, std::string archive, std::string_view target) {
  support::Json manifest = runtime_manifest_for(target, runtime_id, archive);
  serve_runtime_index(release_key_.index(manifest, target));
  serve_download(runtime_archive_path(manifest), Download{.bytes = std::move(archive)});
  return manifest;
}

// Example: runtimeId "r1" and archive "a.tar" give "/downloads/client-runtime/r1/a.tar".
std::string FakeZentrik::runtime_archive_path(const support::Json& manifest) {
  return "/downloads/client-runtime/" + manifest.at("runtimeId").get<std::string>() + "/" +
         manifest.at("archive").get<std::string>();
}

// Only GET requests with exactly this path match; a query string or other method does not.
std::vector<RecordedRequest> FakeZentrik::requests_for(std::string_view path) const {
  std::vector<RecordedRequest> found;
  for (auto& request : server_.requests()) {
    if (request.method == "GET" && request.path == path) found.push_back(std::move(request));
  }
  return found;
}

// Adds a client without numbering it, so a disconnect with its id and token can mark it revoked.
void FakeZentrik::issue_client(std::string id, std::string token) {
  std::lock_guard held(mutex_);
  issued_.push_back({.id = std::move(id), .token = std::move(token)});
}

std::vector<FakeZentrik::Client> FakeZentrik::clients() const {
  std::lock_guard held(mutex_);
  return issued_;
}

std::string FakeZentrik::last_redemption_reply() const {
  std::lock_guard held(mutex_);
  return last_redemption_reply_;
}

std::size_t FakeZentrik::hits(Endpoint endpoint) const { return requests(endpoint).size(); }

// Recorded POSTs are matched against the route's pattern, so status hits for every authorization
// id count together.
std::vector<RecordedRequest> FakeZentrik::requests(Endpoint endpoint) const {
  const auto route = std::ranges::find(kRoutes, endpoint, &Route::endpoint);
  const std::regex pattern(route->pattern);
  std::vector<RecordedRequest> found = server_.requests();
  std::erase_if(found, [&](const RecordedRequest& request) {
    return request.method != "POST" || !std::regex_match(request.path, pattern);
  });
  return found;
}

// Requests whose body fails to parse have no action and never match a non-empty action.
std::vector<RecordedRequest> FakeZentrik::action_requests(std::string_view action) const {
  std::vector<RecordedRequest> found = requests(Endpoint::notifications);
  std::erase_if(found, [&](const RecordedRequest& request) {
    return string_member(nlohmann::json::parse(request.body, nullptr, false), "action") != action;
  });
  return found;
}

// The pointer is valid only until authorizations_ grows; callers use it under mutex_ before any
// push_back.
FakeZentrik::Authorization* FakeZentrik::find(std::string_view id) {
  const auto found = std::ranges::find(authorizations_, id, &Authorization::id);
  return found == authorizations_.end() ? nullptr : &*found;
}

// The caller holds mutex_. Order of precedence: action queue, action lasting reply, endpoint
// queue, endpoint lasting reply, then a default Reply. Example: an endpoint-wide server_error plus
// one queued "claim" reply gives the first claim the queued reply and the second claim the 500.
FakeZentrik::Reply FakeZentrik::next_reply(Endpoint endpoint, const std::string& action) {
  const auto take = [](std::deque<Reply>& queue) {
    Reply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  };
  if (!action.empty()) {
    if (auto queue = queued_by_action_.find(action); queue != queued_by_action_.end() && !queue->second.empty()) {
      return take(queue->second);
    }
    if (const auto lasting = lasting_by_action_.find(action); lasting != lasting_by_action_.end()) {
      return lasting->second;
    }
  }
  if (auto queue = queued_.find(endpoint); queue != queued_.end() && !queue->second.empty()) return take(queue->second);
  if (const auto lasting = lasting_.find(endpoint); lasting != lasting_.end()) return lasting->second;
  return {};
}

// The action is only read for notifications; the lock is dropped before replying so other handlers
// can proceed while this one sends.
void FakeZentrik::handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res) {
  const std::string action = endpoint == Endpoint::notifications ? string_member(body_of(req), "action") : "";
  Reply reply;
  {
    std::unique_lock held(mutex_);
    reply = next_reply(endpoint, action);
    if (reply.behaviour == Script::hold) {
      if (!wait_for_release(held)) return reply_empty(res, 503);
      reply.behaviour = Script::normal;
    }
  }
  add_headers(res, reply.headers);
  // An explicit status wins over any behaviour, and its body is sent as given.
  if (reply.status) {
    res.status = *reply.status;
    res.set_content(reply.body, "application/json");
    return;
  }
  switch (reply.behaviour) {
    case Script::not_found: return reply_empty(res, 404);
    case Script::server_error: return reply_empty(res, 500);
    // Reset and malformed replies reuse the server's canned handlers.
    case Script::reset: return HttpsServer::cut_body(100, 10)(req, res);
    case Script::malformed: return HttpsServer::reply(200, "{\"request\":")(req, res);
    case Script::normal:
    case Script::hold: return serve_normally(endpoint, req, res);
  }
}

// The body is parsed before taking the lock; serve_normally holds mutex_ for the whole reply.
void FakeZentrik::serve_normally(Endpoint endpoint, const httplib::Request& req, httplib::Response& res) {
  const nlohmann::json body = body_of(req);
  std::lock_guard held(mutex_);
  switch (endpoint) {
    case Endpoint::create: {
      // Built before validation but stored only after a successful reply; the id is random each
      // time.
      Authorization authorization{.id = random_token(),
                                  .request_body = req.body,
                                  .state = string_member(body, "state"),
                                  .code_challenge = string_member(body, "codeChallenge"),
                                  .expires_at = format_time(clock_.now() + lifetime_),
                                  .confirmation_code = "482913"};
      // A missing state or challenge, or any method other than S256, gets 400 and stores nothing.
      if (authorization.state.empty() || authorization.code_challenge.empty() ||
          string_member(body, "codeChallengeMethod") != "S256") {
        return reply_empty(res, 400);
      }
      reply_json(res, 200,
                 {{"request",
                   {{"id", authorization.id},
                    {"expiresAt", authorization.expires_at},
                    {"confirmationCode", authorization.confirmation_code},
                    {"verificationUri", "https://console.example/connect"}}}});
      authorizations_.push_back(std::move(authorization));
      return;
    }
    case Endpoint::status:
    case Endpoint::cancel: {
      Authorization* authorization = find(req.matches[1].str());
      if (authorization == nullptr) return reply_empty(res, 404);
      // Status and cancel require a verifier that hashes to the stored challenge; an unknown id
      // gets 404 instead.
      if (s256(string_member(body, "codeVerifier")) != authorization->code_challenge) return reply_empty(res, 403);
      if (endpoint == Endpoint::cancel) {
        // Cancel changes only a pending authorization, yet always answers 204.
        if (authorization->status == State::pending) authorization->status = State::cancelled;
        return reply_empty(res, 204);
      }
      nlohmann::ordered_json answer = {{"status", state_text(authorization->status)}, {"pollAfterSeconds", 2}};
      // callbackUri appears only when decided and announce_callback was set; otherwise it is an
      // explicit null.
      const bool decided = authorization->status == State::approved || authorization->status == State::denied;
      if (decided && authorization->announce_callback) {
        answer["callbackUri"] =
            authorization->status == State::denied
                ? "zentrik://auth/callback?state=" + authorization->state + "&error=access_denied"
                : "zentrik://auth/callback?code=" + *authorization->code + "&state=" + authorization->state;
      } else {
        answer["callbackUri"] = nullptr;
      }
      return reply_json(res, 200, answer);
    }
    case Endpoint::redeem: {
      const std::string code = string_member(body, "code");
      // An authorization without a code never compares equal to a string, and empty codes are
      // rejected below.
      const auto found = std::ranges::find_if(authorizations_, [&](const Authorization& a) { return a.code == code; });
      // Redemption moves the status to redeemed, so redeeming the same code a second time gets
      // 400.
      if (code.empty() || found == authorizations_.end() || found->status != State::approved ||
          s256(string_member(body, "codeVerifier")) != found->code_challenge) {
        return reply_empty(res, 400);
      }
      found->status = State::redeemed;
      // The displayName and providers are echoed from the body originally sent to create.
      const nlohmann::json request = nlohmann::json::parse(found->request_body, nullptr, false);
      ++clients_;
      // Ids run client-1, client-2 and so on from clients_, which issue_client does not advance.
      issued_.push_back({.id = "client-" + std::to_string(clients_), .token = "token-" + random_token()});
      nlohmann::ordered_json reply = {
          {"client",
           {{"id", issued_.back().id},
            {"clientToken", issued_.back().token},
            {"displayName", request.value("displayName", "")},
            {"providers", request.value("providers", nlohmann::json::array())},
            {"updatePolicy", "automatic"},
            {"organizationName", "Test organisation"}}},
          {"releaseTrust", release_trust_}};
      // Kept so tests can compare what was stored against exactly what was sent.
      last_redemption_reply_ = reply.dump();
      res.status = 200;
      res.set_content(last_redemption_reply_, "application/json");
      return;
    }
    case Endpoint::identity:
      return reply_json(res, 200, {{"client", {{"organizationName", "Test organisation"}, {"displayName", "Test"}}}});
    case Endpoint::desired:
      return reply_empty(res, 204);
    case Endpoint::disconnect: {
      // Every issued client matching both id and token is revoked; an unmatched pair still gets
      // 204.
      for (Client& client : issued_) {
        if (client.id == string_member(body, "clientId") && client.token == string_member(body, "clientToken")) {
          client.revoked = true;
        }
      }
      return reply_empty(res, 204);
    }
    case Endpoint::command_waiting:
      return reply_json(res, 200, {{"waiting", false}, {"pollAfterSeconds", 60}});
    case Endpoint::first_use:
      return reply_json(res, 200, {{"firstUse", {{"steps", {{"computer", true}}}, {"complete", false}}}});
    // Only the set, claim and report actions are known; any other action, or none, gets 400.
    case Endpoint::notifications: {
      const std::string action = string_member(body, "action");
      if (action == "set") return reply_json(res, 200, {{"enabled", true}});
      if (action == "claim") {
        return reply_json(res, 200, {{"enabled", true}, {"ownerKnown", true}, {"notifications", nlohmann::json::array()}});
      }
      if (action == "report") return reply_empty(res, 204);
      return reply_empty(res, 400);
    }
  }
}

}  // namespace halvenor::testing
