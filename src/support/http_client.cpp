/*
 * Sends HTTPS requests through libcurl backed by OpenSSL, with each request's headers and body
 * collected by this file's own callbacks. create initialises libcurl once, with allocators that
 * zero every block they give back, then checks for https and OpenSSL and builds a State holding
 * the time-outs, the CA paths and the extra CAs. bounded_to, ending_by and cut_when_idle copy that
 * State and tighten it. perform parses the URL, fits the time-out to any deadline and configures a
 * fresh easy handle. on_header and on_body then fill a Transfer, whose flags decide the outcome
 * once curl_easy_perform returns. Downloads stream through FileSink, which hashes what it writes
 * and commits only on success.
 */
#include "support/http_client.hpp"

#include "support/files.hpp"
#include "support/url.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace halvenor::support {

namespace {

// These deleters let unique_ptr release OpenSSL and libcurl objects on every early return below.
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Lengths must match as well as letters. Each char goes through unsigned char before tolower, so
// bytes above 127 are valid arguments.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// An empty or all-white-space view gives an empty view. For example, "  a b \r\n" gives "a b".
// find_last_not_of cannot return npos here, because a non-space character was already found.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

HttpError setup_error(std::string detail) {
  return {HttpErrorKind::setup, TransportCause::none, std::move(detail)};
}

// libcurl itself leaves SSL_CERT_FILE and SSL_CERT_DIR alone; OpenSSL programs read them, and users who point
// them at a corporate bundle expect every program to follow.
std::optional<std::string> environment_path(const char* name) {
  // An empty value counts as unset, so SSL_CERT_FILE="" does not replace libcurl's default store
  // with nothing.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string{value};
}

// Reads certificates in file order until PEM_read_bio_X509 yields none, which happens at the end
// of the file or at the first block it cannot read. A file from which no certificate is read is a
// setup error, not an empty extra trust list.
std::expected<std::vector<X509Ptr>, HttpError> read_pem_certificates(const std::filesystem::path& file) {
  std::unique_ptr<BIO, BioFree> bio{BIO_new_file(file.c_str(), "r")};
  if (!bio) {
    return std::unexpected(setup_error("cannot open CA file " + file.string()));
  }
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  if (certs.empty()) {
    return std::unexpected(setup_error("no certificate in CA file " + file.string()));
  }
  return certs;
}

// libcurl copies what it sends and receives into buffers of its own (the request it assembles, the
// upload and download buffers), and bodies may carry secrets: every block it gives back is zeroed first.
// Blocks come from operator new like the program's own (where tests that watch released memory see
// them), with the size in front so that growing one can zero the old block as well.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

// The size sits in the first bytes of a header as wide as max_align_t's alignment, and the caller
// gets the byte after it. With a 16-byte alignment, a request for 100 bytes allocates 116 and
// returns block+16. The first check stops kBlockHeader + size from wrapping.
void* curl_block_malloc(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kBlockHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(::operator new(kBlockHeader + size, std::nothrow));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

// Precondition: `data` came from curl_block_malloc, so the size is stored kBlockHeader bytes
// before it.
std::size_t curl_block_size(const void* data) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<const unsigned char*>(data) - kBlockHeader, sizeof size);
  return size;
}

// The header and the whole payload are wiped before the block is released. Null is a no-op, as
// with free.
void curl_block_free(void* data) {
  if (data == nullptr) return;
  auto* block = static_cast<unsigned char*>(data) - kBlockHeader;
  wipe_bytes(block, kBlockHeader + curl_block_size(data));
  ::operator delete(block);
}

// Always moves, even when shrinking. The new block gets min(new, old) bytes and the old one is
// wiped in curl_block_free. An in-place grow or a plain realloc could leave an unzeroed copy
// behind.
void* curl_block_realloc(void* data, std::size_t size) {
  if (data == nullptr) return curl_block_malloc(size);
  void* grown = curl_block_malloc(size);
  if (grown == nullptr) return nullptr;  // the old block stays valid, as with realloc
  std::memcpy(grown, data, std::min(size, curl_block_size(data)));
  curl_block_free(data);
  return grown;
}

