// PKCE values and the shape of authorization tokens.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connection/pkce.hpp"

namespace halvenor::connection {
namespace {

// pkce_challenge must reproduce a fixed verifier and challenge pair. That requires the S256
// method: SHA-256 of the verifier in base64url without padding.
TEST(Pkce, MatchesTheS256ExampleOfRfc7636) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Three starts share one set for states and verifiers, so no value may repeat across starts or
// between a state and a verifier.
TEST(Pkce, DrawsFreshTokenShapedValuesForEveryStart) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const PkceValues values = generate_pkce();
    EXPECT_TRUE(is_authorization_token(values.state)) << values.state;
    EXPECT_TRUE(is_authorization_token(values.code_verifier.view()));
    EXPECT_EQ(values.code_challenge, pkce_challenge(values.code_verifier.view()));
    // insert().second is false for a value already seen.
    EXPECT_TRUE(seen.insert(values.state).second);
    EXPECT_TRUE(seen.insert(std::string(values.code_verifier.view())).second);
  }
}

// The length must be exactly 43, and every character must be a base64url letter, digit, '-' or
// '_'.
TEST(AuthorizationToken, IsExactly43Base64UrlCharacters) {
  const std::string valid(43, 'a');
  EXPECT_TRUE(is_authorization_token(valid));
  EXPECT_TRUE(is_authorization_token("AZaz09-_AZaz09-_AZaz09-_AZaz09-_AZaz09-_AZa"));
  EXPECT_FALSE(is_authorization_token(std::string(42, 'a')));
  EXPECT_FALSE(is_authorization_token(std::string(44, 'a')));
  // '\0' keeps the string at 43 characters, so it is rejected by the character check, not the
  // length check.
  for (const char bad : {'+', '/', '=', ' ', '.', '\0'}) {
    std::string text = valid;
    text[20] = bad;
    EXPECT_FALSE(is_authorization_token(text)) << int(bad);
  }
}

}  // namespace
}  // namespace halvenor::connection
