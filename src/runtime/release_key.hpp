#pragma once

// The release key that signs the client-runtime feed. Only the public half is built into the program;
// the same id and key are handed to the sync client in release-trust.json. Tests pass their own key
// table instead of this one.

#include <array>
#include <string_view>

namespace halvenor::runtime {

struct PinnedReleaseKey {
  std::string_view key_id;      // 19 characters: lower-case letters, digits and hyphens
  std::string_view public_key;  // standard base64 of the 32-byte Ed25519 public key (44 characters)
};

inline constexpr PinnedReleaseKey kReleaseKey{
    .key_id = "zentrik-runtime-k01",
    .public_key = "6GwPGhXv+iNV3OmPmbdYqNomIHBVaCxrEMqKS6qEmnw=",
};

// The table searched for an envelope's key id: exactly one entry in the program.
inline constexpr std::array<PinnedReleaseKey, 1> pinned_release_keys{kReleaseKey};

}  // namespace halvenor::runtime
