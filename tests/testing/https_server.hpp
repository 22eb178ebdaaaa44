#pragma once

// A real HTTPS service on 127.0.0.1 for tests: its own CA and server certificate are made when it starts,
// it listens on an ephemeral port, serves the routes a test registers, and records every request it
// receives (routed or not). Tests build fakes of the service API on top of it.
//
//   halvenor::testing::HttpsServer server;
//   server.on("POST", "/v1/client-session/identity", HttpsServer::reply(200, R"({"client":{}})"));
//   HttpClientOptions options;
//   options.extra_ca_file = server.ca_file();
//   auto client = HttpClient::create(options);
//   client->post_json(server.url("/v1/client-session/identity"), "{}");
//   EXPECT_EQ(server.hits("POST", "/v1/client-session/identity"), 1u);

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvenor::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;  // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, sorted by name
  std::string body;

  // The first value of a header, names compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpsServer {
 public:
  // `req.matches` holds the groups of the route's pattern.
  using Handler = std::function<void(const httplib::Request& req, httplib::Response& res)>;

  enum class Transport {
    tls,
    plain,  // plain HTTP, for proving that a client never talks to it
  };

  // Starts serving before it returns; aborts the test run when it cannot.
  explicit HttpsServer(Transport transport = Transport::tls);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT" ("http://" in plain mode), without a trailing slash.
  [[nodiscard]] const std::string& origin() const { return origin_; }
  [[nodiscard]] std::string url(std::string_view path) const { return origin_ + std::string{path}; }
  [[nodiscard]] int port() const { return port_; }
  // The PEM file of the CA that signed the server's certificate (valid for 127.0.0.1 and localhost).
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

  // Serves `method` requests whose path matches `path_pattern` (an ECMAScript regex matched against the
  // whole path). A later registration for the same path wins, so a test can override a fake's default.
  // Requests that match no route get 404.
  void on(std::string method, std::string path_pattern, Handler handler);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // How many requests with this method and exact path arrived.
  [[nodiscard]] std::size_t hits(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Scripted behaviours.
  static Handler reply(int status, std::string body, std::string content_type = "application/json");
  static Handler redirect(int status, std::string location);
  // Announces `declared` bytes, sends the first `sent` of them, then closes the connection.
  static Handler cut_body(std::size_t declared, std::size_t sent);
  // Closes the connection without any answer (the TLS transport only).
  static Handler drop_connection();
  // A success body of `size` bytes, with a Content-Length header when `announce_length`, chunked otherwise.
  static Handler large_body(std::size_t size, bool announce_length);
  // Answers `then` after `delay`, or gives up when the server shuts down first, so tests end promptly.
  Handler stall(std::chrono::milliseconds delay, Handler then = reply(200, "{}"));

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  void serve(const httplib::Request& req, httplib::Response& res);

  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  std::string origin_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::condition_variable stopping_changed_;
};

}  // namespace halvenor::testing
