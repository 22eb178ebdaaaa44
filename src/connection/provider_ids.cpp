/*
 * Matches provider ids against kProviderIds by exact comparison, and filters lists through that
 * same test.
 */
#include "connection/provider_ids.hpp"

#include <algorithm>
#include <iterator>

namespace halvenor::connection {

bool is_known_provider(std::string_view id) noexcept {
  return std::ranges::find(kProviderIds, id) != kProviderIds.end();
}

std::vector<std::string> retain_known_providers(const std::vector<std::string>& ids) {
  std::vector<std::string> known;
  // An empty input, or one holding no known id, yields an empty vector.
  std::ranges::copy_if(ids, std::back_inserter(known), [](const std::string& id) { return is_known_provider(id); });
  return known;
}

}  // namespace halvenor::connection
