#pragma once

// A release key made at test time and the signed runtime feed documents built with it, for tests
// that need a feed the program accepts. The signed text is built with support::write_json (sorted,
// compact), independently of the program's canonical writer; the golden fixture ties both to an
// outside signer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/release_key.hpp"
#include "support/json.hpp"

namespace halvenor::testing {

class FeedSigningKey {
 public:
  // A fresh Ed25519 key pair under `key_id`.
  explicit FeedSigningKey(std::string key_id = "test-release-key-01");

  [[nodiscard]] const std::string& key_id() const noexcept { return key_id_; }
  [[nodiscard]] const std::string& public_key() const noexcept { return public_key_; }  // standard base64
  // The pin of this key; it refers to this object's texts.
  [[nodiscard]] runtime::PinnedReleaseKey pin() const noexcept { return {key_id_, public_key_}; }

  // Standard base64 of the detached signature over `payload`.
  [[nodiscard]] std::string sign(std::string_view payload) const;
  // The signature of an envelope with this key's id, `manifest` and `schema_version`.
  [[nodiscard]] std::string sign_manifest(const support::Json& manifest, std::uint32_t schema_version = 1) const;
  // {schemaVersion 1, keyId, manifest, signature}.
  [[nodiscard]] support::Json envelope(const support::Json& manifest) const;
  // {"platforms": {target: {"envelope": envelope(manifest)}}}.
  [[nodiscard]] support::Json index(const support::Json& manifest, std::string_view target) const;

 private:
  std::string key_id_;
  std::string public_key_;
  std::array<unsigned char, 64> secret_key_{};
};

// A valid manifest for `target` whose archive is `archive` (its length and lower-case SHA-256).
support::Json runtime_manifest_for(std::string_view target, std::string_view runtime_id, std::string_view archive);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace halvenor::testing
