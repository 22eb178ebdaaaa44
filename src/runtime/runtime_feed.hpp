#pragma once

// The signed runtime feed: the index names one envelope per runtime target; the envelope carries the
// manifest of a runtime archive and an Ed25519 signature over its canonical form. Nothing in the
// manifest is trusted before the signature has verified against a pinned key.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/release_key.hpp"
#include "runtime/runtime_error.hpp"
#include "support/json.hpp"

namespace halvenor::runtime {

// The context text that starts every signed payload, followed by one NUL byte.
inline constexpr std::string_view kSigningContext = "zentrik-client-runtime-v1";
inline constexpr std::string_view kRuntimeDownloadPath = "/downloads/client-runtime/";
inline constexpr std::uint64_t kMaxArchiveSize = 268'435'456;

struct RuntimeEnvelope {
  std::uint32_t schema_version = 0;
  std::string key_id;
  support::Json manifest;  // as received; read as a RuntimeManifest only after the signature verified
  std::string signature;   // standard base64 of 64 bytes
};

struct RuntimeManifest {
  std::string runtime_id;
  std::string platform;
  std::string zentrik_sha;
  std::string python_version;
  std::string python_sha256;
  std::string archive;
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  std::string executable;
  std::string installer;
  std::vector<std::string> capabilities;
  std::string created_at;

  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

struct VerifiedRuntime {
  RuntimeManifest manifest;
  std::string archive_path;  // "/downloads/client-runtime/{runtimeId}/{archive}"
};

// Strict record readers: every member required, an unknown member refused, exact JSON types (no
// fraction or exponent for integers, no negative or out-of-range value); the record may also be an
// array of its values in member order (4 for the envelope, 12 for the manifest). The error is the
// reader's diagnostic text.
std::expected<RuntimeEnvelope, std::string> read_runtime_envelope(const support::Json& value);
std::expected<RuntimeManifest, std::string> read_runtime_manifest(const support::Json& value);

// The bytes the envelope's signature covers: the context text, one NUL and the canonical text of
// {keyId, manifest, schemaVersion}. Fails with InvalidManifest as write_canonical_json does.
std::expected<std::string, RuntimeError> signing_payload(const RuntimeEnvelope& envelope);

// 1 to 200 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool is_valid_runtime_name(std::string_view text);

// A valid runtime name that is also free to name a folder in the runtime folder: not a pointer file
// ("current.json", "previous.json") and not a staging or temporary name (ending in ".partial").
bool is_valid_runtime_id(std::string_view text);

// Standard base64 with "=" padding and no non-zero trailing bits, nothing ignored; nullopt otherwise.
std::optional<std::string> decode_strict_base64(std::string_view text);

// Checks the index's envelope for `target` against `keys` and returns its checked manifest.
// The order of the checks decides which failure a bad index gets: InvalidFeed (no runtime for the
// target, unreadable envelope), InvalidManifest "schema version", BadSignature (key, signature or
// point), InvalidManifest from the canonical form, BadSignature (verification), then the manifest's
// reading and its checks "platform", "names" (is_valid_runtime_id, then is_valid_runtime_name for the
// archive), "entry points", "digest", "size".
std::expected<VerifiedRuntime, RuntimeError> verify_runtime_index(const support::Json& index,
                                                                  std::span<const PinnedReleaseKey> keys,
                                                                  std::string_view target);

}  // namespace halvenor::runtime
