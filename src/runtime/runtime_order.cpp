/*
 * Orders runtimes in time: runtime_time_key takes `created_at` when it parses and otherwise the
 * day at the front of the id, and manifest_is_older compares two such keys.
 */
#include "runtime/runtime_order.hpp"

#include <algorithm>
#include <string>

namespace halvenor::runtime {

std::optional<support::UtcInstant> runtime_time_key(std::string_view runtime_id,
                                                    std::optional<std::string_view> created_at) {
  if (created_at) {
    if (auto instant = support::parse_rfc3339(*created_at)) return instant;
  }
  // Requires eight digits then '-': "12345678-x" passes this test and becomes
  // "1234-56-78T00:00:00Z", which parse_rfc3339 then rejects as month 56.
  if (runtime_id.size() < 9 || runtime_id[8] != '-' ||
      !std::all_of(runtime_id.begin(), runtime_id.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string day = std::string(runtime_id.substr(0, 4)) + "-" + std::string(runtime_id.substr(4, 2)) + "-" +
                          std::string(runtime_id.substr(6, 2)) + "T00:00:00Z";
  return support::parse_rfc3339(day);
}

bool manifest_is_older(const RuntimeManifest& manifest, const RuntimePointer& pointer) {
  const auto offered = runtime_time_key(manifest.runtime_id, manifest.created_at);
  const auto installed = runtime_time_key(pointer.runtime_id, pointer.created_at);
  // A missing key on either side gives false, so an undatable runtime never makes the manifest
  // count as older.
  return offered && installed && *offered < *installed;
}

}  // namespace halvenor::runtime
