#include "connection/pkce.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace halvenor::connection {

namespace {

constexpr std::size_t kRandomBytes = 32;

// base64url without padding of `bytes`; 32 bytes give 43 characters.
template <class Text>
Text base64url(const unsigned char* bytes, std::size_t size) {
  Text text;
  text.resize(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

template <class Text>
Text random_token() {
  std::array<unsigned char, kRandomBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  Text token = base64url<Text>(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

void ensure_sodium() {
  // Without an initialised library libsodium's random source is not guaranteed to be usable; a failure
  // here leaves no secure source at all, and no authorization can be made safely.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

PkceValues generate_pkce() {
  ensure_sodium();
  PkceValues values;
  values.state = random_token<std::string>();
  values.code_verifier = random_token<support::SecretString>();
  values.code_challenge = pkce_challenge(values.code_verifier.view());
  return values;
}

std::string pkce_challenge(std::string_view code_verifier) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(code_verifier.data()),
                     code_verifier.size());
  return base64url<std::string>(digest.data(), digest.size());
}

bool is_authorization_token(std::string_view text) noexcept {
  return text.size() == kAuthorizationTokenLength && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

}  // namespace halvenor::connection
