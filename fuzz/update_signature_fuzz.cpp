// sources: */updater_signature.cpp
// packages: libsodium
// Any bytes as the update key file and as the signature file of a package: the readers never crash; an
// accepted key reads back the same from the file written for it; an accepted signature holds for those
// bytes only and with that trusted comment only. The input is base64-encoded here first, so the fuzzer
// works on the files' lines; it is also tried as base64 itself.
//
// The key is made from a fixed seed (all bytes 7) with the key id "fuzz-key", so that seeds can carry
// real signatures: a seed of the signature file signs kPackage with that key.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/updater_signature.hpp"

namespace {

using halvenor::updater::UpdatePublicKey;

constexpr std::string_view kPackage = "halvenor package bytes";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

const UpdatePublicKey& fuzz_key() {
  static const UpdatePublicKey key = [] {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    UpdatePublicKey made;
    crypto_sign_seed_keypair(made.key.data(), secret.data(), seed.data());
    constexpr std::string_view id = "fuzz-key";
    std::copy(id.begin(), id.end(), made.key_id.begin());
    return made;
  }();
  return key;
}

std::string key_file(const UpdatePublicKey& key) {
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  line.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return "untrusted comment: public key\n" + base64(line) + "\n";
}

// The signature file with another trusted comment, or nothing when it has no such line.
std::string with_other_trusted_comment(std::string_view file) {
  const auto at = file.find("\ntrusted comment: ");
  const auto end = at == std::string_view::npos ? at : file.find('\n', at + 1);
  if (end == std::string_view::npos) return {};
  return std::string(file.substr(0, at)) + "\ntrusted comment: changed" +
         std::string(file.substr(end));
}

void check_key(std::string_view base64_file) {
  const auto key = halvenor::updater::read_update_public_key(base64_file);
  if (!key) return;
  const auto again = halvenor::updater::read_update_public_key(base64(key_file(*key)));
  if (!again || again->key != key->key || again->key_id != key->key_id) std::abort();
}

void check_signature(std::string_view file, std::string_view base64_file) {
  const auto& key = fuzz_key();
  if (!halvenor::updater::verify_update_package(std::string(kPackage), base64_file, key)) return;
  if (halvenor::updater::verify_update_package(std::string(kPackage) + "!", base64_file, key)) std::abort();
  if (halvenor::updater::verify_update_package(std::string(kPackage.substr(1)), base64_file, key)) std::abort();
  const auto changed = with_other_trusted_comment(file);
  if (!changed.empty() && changed != file &&
      halvenor::updater::verify_update_package(std::string(kPackage), base64(changed), key)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = base64(input);
  check_key(encoded);
  check_key(input);
  check_signature(input, encoded);
  check_signature({}, input);
  return 0;
}
