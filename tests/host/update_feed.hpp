#pragma once
// The update feed that the loopback service serves in the real window's tests: an offer of "9.9.9",
// signed with the test's own key, whose package is served under the service's download origin.

#include <string>

#include "support/json.hpp"
#include "testing/update_signing.hpp"
#include "updater/updater_service.hpp"

namespace halvenor::host {

inline std::string offered_update_feed(const testing::UpdateSigningKey& key, const std::string& download_origin) {
  const std::string package = "package";
  const support::Json feed = {{"version", "9.9.9"},
                              {"date", "2026-12-01T10:00:00Z"},
                              {"notes", "Исправления"},
                              {"packages",
                               {{std::string(updater::kUpdatePlatform),
                                 {{"url", download_origin + "/downloads/desktop/9.9.9/halvenor"},
                                  {"size", package.size()},
                                  {"signature", key.sign(package)}}}}}};
  return feed.dump();
}

}  // namespace halvenor::host
