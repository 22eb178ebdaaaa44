/*
 * Reads the signing tool's base64 key and signature files and checks a package against them with
 * libsodium. Each file is decoded strictly, then split into lines, then each line is decoded and
 * split at fixed byte offsets. A package passes only if the key ids match, the package signature
 * verifies, and the global signature over the signature plus the trusted comment verifies. The
 * bytes are moved into a VerifiedPackage only after all three checks pass.
 */
#include "updater/updater_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace halvenor::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Strict standard base64 (padding required, no white space, no stray bits).
std::optional<std::string> decode_base64(std::string_view text) {
  // sodium_init may be called repeatedly; it returns a negative value only on failure.
  if (sodium_init() < 0) return std::nullopt;
  // The buffer is at least 3 bytes per 4 characters. For example, 56 characters give room for 45
  // bytes, while a 42-byte key line needs 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Checking that end reached the last character rejects input that decodes only in part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a small text file; one final line break is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Only one final break is dropped: "a\n\n" gives the lines "a" and "". An empty text gives one
  // empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find('\n', start);
    lines.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return lines;
    start = at + 1;
  }
}

// Both callers pass a signature of exactly 64 bytes, which is the length
// crypto_sign_verify_detached reads.
bool verify(std::string_view signature, std::string_view message, const UpdatePublicKey& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace

std::expected<UpdatePublicKey, std::string> read_update_public_key(std::string_view base64_file) {
  const auto file = decode_base64(base64_file);
  if (!file) return std::unexpected("the update public key is not base64");
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("the update public key is not a two-line key file");
  }
  const auto line = decode_base64(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id at offset 2 and 32 of key at offset 10, which
  // match the copies below.
  if (!line || line->size() != 42 || !line->starts_with("Ed")) {
    return std::unexpected("the update public key line is not an Ed25519 key");
  }
  UpdatePublicKey key;
  std::copy_n(line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(line->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<VerifiedPackage, std::string> verify_update_package(std::string bytes, std::string_view signature_base64,
                                                                 const UpdatePublicKey& key) {
  const auto file = decode_base64(signature_base64);
  if (!file) return std::unexpected("the signature is not base64");
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("the signature file does not have its four lines");
  }
  const auto signature_line = decode_base64(lines[1]);
  const auto global_signature = decode_base64(lines[3]);
  // 74 bytes are the 2-byte algorithm, the 8-byte key id and the 64-byte signature, which the
  // substr offsets below rely on.
  if (!signature_line || signature_line->size() != 74 || !global_signature || global_signature->size() != 64) {
    return std::unexpected("the signature file's signature lines are unreadable");
  }
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  const std::string_view key_id = std::string_view(*signature_line).substr(2, 8);
  const std::string_view signature = std::string_view(*signature_line).substr(10, 64);
  // The lambda compares a char from the string with an unsigned char from the key, converting the
  // char so that bytes above 127 compare equal.
  if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin(),
                  [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
    return std::unexpected("the package was signed with another key");
  }
  bool signed_ok = false;
  if (algorithm == "Ed") {
    signed_ok = verify(signature, bytes, key);
  } else if (algorithm == "ED") {
    // BLAKE2b with a 64-byte output and no key. The static_assert fixes that size, which is the
    // message length the signature covers.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    static_assert(sizeof hash == 64);
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    signed_ok = verify(signature, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), key);
  } else {
    return std::unexpected("the signature algorithm is unknown");
  }
  if (!signed_ok) return std::unexpected("the package's signature does not match");
  // The global signature covers the 64 raw signature bytes followed by the trusted comment's text
  // without its prefix. This binds that comment to this exact signature.
  std::string global_message(signature);
  global_message += lines[2].substr(kTrustedPrefix.size());
  if (!verify(*global_signature, global_message, key)) {
    return std::unexpected("the signature's trusted comment does not match");
  }
  return VerifiedPackage(std::move(bytes));
}

}  // namespace halvenor::updater
