/*
 * Generates an Ed25519 key pair with libsodium when a FeedSigningKey is built, keeping the 64-byte
 * secret half in the object and the public half as standard base64 text. sign_manifest builds the
 * signed text from key id, manifest and schema version and passes it to sign. envelope wraps that
 * signature with the same fields, and index nests an envelope under one platform target.
 * sha256_hex and runtime_manifest_for give a manifest whose archive hash and size match the given
 * bytes.
 */
#include "testing/runtime_feed_signing.hpp"

#include <sodium.h>

#include <cstdlib>

namespace halvenor::testing {
namespace {

std::string base64(const unsigned char* bytes, std::size_t length) {
  // sodium_base64_encoded_len counts a terminating NUL: a 32-byte public key needs 45 bytes (44
  // characters plus NUL), and a 64-byte signature needs 89.
  std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace

FeedSigningKey::FeedSigningKey(std::string key_id) : key_id_(std::move(key_id)) {
  // Key generation and signing below depend on libsodium, so a failed initialisation aborts the
  // test program; repeated calls return without error once it is initialised.
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_bytes{};
  // The secret key goes straight into secret_key_; only the public bytes are encoded and kept.
  crypto_sign_keypair(public_bytes.data(), secret_key_.data());
  public_key_ = base64(public_bytes.data(), public_bytes.size());
}

std::string FeedSigningKey::sign(std::string_view payload) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), secret_key_.data());
  return base64(signature.data(), signature.size());
}

std::string FeedSigningKey::sign_manifest(const support::Json& manifest, std::uint32_t schema_version) const {
  support::Json signed_object{{"keyId", key_id_}, {"manifest", manifest}, {"schemaVersion", schema_version}};
  // The signed bytes are a fixed context string, one NUL byte, then the compact JSON of keyId,
  // manifest and schemaVersion; a verifier has to rebuild exactly these bytes, so changing the
  // string, the separator or the fields breaks every signature.
  std::string payload("zentrik-client-runtime-v1");
  payload.push_back('\0');
  payload += support::write_json(signed_object);
  return sign(payload);
}

support::Json FeedSigningKey::envelope(const support::Json& manifest) const {
  // The envelope always states schemaVersion 1, matching the default schema version that
  // sign_manifest signs.
  return support::Json{
      {"schemaVersion", 1}, {"keyId", key_id_}, {"manifest", manifest}, {"signature", sign_manifest(manifest)}};
}

support::Json FeedSigningKey::index(const support::Json& manifest, std::string_view target) const {
  support::Json index;
  // Indexing a null Json creates the platforms object and the target object on the way.
  index["platforms"][std::string(target)]["envelope"] = envelope(manifest);
  return index;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two hex characters per digest byte plus the NUL that sodium_bin2hex writes: 32 bytes give 65,
  // and pop_back leaves 64.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

support::Json runtime_manifest_for(std::string_view target, std::string_view runtime_id, std::string_view archive) {
  // Only runtimeId, platform, archiveSha256 and archiveSize depend on the arguments; the other
  // fields are fixed values, and the executable and installer paths match the layout of
  // TestRuntime::archive.
  return support::Json{{"runtimeId", runtime_id},
                       {"platform", target},
                       {"zentrikSha", "0123456789abcdef0123456789abcdef01234567"},
                       {"pythonVersion", "3.11.2"},
                       {"pythonSha256", std::string(64, '0')},
                       {"archive", "runtime.tar.gz"},
                       {"archiveSha256", sha256_hex(archive)},
                       {"archiveSize", archive.size()},
                       {"executable", "python/bin/python3"},
                       {"installer", "client/install.py"},
                       {"capabilities", support::Json::array({"sync"})},
                       {"createdAt", "2025-01-10T00:00:00Z"}};
}

}  // namespace halvenor::testing
