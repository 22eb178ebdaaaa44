/*
 * Tests verify_update_package and read_update_public_key with keys and signatures made by
 * UpdateSigningKey. A valid signature, prehashed or plain, yields exactly the signed bytes.
 * Altered bytes, lines, comments, keys or encodings are refused. with_line rewrites one line of a
 * signature file, so a single field can be corrupted while the rest stays well-formed. Signatures
 * reach the verifier base64-encoded as text.
 */
#include "updater/updater_signature.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/update_signing.hpp"

namespace halvenor::updater {
namespace {

using testing::base64;
using testing::UpdateSigningKey;

const std::string kPackage = "#!/bin/sh\necho '{}'\n";

// Reads the signer's key through the same reader the product uses, so every test also goes through
// read_update_public_key.
UpdatePublicKey key_of(const UpdateSigningKey& signer) {
  auto key = read_update_public_key(signer.public_key_file_base64());
  EXPECT_TRUE(key) << key.error();
  return *key;
}

TEST(UpdaterSignature, BothAlgorithmsPassTheExactBytes) {
  const UpdateSigningKey signer;
  // Both the prehashed and the plain signature forms must verify.
  for (const bool prehashed : {true, false}) {
    const auto verified = verify_update_package(kPackage, signer.sign(kPackage, prehashed), key_of(signer));
    ASSERT_TRUE(verified) << verified.error();
    // The result carries the verified bytes, which must equal the input exactly.
    EXPECT_EQ(verified->bytes(), kPackage);
  }
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(std::string file, std::size_t index, std::string_view line) {
  std::size_t start = 0;
  // Skips `index` newlines. For "a\nb\nc\n" with index 1, start becomes 2 and end 3, so only "b"
  // is replaced and its newline stays.
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  const auto end = file.find('\n', start);
  return file.replace(start, end - start, line);
}

TEST(UpdaterSignature, RefusesEverythingButAValidSignatureByOurKey) {
  const UpdateSigningKey signer;
  const UpdateSigningKey stranger;
  const std::string file = signer.signature_file(kPackage, true, "trusted");
  std::string flipped = kPackage;
  flipped[3] ^= 0x01;
  UpdateSigningKey same_id_other_key;
  // Same key id but another key, so a matching id alone must not be enough to verify.
  same_id_other_key.key_id = signer.key_id;

  struct Case {
    std::string name;
    std::string bytes;
    std::string signature;
  };
  const Case cases[] = {
      {"one flipped byte", flipped, signer.sign(kPackage)},
      {"another key id", kPackage, stranger.sign(kPackage)},
      {"another key with our id", kPackage, same_id_other_key.sign(kPackage)},
      {"altered trusted comment", kPackage, base64(with_line(file, 2, "trusted comment: altered"))},
      {"global signature of another comment", kPackage,
       base64(with_line(signer.signature_file(kPackage, true, "a"), 2, "trusted comment: b"))},
      {"signature not base64", kPackage, "not base64!"},
      {"signature line not base64", kPackage, base64(with_line(file, 1, "%%%%"))},
      {"unknown algorithm", kPackage, base64(with_line(file, 1, base64("Ex" + std::string(72, 'a'))))},
      {"missing lines", kPackage, base64(file.substr(0, file.find("trusted comment")))},
      {"extra line", kPackage, base64(file + "more\n")},
      {"empty", kPackage, ""},
  };
  // Each case uses the genuine signer's key, so only the bytes or the signature differ.
  for (const auto& c : cases) EXPECT_FALSE(verify_update_package(c.bytes, c.signature, key_of(signer))) << c.name;
}

TEST(UpdaterSignature, RefusesKeysThatAreNotAKeyFile) {
  const UpdateSigningKey signer;
  // The short key is one byte shorter than the layout in the last case; the other cases change the
  // algorithm prefix or drop the comment line.
  const std::string cases[] = {
      "",
      "bm90IGEga2V5",                                     // "not a key"
      base64("untrusted comment: x\n" + base64("Ed" + std::string(39, 'k')) + "\n"),  // short key
      base64("untrusted comment: x\n" + base64("Ex" + std::string(40, 'k')) + "\n"),  // other algorithm
      base64(base64("Ed" + std::string(40, 'k')) + "\n"),                            // no comment line
  };
  for (const auto& text : cases) EXPECT_FALSE(read_update_public_key(text)) << text;
  // The genuine key file still reads, so the refusals above come from the altered inputs.
  EXPECT_TRUE(read_update_public_key(signer.public_key_file_base64()));
}

}  // namespace
}  // namespace halvenor::updater
