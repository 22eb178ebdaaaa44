#pragma once
// The update feed that the loopback service serves in the real window's tests: an offer of "9.9.9",
// signed with the test's own key, whose package is served under the service's download origin.

#include <cstdlib>
#include <string>

#include "connection/test_settings.hpp"
#include "support/json.hpp"
#include "testing/fake_zentrik.hpp"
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

// Points the update check of the programs started from now on at `fake`'s download origin, trusting
// packages signed with `key`; `forget_update_feed` points it back.
inline void use_update_feed_of(const testing::FakeZentrik& fake, const testing::UpdateSigningKey& key) {
  setenv(std::string(connection::kTestDownloadOriginVariable).c_str(), fake.download_origin().c_str(), 1);
  setenv(std::string(connection::kTestUpdatePublicKeyVariable).c_str(), key.public_key_file_base64().c_str(), 1);
}

inline void forget_update_feed() {
  unsetenv(std::string(connection::kTestDownloadOriginVariable).c_str());
  unsetenv(std::string(connection::kTestUpdatePublicKeyVariable).c_str());
}

}  // namespace halvenor::host
