#pragma once
// A signing key made at test time, signing update packages in the signing tool's format, and a fake
// package: a script that passes the updater's self-test (or fails it in a chosen way).

#include <array>
#include <string>
#include <string_view>

namespace halvenor::testing {

class UpdateSigningKey {
 public:
  UpdateSigningKey();

  // Standard base64 of the two-line public-key file: what the program is configured with.
  [[nodiscard]] std::string public_key_file_base64() const;
  // Standard base64 of a signature file for `bytes`. `prehashed`: algorithm "ED" (BLAKE2b-512 of the
  // bytes), else "Ed".
  [[nodiscard]] std::string sign(std::string_view bytes, bool prehashed = true,
                                 std::string_view trusted_comment = "timestamp:1700000000\tfile:halvenor") const;
  // The raw pieces, for tests that build a signature file by hand.
  [[nodiscard]] std::string signature_file(std::string_view bytes, bool prehashed,
                                           std::string_view trusted_comment) const;
  [[nodiscard]] std::string sign_raw(std::string_view message) const;  // the 64-byte signature

  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
};

[[nodiscard]] std::string base64(std::string_view bytes);

// A shell script standing in for a new build of the program that calls itself `version`: started with
// the self-test switch it prints one JSON line naming that version and exits 0.
[[nodiscard]] std::string fake_program(std::string_view marker = "new build", std::string_view version = "9.9.9");
// Scripts that fail the self-test: exit 1, print nothing, or hang.
[[nodiscard]] std::string failing_program();
[[nodiscard]] std::string silent_program();
[[nodiscard]] std::string hanging_program();

}  // namespace halvenor::testing
