#pragma once
// The self-updater: checks the signed feed, downloads and verifies the package in memory, installs it
// over the program's file. Plain C++; the window's framework commands call it from worker threads.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "connection/test_settings.hpp"
#include "support/http_client.hpp"
#include "updater/updater_feed.hpp"
#include "updater/updater_install.hpp"
#include "updater/updater_signature.hpp"

namespace halvenor::updater {

inline constexpr std::string_view kUpdateFeedPath = "/downloads/desktop/stable/latest.json";

struct UpdaterSettings {
  std::string feed_url;
  std::string public_key;  // standard base64 of the key file
  std::string running_version;
  // The program's file as recorded at start-up (once replaced, /proc/self/exe no longer names it).
  std::filesystem::path target;
  std::string platform = std::string(kUpdatePlatform);
  std::chrono::milliseconds self_test_limit = kSelfTestLimit;
};

// The compiled feed address and key, unless an automation build's test settings replace the origin or
// the key; and the self-test's bound, unless they replace it.
[[nodiscard]] UpdaterSettings updater_settings_for(std::string_view feed_url, std::string_view public_key,
                                                   const connection::TestOverrides& overrides,
                                                   std::string_view running_version, std::filesystem::path target);

// What a check found: a version strictly newer than the running one, and its package.
struct FoundUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  UpdatePackage package;
};

class Updater {
 public:
  // `check_client`: the shared 20 s client; `download_client`: 600 s in all, 30 s to connect.
  Updater(UpdaterSettings settings, support::HttpClient check_client, support::HttpClient download_client);

  // Nothing when the feed offers no package for our platform or no newer version. An unusable key,
  // a transport failure, a status outside 2xx, an unreadable feed or a version that is not SemVer is an
  // error.
  [[nodiscard]] std::expected<std::optional<FoundUpdate>, std::string> check() const;
  // Exactly the announced number of bytes, verified before anything is written.
  [[nodiscard]] std::expected<VerifiedPackage, std::string> download(const FoundUpdate& update) const;
  // Installs the package downloaded for `offered_version`. One install at a time: a second one while
  // another runs fails at once.
  [[nodiscard]] std::expected<void, std::string> install(const VerifiedPackage& package,
                                                         std::string_view offered_version);
  // Whether an install of this process has replaced the program's file since the last call: only such
  // an install is rolled back when the restart into it fails.
  [[nodiscard]] bool take_installed() noexcept { return installed_.exchange(false); }
  // Removes what an install cut short at an earlier run left beside the program; at start-up, before
  // this process installs anything.
  void remove_stale_update_files() const { updater::remove_stale_update_files(settings_.target); }

  [[nodiscard]] const UpdaterSettings& settings() const noexcept { return settings_; }

 private:
  UpdaterSettings settings_;
  support::HttpClient check_client_;
  support::HttpClient download_client_;
  std::mutex installing_;
  std::atomic<bool> installed_{false};
};

}  // namespace halvenor::updater