// Copies the terminator too, so a 5-character string takes a 6-byte block.
char* curl_block_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  void* copy = curl_block_malloc(size);
  if (copy != nullptr) std::memcpy(copy, text, size);
  return static_cast<char*>(copy);
}

// The division check rejects a count*size product that would wrap. A zero count or size gives a
// valid empty block.
void* curl_block_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = curl_block_malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

// curl_global_init_mem runs once per process. Its result is kept so that every later create
// reports the same failure.
std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;

}  // namespace

// Copied whole by each derived client, so the copies keep the environment paths read at create.
// Only extra_cas is shared between them rather than copied.
struct HttpClient::State {
  std::chrono::milliseconds total_timeout{};
  std::chrono::milliseconds connect_timeout{};
  std::optional<std::chrono::seconds> idle_timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // Shared by the clients derived from one another.
  std::shared_ptr<const std::vector<X509Ptr>> extra_cas;
};

namespace {

// Makes OpenSSL zero the plaintext it decrypted once libcurl has taken it, and adds the extra CAs to the
// connection's trust store, after libcurl has loaded the system's.
CURLcode prepare_tls(CURL* /*easy*/, void* ssl_ctx, void* user) {
  // `user` is the State passed through CURLOPT_SSL_CTX_DATA. extra_cas is never null, because
  // create always sets it, even to an empty list. A failed add aborts the handshake, and classify
  // reports that failure as tls.
  const auto* state = static_cast<const HttpClient::State*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& cert : *state->extra_cas) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

// A download's body on its way to disk: written through the target's ".partial" sibling, which is
// created with the first byte (or when an empty body ends) and removed unless committed.
class FileSink {
 public:
  // Needed because Transfer default-constructs its response before perform moves the real sink in.
  // The hash of a default sink is never initialised.
  FileSink() = default;
  explicit FileSink(std::filesystem::path target) : target_(std::move(target)) { crypto_hash_sha256_init(&hash_); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // The file is opened on the first byte. The hash and size are updated only after the write
  // succeeded, so they always match what reached the file.
  std::expected<void, std::error_code> append(std::string_view data) {
    if (auto opened = open(); !opened) return opened;
    if (auto written = file_->append(data); !written) return written;
    crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    size_ += data.size();
    return {};
  }

  // open() runs first so that an empty success body still produces an empty file. The hex buffer
  // holds 64 digits plus the NUL that sodium_bin2hex writes, and only the 64 digits go into the
  // string.
  std::expected<DownloadedFile, std::error_code> commit() {
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    if (auto committed = file_->commit(); !committed) return std::unexpected(committed.error());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&hash_, digest.data());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return DownloadedFile{target_, size_, std::string(hex.data(), digest.size() * 2)};
  }

 private:
  // Idempotent: a second call finds file_ set and does nothing.
  std::expected<void, std::error_code> open() {
    if (file_) return {};
    auto created = StagedFile::create(target_, partial_sibling(target_));
    if (!created) return std::unexpected(created.error());
    file_.emplace(std::move(*created));
    return {};
  }

