/*
 * Checks the signed runtime feed for one target and returns its manifest only once the signature
 * has verified. verify_runtime_index walks the index to the target's envelope and reads it
 * strictly. It looks the key id up in the pinned table, decodes key and signature, rebuilds the
 * signed bytes with signing_payload and verifies them with libsodium. Only then is the manifest
 * read and its names, paths, digest and size checked. Both record readers share record_members,
 * which matches members to a name table, and take, which converts them while keeping the first
 * error.
 */
#include "runtime/runtime_feed.hpp"

#include <algorithm>
#include <array>
#include <sodium.h>

#include "runtime/canonical_json.hpp"
#include "runtime/runtime_folders.hpp"
#include "runtime/runtime_paths.hpp"
#include "runtime/runtime_pointer.hpp"

namespace halvenor::runtime {
namespace {

using support::Json;

// The type names go into reader diagnostics; signed and unsigned integers both read as "integer".
std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The values of a record's members in table order, from an object (every member required, none
// unknown) or from an array of exactly as many values.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> record_members(const Json& value, std::string_view record,
                                                                      const std::array<std::string_view, N>& names) {
  // Slots start null so that a member the object lacks is caught by the last loop.
  std::array<const Json*, N> members{};
  if (value.is_array()) {
    // The array form is positional. For the envelope, [1, "k", {...}, "sig"] fills schemaVersion,
    // keyId, manifest and signature in that order, and 3 or 5 values are refused.
    if (value.size() != N) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record) + " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
    return members;
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json_type_name(value) + ", expected struct " + std::string(record));
  }
  // Each member name is looked up in the table, and the first unknown one ends the reading. An
  // object that both lacks a member and has an unknown one therefore reports the unknown one.
  for (const auto& [name, member] : value.items()) {
    std::size_t i = 0;
    while (i < N && names[i] != name) ++i;
    if (i == N) return std::unexpected("unknown field `" + name + "`");
    members[i] = &member;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i] == nullptr) return std::unexpected("missing field `" + std::string(names[i]) + "`");
  }
  return members;
}

// One member converted to T with support::json_as (exact types, integers in T's range only).
template <class T>
bool take(const Json& value, std::string_view name, T& out, std::string& error) {
  // Once an error is set, every later call does nothing, so the readers call take for each member
  // in turn and report only the first failure.
  if (!error.empty()) return false;
  auto converted = support::json_as<T>(value);
  if (!converted) {
    error = "invalid value for `" + std::string(name) + "`: " + json_type_name(value);
    return false;
  }
  out = std::move(*converted);
  return true;
}

