/*
 * Checks the one compiled-in pinned release key. Its id must be 19 characters of lowercase
 * letters, digits and hyphens. Its key must be 44 characters of standard padded base64 that decode
 * to 32 bytes and convert to a Curve25519 key, which requires a valid Ed25519 point.
 */
#include "runtime/release_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

namespace halvenor::runtime {
namespace {

TEST(ReleaseKey, IsOneWellFormedEd25519PublicKey) {
  ASSERT_EQ(pinned_release_keys.size(), 1u);
  const auto& key = pinned_release_keys[0];
  ASSERT_EQ(key.key_id.size(), 19u);
  for (const char c : key.key_id) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << key.key_id;
  }
  ASSERT_EQ(key.public_key.size(), 44u);
  // The spare 33rd byte lets a key text that is slightly too long decode, so it fails the length
  // check below instead of the decode.
  std::array<unsigned char, 33> bytes{};
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(bytes.data(), bytes.size(), key.public_key.data(), key.public_key.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(length, 32u);
  // A key that is not a valid point would make every envelope fail.
  std::array<unsigned char, 32> x25519{};
  // The conversion returns nonzero when the 32 bytes are not the encoding of a curve point.
  EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(x25519.data(), bytes.data()), 0);
}

}  // namespace
}  // namespace halvenor::runtime