  std::filesystem::path target_;
  std::optional<StagedFile> file_;
  crypto_hash_sha256_state hash_{};
  // Bytes appended so far. on_body compares it with the limit through size().
  std::uint64_t size_ = 0;
};

// on_body picks one overload per Body type. Only the file sink can fail, and its error_code
// message becomes the transfer's sink_failure.
std::expected<void, std::string> append_body(std::string& body, std::string_view data) {
  body.append(data);
  return {};
}

std::expected<void, std::string> append_body(SecretString& body, std::string_view data) {
  body.append(data);
  return {};
}

std::expected<void, std::string> append_body(FileSink& body, std::string_view data) {
  if (auto written = body.append(data); !written) return std::unexpected(written.error().message());
  return {};
}

// One Transfer is shared by the header and body callbacks through the user pointer. It must
// outlive curl_easy_perform.
template <class Body>
struct Transfer {
  std::size_t max_bytes = 0;
  BasicHttpResponse<Body> response;
  bool headers_done = false;  // the final header block has ended
  bool skip_body = false;     // the status is not a success: the transfer stopped before the body
  // Set by on_header for a declared length over max_bytes, or by on_body when the body would pass
  // it.
  bool too_large = false;
  std::optional<std::string> sink_failure;  // the body could not be stored
};

// Needs "HTTP/", a space, and at least three characters after the space, of which exactly three
// are read as the status. For example, "HTTP/2 200" has its space at 6 and size 10, which gives
// 200, while "HTTP/1.1 20" is rejected.
std::optional<int> parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  if (!line.starts_with("HTTP/")) {
    return std::nullopt;
  }
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) {
    return std::nullopt;
  }
  int status = 0;
  const char* begin = line.data() + space + 1;
  const auto [end, error] = std::from_chars(begin, begin + 3, status);
  if (error != std::errc{} || end != begin + 3) {
    return std::nullopt;
  }
  return status;
}

// The first Content-Length wins. A number too large for size_t becomes the maximum, so it still
// counts as too large rather than being ignored. Anything unparsable, such as "12abc", is treated
// as undeclared, and on_body's running check is then the only bound.
std::optional<std::size_t> declared_length(const std::vector<HttpHeader>& headers) {
  const auto value = find_header(headers, "content-length");
  if (!value) {
    return std::nullopt;
  }
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::size_t>::max();
  }
  if (error != std::errc{} || end != value->data() + value->size()) {
    return std::nullopt;
  }
  return length;
}

// Returning anything but `size` stops the transfer.
template <class Body>
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl calls this once per header line, including the blank line that ends each block. A
  // non-2xx final answer and an over-limit declared length both return 0. libcurl reports that as
  // a write error, and perform checks the flags before the code.
  auto& transfer = *static_cast<Transfer<Body>*>(user);
  const std::size_t length = size * count;
  const std::string_view line{data, length};
  if (const auto status = parse_status_line(line)) {
    // A new answer begins (an interim 1xx came before): forget what the earlier one said.
    transfer.response.status = *status;
    transfer.response.headers.clear();
    return length;
  }
  // Lines without a colon are ignored. Both name and value are trimmed, so "Content-Length:
  // 42\r\n" is stored as "Content-Length" / "42".
  const std::string_view content = trim(line);
  if (!content.empty()) {
    const auto colon = content.find(':');
    if (colon != std::string_view::npos) {
      transfer.response.headers.push_back(
          {std::string{trim(content.substr(0, colon))}, std::string{trim(content.substr(colon + 1))}});
    }
    return length;
  }
  // The blank line after an interim 1xx block: the final answer's status line still follows and
  // resets the headers.
  if (transfer.response.status >= 100 && transfer.response.status <= 199) {
    return length;
  }
  transfer.headers_done = true;
  if (!transfer.response.success()) {
    transfer.skip_body = true;
    return 0;
  }
  // The limit itself is allowed: max_bytes 100 with Content-Length 100 passes, and 101 stops the
  // transfer.
  if (const auto declared = declared_length(transfer.response.headers); declared && *declared > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  return length;
}

template <class Body>
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  // body.size() never exceeds max_bytes, because this check keeps it that way, so the subtraction
  // cannot wrap. For example, with max 10 and 8 bytes held, a 3-byte chunk is refused and a 2-byte
  // chunk fills the body to exactly 10.
  auto& transfer = *static_cast<Transfer<Body>*>(user);
  const std::size_t length = size * count;
  if (length > transfer.max_bytes - transfer.response.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  if (auto stored = append_body(transfer.response.body, std::string_view{data, length}); !stored) {
    transfer.sink_failure = std::move(stored.error());
    return 0;
  }
  return length;
}

