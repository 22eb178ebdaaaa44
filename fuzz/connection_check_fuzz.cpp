// sources: sync/*.cpp notifications/*.cpp legacy/*.cpp runtime/*.cpp connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson zlib
// Any bytes as the output of the sync client's connection check: the reader never crashes; what it
// accepts has a time and stays within its limits; written as the window gets it and printed again
// after a log line, it reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/utf8.hpp"
#include "sync/connection_check.hpp"

namespace {

using namespace halvenor::sync;

bool within(const std::string& text) {
  const auto length = halvenor::connection::utf8::utf16_length(text);
  return length && halvenor::connection::utf8::first_scalar_values(text, 600).size() == text.size();
}

bool within(const std::optional<std::string>& text) { return !text || within(*text); }

void check_limits(const ConnectionCheck& record) {
  if (record.checked_at.empty() || record.apps.size() > 10) std::abort();
  for (const auto& app : record.apps) {
    if (app.services.size() > 5 || app.projects.size() > 100 || !within(app.reason)) std::abort();
    if (app.work_sessions && (!within(app.work_sessions->status) || !within(app.work_sessions->code) ||
                              !within(app.work_sessions->at))) {
      std::abort();
    }
    for (const auto& folder : app.projects) {
      if (!within(folder.project_id) || !within(folder.reason)) std::abort();
    }
    for (const auto& service : app.services) {
      if (!within(service.reason) || !within(service.message)) std::abort();
      if (service.projects && service.projects->size() > 20) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)read_connection_check_document(input);
  const auto record = parse_connection_check(input);
  if (!record) return 0;
  check_limits(*record);

  const std::string printed =
      "client 1.0 starting\r\n" + halvenor::support::write_json(halvenor::support::OrderedJson(*record)) + "\n";
  const auto again = parse_connection_check(printed);
  if (!again || *again != *record) std::abort();
  return 0;
}
