#pragma once

// The HTTPS client of every request to the service.
//
// Only https is spoken, also for redirects, and redirects are never followed: a 3xx is an answer like any
// other status outside 200..299, so credentials inside a POST body are never re-sent to another address.
// Nothing is retried here; retrying, waiting and polling belong to the callers. Certificate checks cannot be
// switched off. The system trust store is used (with SSL_CERT_FILE / SSL_CERT_DIR honoured as OpenSSL
// programs do); tests may add a CA of their own on top of it. Proxy settings come from the usual environment
// variables (https_proxy, no_proxy), as libcurl reads them.
//
// One client value may be used from any number of threads at once; each request gets its own connection.
//
// Bodies may carry secrets, so no copy of one is released unzeroed: libcurl's own buffers are zeroed
// before they go back, OpenSSL zeroes the plaintext it decrypted, HTTP/2 (whose frame buffers are out of
// reach) is not offered, and a request body is read where the caller keeps it (a SecretString stays the
// only copy of ours). A reply that carries a secret is collected in zeroing memory (post_json_secret).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/secret.hpp"

namespace halvenor::support {

// The time-outs the program's clients use.
inline constexpr std::chrono::seconds shared_request_timeout{20};
inline constexpr std::chrono::seconds long_request_timeout{600};
inline constexpr std::chrono::seconds long_connect_timeout{30};

// JSON replies have no limit of their own; this bound only keeps a broken or hostile server from
// exhausting memory.
inline constexpr std::size_t default_max_response_bytes = std::size_t{16} * 1024 * 1024;

struct HttpClientOptions {
  // Whole request: connecting, sending, waiting for and reading the answer.
  std::chrono::milliseconds total_timeout = shared_request_timeout;
  // Connecting alone; none leaves only the whole-request bound.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A PEM file of CA certificates trusted in addition to the system's (the loopback test service).
  std::optional<std::filesystem::path> extra_ca_file;
};

enum class HttpErrorKind {
  // No usable answer: unusable or non-https URL, name resolution, connection, proxy, TLS, time-out, or a
  // success answer whose body broke off.
  transport,
  // A success answer whose body is, or is announced to be, longer than the request's limit; reading stopped.
  too_large,
  // The client itself could not be built (only from HttpClient::create).
  setup,
  // A download's body could not be written to its file (only from HttpClient::download).
  file,
};

// What went wrong in a transport failure. Callers treat every cause alike; the cause serves diagnostics and
// tests.
enum class TransportCause {
  none,       // not a transport failure
  bad_url,    // the URL does not parse or is not https
  connect,    // name resolution, connection or proxy
  tls,        // handshake or certificate check
  timed_out,  // a time-out of the client
  body_cut,   // the connection broke while the body was read
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  TransportCause cause = TransportCause::none;
  std::string detail;  // human-readable, for logs and start-up failures; never shown in the window
};

struct HttpHeader {
  std::string name;  // as received
  std::string value;  // without surrounding white space
};

// The first value of a header, names compared without regard to case.
[[nodiscard]] std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                                          std::string_view name);

template <class Body>
struct BasicHttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in the order received
  // Read only for a status in 200..299; empty otherwise.
  Body body;

  [[nodiscard]] bool success() const noexcept { return status >= 200 && status <= 299; }
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

using HttpResponse = BasicHttpResponse<std::string>;
// A body that carries secrets lives in zeroing memory from its first byte: a growing std::string would
// leave copies of it in every block it outgrew.
using SecretHttpResponse = BasicHttpResponse<SecretString>;

// Where a download's success body went.
struct DownloadedFile {
  std::filesystem::path path;  // the file asked for; empty when no body was read (a status outside 200..299)
  std::uint64_t size = 0;
  std::string sha256;  // of the bytes written, lowercase hexadecimal
};
using DownloadResponse = BasicHttpResponse<DownloadedFile>;

using HttpOutcome = std::expected<HttpResponse, HttpError>;
using SecretHttpOutcome = std::expected<SecretHttpResponse, HttpError>;
using DownloadOutcome = std::expected<DownloadResponse, HttpError>;

class HttpClient {
 public:
  // Fails (kind `setup`) when libcurl cannot be initialised, lacks https or OpenSSL, or the extra CA file
  // cannot be read.
  [[nodiscard]] static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  // POST with the body sent as is and "Content-Type: application/json" as the only header of our own.
  // On the wire besides it: what HTTP needs (Host, Content-Length) and libcurl's "Accept: */*"; no user
  // agent, no cookies, no compression offer, and no "Expect: 100-continue" even for large bodies.
  [[nodiscard]] HttpOutcome post_json(std::string_view url, std::string_view json_body,
                                      std::size_t max_bytes = default_max_response_bytes) const;
  // post_json for a reply that carries secrets.
  [[nodiscard]] SecretHttpOutcome post_json_secret(std::string_view url, std::string_view json_body,
                                                   std::size_t max_bytes = default_max_response_bytes) const;
  // GET without headers of our own. A success body longer than `max_bytes` is `too_large`; exactly
  // `max_bytes` is accepted.
  [[nodiscard]] HttpOutcome get(std::string_view url, std::size_t max_bytes) const;
  // get with the success body streamed to `file` instead of memory (a runtime archive may be 256 MiB).
  // The same rules hold: a status outside 200..299 is answered before any length is looked at and
  // nothing is written; a success whose declared length is over `max_bytes` is `too_large` before any
  // byte is written; a body that grows past it, or breaks off, stops the transfer. The bytes go to
  // file's ".partial" sibling, which is flushed and renamed over `file` only once the whole body has
  // arrived, and removed on every failure, so `file` is either untouched or complete. The folder must
  // exist; a write failure there is kind `file`.
  [[nodiscard]] DownloadOutcome download(std::string_view url, const std::filesystem::path& file,
                                         std::size_t max_bytes) const;

  // This client (the same trust and proxy) with its whole-request bound cut to `limit` where that is
  // shorter.
  [[nodiscard]] HttpClient bounded_to(std::chrono::milliseconds limit) const;
  // This client for work of several requests that has one bound in all: each request also ends by
  // `deadline` (the earlier one where the client already has one), and a request that would begin
  // after it is not sent (a transport failure, cause timed_out).
  [[nodiscard]] HttpClient ending_by(std::chrono::steady_clock::time_point deadline) const;
  // When the requests of this client must have ended; none when only the per-request bounds hold.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // This client for a long transfer: besides the whole-request bound, which stays its ceiling, the
  // transfer is cut once no byte has arrived for `idle` (libcurl's low-speed limit of one byte a
  // second), also while the answer is awaited, so a dead link is given up long before the ceiling.
  [[nodiscard]] HttpClient cut_when_idle(std::chrono::seconds idle) const;

  struct State;  // opaque: options and the loaded extra CAs, shared by copies of the client

 private:
  explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  // `json_body` null: a GET. The success body is appended to `body`.
  template <class Body>
  [[nodiscard]] std::expected<BasicHttpResponse<Body>, HttpError> perform(std::string_view url,
                                                                          const std::string_view* json_body,
                                                                          std::size_t max_bytes,
                                                                          Body body = Body{}) const;

  std::shared_ptr<const State> state_;
};

}  // namespace halvenor::support