// Failures raised by this file's callbacks never reach here, because perform handles their flags
// first. Codes not listed count as body_cut once the final headers have ended, and as other before
// that.
TransportCause classify(CURLcode code, bool headers_done) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportCause::timed_out;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportCause::bad_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return TransportCause::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return TransportCause::tls;
    default:
      return headers_done ? TransportCause::body_cut : TransportCause::other;
  }
}

// Sets options and remembers the first refusal: a libcurl that ignored, say, the https-only setting must not
// send anything.
struct OptionSetter {
  // Every option is still applied after a refusal, but only the earliest failing code is kept, and
  // perform sends nothing unless it is CURLE_OK.
  CURL* easy;
  CURLcode first_failure = CURLE_OK;

  template <typename T>
  void operator()(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (first_failure == CURLE_OK) {
      first_failure = code;
    }
  }
};

}  // namespace

// A linear search that returns the first match, so a repeated header yields its first value. The
// view points into the vector and is valid only while that header lives unchanged.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  const auto found = std::ranges::find_if(
      headers, [name](const HttpHeader& header) { return equal_ignoring_case(header.name, name); });
  if (found == headers.end()) {
    return std::nullopt;
  }
  return std::string_view{found->value};
}

// The order matters: global initialisation first, then libsodium, the https and OpenSSL checks,
// the time-outs, and last the CA file. A failure at any step returns kind setup.
std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  std::call_once(curl_init_once, [] {
    curl_init_result = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_block_malloc, &curl_block_free,
                                            &curl_block_realloc, &curl_block_strdup, &curl_block_calloc);
  });
  if (curl_init_result != CURLE_OK) {
    return std::unexpected(setup_error(std::string{"libcurl: "} + curl_easy_strerror(curl_init_result)));
  }
  // Downloads hash what they write.
  if (sodium_init() < 0) {
    return std::unexpected(setup_error("libsodium cannot be initialised"));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool has_https = false;
  for (const char* const* protocol = info->protocols; *protocol != nullptr; ++protocol) {
    has_https = has_https || std::string_view{*protocol} == "https";
  }
  if (!has_https) {
    return std::unexpected(setup_error("libcurl was built without https"));
  }
  // To libcurl a zero time-out means none at all, so zero and negative values are refused rather
  // than passed on.
  if (options.total_timeout <= std::chrono::milliseconds::zero() ||
      (options.connect_timeout && *options.connect_timeout <= std::chrono::milliseconds::zero())) {
    return std::unexpected(setup_error("time-outs must be positive"));
  }

  // Plaintext zeroing and the extra CAs go through the OpenSSL context, which exists only with that backend.
  if (info->ssl_version == nullptr || !std::string_view{info->ssl_version}.starts_with("OpenSSL")) {
    return std::unexpected(setup_error("libcurl does not use OpenSSL"));
  }

  // extra_cas is set even when empty, because prepare_tls dereferences it on every handshake.
  auto state = std::make_shared<State>();
  std::vector<X509Ptr> extra_cas;
  if (options.extra_ca_file) {
    auto certs = read_pem_certificates(*options.extra_ca_file);
    if (!certs) {
      return std::unexpected(std::move(certs.error()));
    }
    extra_cas = std::move(*certs);
  }
  state->extra_cas = std::make_shared<const std::vector<X509Ptr>>(std::move(extra_cas));
  // Read once here. Later changes to the environment do not reach this client or the ones derived
  // from it.
  state->ca_file = environment_path("SSL_CERT_FILE");
  state->ca_dir = environment_path("SSL_CERT_DIR");
  state->total_timeout = options.total_timeout;
  // Without a connect bound of its own, libcurl would still cut connecting at 300 s; the whole-request
  // bound is then the only one.
  state->connect_timeout = options.connect_timeout.value_or(options.total_timeout);
  return HttpClient{std::move(state)};
}

