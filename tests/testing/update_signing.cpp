/*
 * Produces minisign-format keys and signatures for tests with libsodium Ed25519. The constructor
 * makes a fresh keypair and a random 8-byte key id. The public-key file and each signature file
 * are built from "Ed"/"ED" + key id + key-or-signature, base64-encoded. signature_file signs
 * either the bytes or their 64-byte BLAKE2b hash, then adds a global signature over that signature
 * and the trusted comment.
 */
#include "testing/update_signing.hpp"

#include <sodium.h>

namespace halvenor::testing {

std::string base64(std::string_view bytes) {
  // The encoded length counts sodium's terminating NUL; for example, 3 bytes give 4 characters
  // plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

UpdateSigningKey::UpdateSigningKey() {
  // libsodium must be initialised before the keypair and random id are made; a negative result
  // leaves no usable key, so the process stops.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key.data(), secret_key.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string UpdateSigningKey::public_key_file_base64() const {
  std::string line = "Ed";
  // 2-byte algorithm, 8-byte id and 32-byte key make 42 bytes before encoding.
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  // The tool names the key by its id, as hexadecimal of the little-endian number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id_text;
  // Bytes 01 02 … 08 give "0807060504030201".
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    id_text += kHex[*byte >> 4];
    id_text += kHex[*byte & 0x0f];
  }
  // Encoded twice: the key line inside the file, then the whole two-line file.
  return base64("untrusted comment: minisign public key: " + id_text + "\n" + base64(line) + "\n");
}

std::string UpdateSigningKey::sign_raw(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_key.data());
  return signature;
}

std::string UpdateSigningKey::signature_file(std::string_view bytes, bool prehashed,
                                             std::string_view trusted_comment) const {
  std::string signed_message(bytes);
  if (prehashed) {
    unsigned char hash[64];
    // Unkeyed BLAKE2b-512 (nullptr, 0); the 64-byte hash replaces the message that gets signed.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    signed_message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  const std::string signature = sign_raw(signed_message);
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line += signature;
  // The global signature covers the signature followed by the trusted comment, so changing either
  // makes verification fail.
  const std::string global = sign_raw(signature + std::string(trusted_comment));
  return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string UpdateSigningKey::sign(std::string_view bytes, bool prehashed, std::string_view trusted_comment) const {
  return base64(signature_file(bytes, prehashed, trusted_comment));
}

std::string fake_program(std::string_view marker, std::string_view version) {
  // The marker only lands in a shell comment, letting builds differ in bytes while printing the
  // same line.
  return "#!/bin/sh\n# " + std::string(marker) + "\necho '{\"diagnostics\":true,\"version\":\"" + std::string(version) +
         "\"}'\n";
}

std::string failing_program() { return "#!/bin/sh\necho '{\"diagnostics\":false}'\nexit 1\n"; }
std::string silent_program() { return "#!/bin/sh\nexit 0\n"; }
std::string hanging_program() { return "#!/bin/sh\nexec sleep 600\n"; }

}  // namespace halvenor::testing
