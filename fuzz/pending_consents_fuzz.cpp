// sources: sync/*.cpp notifications/*.cpp legacy/*.cpp runtime/*.cpp connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson zlib
// Any bytes as the sync client's pending-consents.json: the reader never crashes; what it keeps is at
// most 50 items with valid keys and fields of at most 200 characters, and that list written back as
// the client's file is read again to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "connection/utf8.hpp"
#include "fuzz_home.hpp"
#include "support/files.hpp"
#include "sync/consents.hpp"

namespace {

using namespace halvenor;

bool within(const std::string& text) {
  return connection::utf8::utf16_length(text) &&
         connection::utf8::first_scalar_values(text, sync::kMaxConsentFieldLength).size() == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& home = fuzzing::fuzz_home();
  const auto file = support::DataFolder(home).client() / "pending-consents.json";
  fuzzing::write_file(file, input);

  const auto consents = sync::read_pending_consents(home);
  if (consents.size() > sync::kMaxPendingConsents) std::abort();
  for (const auto& consent : consents) {
    if (!sync::is_valid_consent_key(consent.key) || !within(consent.key) || !within(consent.kind) ||
        !within(consent.title) || !within(consent.detail)) {
      std::abort();
    }
  }
  if (consents.empty()) return 0;

  support::OrderedJson written = support::OrderedJson::object();
  written["items"] = consents;
  fuzzing::write_file(file, support::write_json(written));
  if (sync::read_pending_consents(home) != consents) std::abort();
  return 0;
}