// A limit that is not positive, or not shorter, leaves the copy unchanged. For example, a total of
// 600 s with connect 30 s and limit 20 s becomes 20 s and 20 s, while limit 45 s gives 45 s and 30
// s.
HttpClient HttpClient::bounded_to(std::chrono::milliseconds limit) const {
  auto state = std::make_shared<State>(*state_);
  if (limit > std::chrono::milliseconds::zero() && limit < state->total_timeout) {
    state->total_timeout = limit;
    state->connect_timeout = std::min(state->connect_timeout, limit);
  }
  return HttpClient{std::move(state)};
}

// The earlier deadline wins. A client ending at 10:00:05 that is asked for 10:00:09 keeps
// 10:00:05.
HttpClient HttpClient::ending_by(std::chrono::steady_clock::time_point deadline) const {
  auto state = std::make_shared<State>(*state_);
  state->deadline = state->deadline ? std::min(*state->deadline, deadline) : deadline;
  return HttpClient{std::move(state)};
}

std::optional<std::chrono::steady_clock::time_point> HttpClient::deadline() const { return state_->deadline; }

// Values under one second, including zero, become one second.
HttpClient HttpClient::cut_when_idle(std::chrono::seconds idle) const {
  auto state = std::make_shared<State>(*state_);
  state->idle_timeout = std::max(idle, std::chrono::seconds{1});
  return HttpClient{std::move(state)};
}

// The pointer to the caller's view is how perform tells a POST from a GET (null). libcurl reads
// the body from the caller's memory during the transfer.
HttpOutcome HttpClient::post_json(std::string_view url, std::string_view json_body,
                                  std::size_t max_bytes) const {
  return perform<std::string>(url, &json_body, max_bytes);
}

SecretHttpOutcome HttpClient::post_json_secret(std::string_view url, std::string_view json_body,
                                               std::size_t max_bytes) const {
  return perform<SecretString>(url, &json_body, max_bytes);
}

HttpOutcome HttpClient::get(std::string_view url, std::size_t max_bytes) const {
  return perform<std::string>(url, nullptr, max_bytes);
}

DownloadOutcome HttpClient::download(std::string_view url, const std::filesystem::path& file,
                                     std::size_t max_bytes) const {
  // The sink is moved into perform. Its file is opened only when a success body, or its commit,
  // needs it.
  auto outcome = perform<FileSink>(url, nullptr, max_bytes, FileSink(file));
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));  // the sink, and its partial file, go with it
  }
  // The body stays empty here, so a non-2xx answer returns a DownloadedFile with an empty path.
  DownloadResponse response{.status = outcome->status, .headers = std::move(outcome->headers), .body = {}};
  if (!response.success()) {
    return response;
  }
  // Reached only for a 2xx whose body arrived completely. Commit flushes the partial file and
  // renames it over the target.
  auto stored = outcome->body.commit();
  if (!stored) {
    return std::unexpected(HttpError{HttpErrorKind::file, TransportCause::none, stored.error().message()});
  }
  response.body = std::move(*stored);
  return response;
}

