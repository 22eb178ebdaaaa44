#pragma once
// The update package's signature, in the signing tool's (minisign) format.
//
// The public key is given as standard base64 of the tool's two-line key file: a comment line, then a
// line of base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file has four
// lines: an untrusted comment; base64 of the algorithm ("Ed": the bytes are signed, "ED": their
// BLAKE2b-512 hash is), the key id and the 64-byte signature; "trusted comment: " and its text; base64
// of the global signature over the signature followed by the trusted comment's text.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace halvenor::updater {

struct UpdatePublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads the base64 of the key file; an error for anything else.
[[nodiscard]] std::expected<UpdatePublicKey, std::string> read_update_public_key(std::string_view base64_file);

// Downloaded bytes whose signature was checked; only verify_update_package makes one, so an installer
// that takes it can only ever be handed verified bytes.
class VerifiedPackage {
 public:
  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }

 private:
  friend std::expected<VerifiedPackage, std::string> verify_update_package(std::string bytes,
                                                                           std::string_view signature_base64,
                                                                           const UpdatePublicKey& key);
  explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// Checks `bytes` against the base64 of a signature file: the key id must be ours, the signature and
// the global signature strict Ed25519 signatures by our key.
[[nodiscard]] std::expected<VerifiedPackage, std::string> verify_update_package(std::string bytes,
                                                                               std::string_view signature_base64,
                                                                               const UpdatePublicKey& key);

}  // namespace halvenor::updater