RuntimeError failure(RuntimeErrorKind kind, std::string detail = {}) {
  return RuntimeError{.kind = kind, .detail = std::move(detail)};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the 32 bytes decompress to a point of the curve. Adding the base point decompresses its
// operand without libsodium's stricter subgroup and small-order checks, which the verification
// itself applies later.
bool is_curve_point(const unsigned char* key) {
  static constexpr std::array<unsigned char, 32> kBasePoint{
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::array<unsigned char, 32> sum{};
  // crypto_core_ed25519_add returns non-zero when an operand does not decode to a point; the sum
  // itself is discarded.
  return crypto_core_ed25519_add(sum.data(), key, kBasePoint.data()) == 0;
}

}  // namespace

std::expected<RuntimeEnvelope, std::string> read_runtime_envelope(const Json& value) {
  static constexpr std::array<std::string_view, 4> kNames{"schemaVersion", "keyId", "manifest", "signature"};
  const auto members = record_members(value, "RuntimeEnvelope", kNames);
  if (!members) return std::unexpected(members.error());
  RuntimeEnvelope envelope;
  std::string error;
  // schema_version is unsigned 32-bit, so a negative or larger number is a reading error here
  // rather than a version mismatch.
  take(*(*members)[0], kNames[0], envelope.schema_version, error);
  take(*(*members)[1], kNames[1], envelope.key_id, error);
  envelope.manifest = *(*members)[2];
  take(*(*members)[3], kNames[3], envelope.signature, error);
  if (!error.empty()) return std::unexpected(error);
  return envelope;
}

std::expected<RuntimeManifest, std::string> read_runtime_manifest(const Json& value) {
  static constexpr std::array<std::string_view, 12> kNames{
      "runtimeId",     "platform",    "zentrikSha", "pythonVersion", "pythonSha256", "archive",
      "archiveSha256", "archiveSize", "executable", "installer",     "capabilities", "createdAt"};
  const auto members = record_members(value, "RuntimeManifest", kNames);
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  RuntimeManifest manifest;
  std::string error;
  take(*m[0], kNames[0], manifest.runtime_id, error);
  take(*m[1], kNames[1], manifest.platform, error);
  take(*m[2], kNames[2], manifest.zentrik_sha, error);
  take(*m[3], kNames[3], manifest.python_version, error);
  take(*m[4], kNames[4], manifest.python_sha256, error);
  take(*m[5], kNames[5], manifest.archive, error);
  take(*m[6], kNames[6], manifest.archive_sha256, error);
  // archive_size is unsigned 64-bit: a negative or fractional size fails here, before the range
  // check in verify_runtime_index.
  take(*m[7], kNames[7], manifest.archive_size, error);
  take(*m[8], kNames[8], manifest.executable, error);
  take(*m[9], kNames[9], manifest.installer, error);
  take(*m[10], kNames[10], manifest.capabilities, error);
  take(*m[11], kNames[11], manifest.created_at, error);
  if (!error.empty()) return std::unexpected(error);
  return manifest;
}

std::expected<std::string, RuntimeError> signing_payload(const RuntimeEnvelope& envelope) {
  // The signed object holds every envelope member but the signature, under the same JSON names as
  // in the feed.
  Json signed_object = Json::object();
  signed_object["keyId"] = envelope.key_id;
  signed_object["manifest"] = envelope.manifest;
  signed_object["schemaVersion"] = envelope.schema_version;
  std::string payload(kSigningContext);
  // The NUL ends the context text, so the context and the canonical JSON cannot run into each
  // other.
  payload.push_back('\0');
  if (auto written = write_canonical_json(signed_object, payload); !written) return std::unexpected(written.error());
  return payload;
}

bool is_valid_runtime_name(std::string_view text) {
  // With no slash allowed and no leading dot, a name is one path component and never "." or "..".
  // For example, "rt-1.2" passes, while ".rt" and "a/b" do not.
  if (text.empty() || text.size() > 200 || text.front() == '.') return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool is_valid_runtime_id(std::string_view text) {
  // The id names a folder beside the pointer files and the staging folders: taking one of their names
  // would let an installation delete a pointer or block every later one.
  return is_valid_runtime_name(text) && text != kCurrentPointerFile && text != kPreviousPointerFile &&
         !text.ends_with(kStagingSuffix);
}

std::optional<std::string> decode_strict_base64(std::string_view text) {
  // Each four characters decode to at most three bytes, plus slack. A 44-character key gets a
  // 36-byte buffer and decodes to 32 bytes; an 88-character signature gets 69 and decodes to 64.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No end pointer: libsodium then refuses text that is not consumed whole.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::expected<VerifiedRuntime, RuntimeError> verify_runtime_index(const Json& index,
                                                                  std::span<const PinnedReleaseKey> keys,
                                                                  std::string_view target) {
  // 1-2: the target's entry; a level that is not an object counts as missing.
  const auto member = [](const Json& object, std::string_view name) -> const Json* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
  };
  const Json* platforms = member(index, "platforms");
  const Json* entry = platforms != nullptr ? member(*platforms, target) : nullptr;
  // A missing "platforms" member and a missing target both give this failure, with the target
  // named in the detail.
  if (entry == nullptr) return std::unexpected(failure(RuntimeErrorKind::InvalidFeed, "no runtime for " + std::string(target)));
  const Json* envelope_value = member(*entry, "envelope");
  // A missing envelope is read as this static null, so the reader reports "invalid type: null" and
  // the result is InvalidFeed.
  static const Json kNull;

  // 3-4
  auto envelope = read_runtime_envelope(envelope_value != nullptr ? *envelope_value : kNull);
  if (!envelope) return std::unexpected(failure(RuntimeErrorKind::InvalidFeed, envelope.error()));
  // The version is checked before the key lookup, so an unsupported version is reported even when
  // the key id is unknown.
  if (envelope->schema_version != 1) return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, "schema version"));

  // 5-8
  const PinnedReleaseKey* pinned = nullptr;
  for (const auto& key : keys) {
    if (key.key_id == envelope->key_id) {
      pinned = &key;
      break;
    }
  }
  if (pinned == nullptr) return std::unexpected(failure(RuntimeErrorKind::BadSignature));
  const auto public_key = decode_strict_base64(pinned->public_key);
  // The pinned key must decode to exactly crypto_sign_PUBLICKEYBYTES (32) bytes, and the signature
  // to crypto_sign_BYTES (64).
  if (!public_key || public_key->size() != crypto_sign_PUBLICKEYBYTES) {
    return std::unexpected(failure(RuntimeErrorKind::BadSignature));
  }
  const auto signature = decode_strict_base64(envelope->signature);
  if (!signature || signature->size() != crypto_sign_BYTES) return std::unexpected(failure(RuntimeErrorKind::BadSignature));
  // libsodium must be initialised before its primitives are used; a negative return ends the check
  // as a bad signature.
  if (sodium_init() < 0) return std::unexpected(failure(RuntimeErrorKind::BadSignature));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(public_key->data());
  if (!is_curve_point(key_bytes)) return std::unexpected(failure(RuntimeErrorKind::BadSignature));

  // 9-10: libsodium's check is the strict one (scalar below the group order, no small-order key or R,
  // R compared by its encoding).
  const auto payload = signing_payload(*envelope);
  // The payload is built only after the key and signature have decoded, which fixes the failure
  // order the header lists.
  if (!payload) return std::unexpected(payload.error());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  key_bytes) != 0) {
    return std::unexpected(failure(RuntimeErrorKind::BadSignature));
  }

  // 11-12
  auto manifest = read_runtime_manifest(envelope->manifest);
  if (!manifest) return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, manifest.error()));
  // The signed platform must equal the target it was found under. A validly signed manifest for
  // another target, placed under this one, is therefore refused.
  if (manifest->platform != target) return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, "platform"));
  // The runtime id becomes a folder name, and the archive name becomes the last segment of the
  // download path.
  if (!is_valid_runtime_id(manifest->runtime_id) || !is_valid_runtime_name(manifest->archive)) {
    return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, "names"));
  }
  if (!is_plain_relative_path(manifest->executable) || !is_plain_relative_path(manifest->installer)) {
    return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, "entry points"));
  }
  if (manifest->archive_sha256.size() != 64 ||
      !std::ranges::all_of(manifest->archive_sha256, [](char c) { return is_hex_digit(c); })) {
    return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, "digest"));
  }
  // Both bounds are inclusive: sizes from 1 byte up to kMaxArchiveSize (256 MiB) are accepted, and
  // 0 is refused.
  if (manifest->archive_size < 1 || manifest->archive_size > kMaxArchiveSize) {
    return std::unexpected(failure(RuntimeErrorKind::InvalidManifest, "size"));
  }

  // 13
  std::string archive_path = std::string(kRuntimeDownloadPath) + manifest->runtime_id + "/" + manifest->archive;
  // For runtimeId "rt-1" and archive "rt.tar.gz" the path is
  // "/downloads/client-runtime/rt-1/rt.tar.gz"; both names were checked, so neither adds a slash.
  return VerifiedRuntime{.manifest = std::move(*manifest), .archive_path = std::move(archive_path)};
}

}  // namespace halvenor::runtime