template <class Body>
std::expected<BasicHttpResponse<Body>, HttpError> HttpClient::perform(std::string_view url,
                                                                      const std::string_view* json_body,
                                                                      std::size_t max_bytes, Body body) const {
  // URLs are read as the rest of the program reads them (WHATWG), and only the serialised form reaches
  // libcurl, whose own reading differs in corners (white space, case, escapes).
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed || parsed->scheme() != "https") {
    return std::unexpected(HttpError{HttpErrorKind::transport, TransportCause::bad_url, "not an https URL"});
  }
  const std::string url_text = parsed->href();

  // Read-only from here on. Copies of the client may run perform on the same State from several
  // threads at once.
  const State& state = *state_;
  std::chrono::milliseconds total_timeout = state.total_timeout;
  // duration_cast truncates, so less than 1 ms left counts as none. A 20 s client with 7.5 s left
  // sends with a 7500 ms bound.
  if (state.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*state.deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return std::unexpected(
          HttpError{HttpErrorKind::transport, TransportCause::timed_out, "no time left for the request"});
    }
    total_timeout = std::min(total_timeout, left);
  }
  // A fresh handle per request shares no connection with other requests.
  std::unique_ptr<CURL, EasyFree> handle{curl_easy_init()};
  if (!handle) {
    return std::unexpected(HttpError{HttpErrorKind::transport, TransportCause::other, "no libcurl handle"});
  }
  CURL* easy = handle.get();
  // libcurl writes its message here during curl_easy_perform, so the buffer must stay alive until
  // then.
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer<Body> transfer;
  transfer.max_bytes = max_bytes;
  // The body is moved in after construction, so a FileSink's target arrives together with its hash
  // state.
  transfer.response.body = std::move(body);
  OptionSetter set{easy};

  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(state.connect_timeout, total_timeout).count()));
  // LOW_SPEED_LIMIT of 1 byte together with the idle seconds cuts a transfer that has received
  // nothing for that long.
  if (state.idle_timeout) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(state.idle_timeout->count()));
  }
  // Set only when the environment named a path; otherwise libcurl keeps its built-in store.
  if (state.ca_file) {
    set(CURLOPT_CAINFO, state.ca_file->c_str());
  }
  if (state.ca_dir) {
    set(CURLOPT_CAPATH, state.ca_dir->c_str());
  }
  set(CURLOPT_SSL_CTX_FUNCTION, &prepare_tls);
  set(CURLOPT_SSL_CTX_DATA, const_cast<State*>(&state));
  // HTTP/2 would pass bodies through nghttp2's frame buffers, which are released without being zeroed.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HEADERFUNCTION, &on_header<Body>);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body<Body>);
  set(CURLOPT_WRITEDATA, &transfer);

  // libcurl reads this list during the transfer, so it stays owned here until perform returns.
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (json_body != nullptr) {
    // "Expect:" keeps libcurl from announcing a large body and waiting for the server's consent.
    for (const char* header : {"Content-Type: application/json", "Expect:"}) {
      // curl_slist_append returns null on failure and leaves the old list intact, so `headers`
      // still frees it.
      curl_slist* list = curl_slist_append(headers.get(), header);
      if (list == nullptr) {
        return std::unexpected(HttpError{HttpErrorKind::transport, TransportCause::other, "out of memory"});
      }
      static_cast<void>(headers.release());  // `list` is the same list, grown
      headers.reset(list);
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    set(CURLOPT_POSTFIELDS, json_body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  // Checked before anything is sent, so a refused option such as the https-only setting never
  // leads to a request.
  if (set.first_failure != CURLE_OK) {
    return std::unexpected(HttpError{HttpErrorKind::transport, TransportCause::other,
                                     std::string{"libcurl refused an option: "} +
                                         curl_easy_strerror(set.first_failure)});
  }

  const CURLcode code = curl_easy_perform(easy);
  // The sink_failure, too_large and skip_body flags come first, because the callbacks raised them
  // by returning 0. libcurl reports that as a write error, which would otherwise look like a
  // transport failure.
  if (transfer.sink_failure) {
    return std::unexpected(HttpError{HttpErrorKind::file, TransportCause::none, std::move(*transfer.sink_failure)});
  }
  if (transfer.too_large) {
    return std::unexpected(HttpError{HttpErrorKind::too_large, TransportCause::none, "too large"});
  }
  // A non-2xx answer is a successful call: the status and headers are returned with an empty body.
  if (transfer.skip_body) {
    return std::move(transfer.response);
  }
  if (code != CURLE_OK) {
    std::string detail = curl_easy_strerror(code);
    // libcurl's buffer, when filled, adds specifics to the generic text of the code.
    if (error_text[0] != '\0') {
      detail += ": ";
      detail += error_text;
    }
    return std::unexpected(
        HttpError{HttpErrorKind::transport, classify(code, transfer.headers_done), std::move(detail)});
  }
  return std::move(transfer.response);
}

}  // namespace halvenor::support
