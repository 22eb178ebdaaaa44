#include "testing/https_server.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace halvenor::testing {

namespace {

// Deleters so unique_ptr frees OpenSSL objects with the matching free function on every exit path,
// including early ones before abort.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Test set-up cannot go on without its server; failing loudly beats a confusing later error.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "HttpsServer: %s\n", what.c_str());
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) {
    fail(what);
  }
}

// Builds a P-256 EC key; the CA and the server each get their own.
KeyPtr new_key() {
  KeyPtr key{EVP_EC_gen("P-256")};
  check(key != nullptr, "cannot generate a key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // Both issuer and subject are given to the context because "hash" reads the subject's public key
  // and "keyid:always" reads the issuer's subject key identifier. The public key must therefore be
  // set before extensions are added.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "cannot build a certificate extension");
  // The extension built above is freed right after, whether or not adding it succeeded, so the
  // certificate keeps its own copy.
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "cannot add a certificate extension");
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null), valid from an hour ago
// for a day.
CertPtr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                        long serial) {
  CertPtr cert{X509_new()};
  check(cert != nullptr, "cannot allocate a certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "cannot set the certificate version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "cannot set the serial");
  // The validity window runs from 3600 s before now to 86400 s after.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "cannot set notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "cannot set notAfter");
  check(X509_set_pubkey(cert.get(), key) == 1, "cannot set the public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Halvenor tests"), -1, -1, 0) == 1,
        "cannot set the organisation");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
        "cannot set the common name");
  // With no issuer, the certificate signs itself, so its issuer name equals its subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "cannot set the issuer");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // For the self-signed CA, issuer_key is the certificate's own key.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "cannot sign the certificate");
  return cert;
}

void write_pem(const std::filesystem::path& file, X509* cert) {
  std::unique_ptr<BIO, BioFree> bio{BIO_new_file(file.c_str(), "w")};
  check(bio != nullptr, "cannot create the CA file");
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write the CA file");
}

