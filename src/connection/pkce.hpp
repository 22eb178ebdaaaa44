#pragma once

// PKCE with the "S256" method (RFC 7636) and the random `state` of a browser authorization, plus the
// shape test of the 43-character tokens that the service and the callback exchange.

#include <string>
#include <string_view>

#include "support/secret.hpp"

namespace halvenor::connection {

inline constexpr std::size_t kAuthorizationTokenLength = 43;

struct PkceValues {
  std::string state;  // 32 random bytes, base64url without padding
  support::SecretString code_verifier;  // 32 further random bytes, encoded the same way
  std::string code_challenge;  // base64url(SHA-256(verifier)) without padding
};

// Fresh values from the operating system's secure random source.
[[nodiscard]] PkceValues generate_pkce();

// The S256 challenge of a verifier: base64url without padding of the SHA-256 of its ASCII bytes.
[[nodiscard]] std::string pkce_challenge(std::string_view code_verifier);

// Exactly 43 bytes, each one of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] bool is_authorization_token(std::string_view text) noexcept;

}  // namespace halvenor::connection