std::filesystem::path make_temporary_folder() {
  // mkdtemp rewrites the XXXXXX in the buffer in place, so `pattern` holds the created folder's
  // name on return.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvenor-https-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "cannot create a temporary folder");
  return pattern;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Characters go through unsigned char before tolower, which is undefined for negative values.
  // ranges::equal returns false when the lengths differ.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

bool is_connection_detail(const std::string& name) {
  // httplib files the peer's and its own address among the request headers; they never were on the wire.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Matches header names case-insensitively and returns the first match only, so a repeated header
// yields its first value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

HttpsServer::HttpsServer(Transport transport) {
  // Writing to a connection the client has given up on must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (transport == Transport::tls) {
    folder_ = make_temporary_folder();
    ca_file_ = folder_ / "ca.pem";
    const KeyPtr ca_key = new_key();
    const CertPtr ca = new_certificate(ca_key.get(), "Halvenor test CA", nullptr, ca_key.get(), 1);
    const KeyPtr server_key = new_key();
    const CertPtr server_cert = new_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    // Only the CA is written to disk. The server key never leaves memory.
    write_pem(ca_file_, ca.get());
    // The server takes its own references to the certificate and the key.
    server_ = std::make_unique<httplib::SSLServer>(server_cert.get(), server_key.get());
  } else {
    // The plain transport makes no folder, so ca_file_ stays empty and the destructor removes
    // nothing.
    server_ = std::make_unique<httplib::Server>();
  }
  check(server_->is_valid(), "the server cannot be set up");
  // The library's 5 s for reading a request (the TLS handshake included) is not enough for a sanitizer
  // build on a loaded machine: it would drop the connection and the client would see a broken one. A
  // request that never comes is the client's own time-out to end.
  server_->set_read_timeout(120, 0);
  server_->set_write_timeout(120, 0);

  // One catch-all route per method: every request is recorded in one place, and routes can be added while
  // the server runs.
  const auto all = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_->Get(".*", all);
  server_->Post(".*", all);
  server_->Put(".*", all);
  server_->Patch(".*", all);
  server_->Delete(".*", all);
  server_->Options(".*", all);

  // Binding to any port lets the OS choose a free one. A value of 0 or less means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "cannot bind to 127.0.0.1");
  origin_ = std::string{transport == Transport::tls ? "https" : "http"} + "://127.0.0.1:" +
            std::to_string(port_);
  // The accept loop runs on this thread. Handlers run on httplib's worker threads, so route and
  // record state is shared under mutex_.
  thread_ = std::thread{[this] { server_->listen_after_bind(); }};
  // stop() is only heard once the accept loop runs; the socket already listens, so clients could connect.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

// stopping_ is set and announced before stop(), so handlers waiting in stall() return a 503 at
// once. Otherwise join() could wait out their full delay.
HttpsServer::~HttpsServer() {
  {
    const std::lock_guard lock{mutex_};
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_->stop();
  thread_.join();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void HttpsServer::on(std::string method, std::string path_pattern, Handler handler) {
  // The regex is compiled before the lock is taken. An invalid pattern throws std::regex_error and
  // adds no route.
  Route route{std::move(method), std::regex{path_pattern}, std::move(handler)};
  const std::lock_guard lock{mutex_};
  routes_.push_back(std::move(route));
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  const std::lock_guard lock{mutex_};
  return requests_;
}

std::size_t HttpsServer::hits(std::string_view method, std::string_view path) const {
  const std::lock_guard lock{mutex_};
  // Compares the path only. The query is recorded separately, so "/a?x=1" and "/a?x=2" both count
  // for "/a".
  return static_cast<std::size_t>(std::ranges::count_if(requests_, [&](const RecordedRequest& request) {
    return request.method == method && request.path == path;
  }));
}

void HttpsServer::clear_requests() {
  const std::lock_guard lock{mutex_};
  requests_.clear();
}

void HttpsServer::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record{req.method, req.path, {}, {}, req.body};
  // req.path has no query; the query text is taken from the raw target after the first '?',
  // without decoding.
  if (const auto question = req.target.find('?'); question != std::string::npos) {
    record.query = req.target.substr(question + 1);
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_connection_detail(name)) {
      record.headers.emplace_back(name, value);
    }
  }

  Handler handler;
  // A mutable copy lets regex_match fill in the capture groups that the chosen handler reads from
  // its request.
  httplib::Request routed = req;
  {
    const std::lock_guard lock{mutex_};
    // Recorded before routing, so requests that end in a 404 are counted too.
    requests_.push_back(std::move(record));
    // Searches from the newest route, so a later on() for the same method and pattern overrides an
    // earlier one. regex_match must match the whole path.
    for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
      if (route->method == req.method && std::regex_match(routed.path, routed.matches, route->pattern)) {
        handler = route->handler;
        break;
      }
    }
  }
  // With no matching route the answer is a 404 with an empty body.
  if (!handler) {
    res.status = 404;
    return;
  }
  // The handler runs after the lock is released. Handlers such as stall() lock mutex_ themselves,
  // and slow handlers must not block recording of concurrent requests.
  handler(routed, res);
}

HttpsServer::Handler HttpsServer::reply(int status, std::string body, std::string content_type) {
  return [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                                   httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  };
}

HttpsServer::Handler HttpsServer::redirect(int status, std::string location) {
  return [status, location = std::move(location)](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  };
}

// Announces `declared` bytes but sends only `sent`. With declared 100 and sent 10, the first call
// writes 10 '{' bytes at offset 0, the next call sees offset 10 and returns false, and httplib
// closes the connection with 90 bytes missing.
HttpsServer::Handler HttpsServer::cut_body(std::size_t declared, std::size_t sent) {
  return [declared, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(declared, "application/json",
                             [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= sent) {
                                 return false;  // closes the connection mid-body
                               }
                               const std::string part(sent - offset, '{');
                               return sink.write(part.data(), part.size());
                             });
  };
}

HttpsServer::Handler HttpsServer::drop_connection() {
  return [](const httplib::Request& req, httplib::Response&) {
    // The socket comes from the TLS session, so on the plain transport this aborts the test
    // instead of silently doing nothing.
    check(req.ssl != nullptr, "drop_connection needs the TLS transport");
    // httplib owns the descriptor and closes it later; shutting it down ends the connection right now.
    ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
  };
}

// With the length announced, the whole body is built in memory at once. Otherwise it streams in 64
// KiB chunks with no Content-Length: size 150000 gives 65536, 65536 and 18928 bytes, then done()
// at offset 150000.
HttpsServer::Handler HttpsServer::large_body(std::size_t size, bool announce_length) {
  return [size, announce_length](const httplib::Request&, httplib::Response& res) {
    if (announce_length) {
      res.set_content(std::string(size, 'x'), "application/octet-stream");
      return;
    }
    res.set_chunked_content_provider("application/octet-stream",
                                     [size](std::size_t offset, httplib::DataSink& sink) {
                                       constexpr std::size_t chunk = 64 * 1024;
                                       if (offset >= size) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string part(std::min(chunk, size - offset), 'x');
                                       return sink.write(part.data(), part.size());
                                     });
  };
}

HttpsServer::Handler HttpsServer::stall(std::chrono::milliseconds delay, Handler then) {
  return [this, delay, then = std::move(then)](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock{mutex_};
    // Waits up to `delay`. If the server starts stopping first, it answers 503 and never calls
    // `then`.
    if (stopping_changed_.wait_for(lock, delay, [this] { return stopping_; })) {
      res.status = 503;
      return;
    }
    // Unlocks before `then` runs, since a chained handler may itself lock mutex_, for example
    // another stall().
    lock.unlock();
    then(req, res);
  };
}

}  // namespace halvenor::testing
