/*
 * Drives an update in three calls made in order: check reads the https feed and yields a strictly
 * newer offer for this platform, download fetches that offer's package and returns bytes only once
 * their signature verifies against the configured key, and install writes them over the recorded
 * target. The feed and the package use separate HTTP clients. After construction, only the
 * installing_ mutex and the installed_ flag change.
 */
#include "updater/updater_service.hpp"

#include "support/url.hpp"

namespace halvenor::updater {

namespace {

// For example, "the update feed" with status 404 gives "the update feed answered with status 404".
std::string status_failure(std::string_view what, int status) {
  return std::string(what) + " answered with status " + std::to_string(status);
}

}  // namespace

// Only the origin of the feed is overridable: the fixed feed path is appended to it. The platform
// always keeps its default.
UpdaterSettings updater_settings_for(std::string_view feed_url, std::string_view public_key,
                                     const connection::TestOverrides& overrides, std::string_view running_version,
                                     std::filesystem::path target) {
  UpdaterSettings settings;
  settings.feed_url =
      overrides.download_origin ? *overrides.download_origin + std::string(kUpdateFeedPath) : std::string(feed_url);
  settings.public_key = overrides.update_public_key ? *overrides.update_public_key : std::string(public_key);
  settings.running_version = std::string(running_version);
  settings.target = std::move(target);
  if (overrides.self_test_limit) settings.self_test_limit = *overrides.self_test_limit;
  return settings;
}

Updater::Updater(UpdaterSettings settings, support::HttpClient check_client, support::HttpClient download_client)
    : settings_(std::move(settings)),
      check_client_(std::move(check_client)),
      download_client_(std::move(download_client)) {}

std::expected<std::optional<FoundUpdate>, std::string> Updater::check() const {
  const auto feed_url = support::parse_url(settings_.feed_url);
  const auto origin = feed_url ? feed_url->origin() : std::nullopt;
  // The origin is taken before the scheme test so that an unparsable address and a non-https one
  // fail with the same message. The origin is passed on to the feed reader below.
  if (!origin || feed_url->scheme() != "https") return std::unexpected("the update feed address is not https");
  const auto answer = check_client_.get(settings_.feed_url, kMaxFeedBytes);
  if (!answer) return std::unexpected("the update feed could not be read: " + answer.error().detail);
  if (!answer->success()) return std::unexpected(status_failure("the update feed", answer->status));
  auto feed = read_update_feed(answer->body, *origin, settings_.platform);
  if (!feed) return std::unexpected(feed.error());
  // A feed with no package for this platform ends the check before its version is compared, so an
  // odd version there is not an error.
  if (!feed->package) return std::nullopt;
  const auto newer = is_newer_version(feed->version, settings_.running_version);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return std::nullopt;
  return FoundUpdate{.current_version = settings_.running_version,
                     .version = std::move(feed->version),
                     .date = std::move(feed->date),
                     .notes = std::move(feed->notes),
                     .package = std::move(*feed->package)};
}

std::expected<VerifiedPackage, std::string> Updater::download(const FoundUpdate& update) const {
  // The key is read before any network traffic, so an unusable key fails without a download.
  const auto key = read_update_public_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());
  // The announced size is both the byte limit given to the client and the exact length required by
  // the next check.
  auto answer = download_client_.get(update.package.url, static_cast<std::size_t>(update.package.size));
  if (!answer) return std::unexpected("the package could not be downloaded: " + answer.error().detail);
  if (!answer->success()) return std::unexpected(status_failure("the package download", answer->status));
  if (answer->body.size() != update.package.size) return std::unexpected("the package is shorter than announced");
  return verify_update_package(std::move(answer->body), update.package.signature, *key);
}

std::expected<void, std::string> Updater::install(const VerifiedPackage& package, std::string_view offered_version) {
  // try_to_lock makes a concurrent second install fail at once rather than wait for the first to
  // finish.
  std::unique_lock held(installing_, std::try_to_lock);
  if (!held.owns_lock()) return std::unexpected("another update is being installed");
  auto installed = install_update_package(package, offered_version, settings_.target, settings_.self_test_limit);
  // installed_ is set only on success and cleared by take_installed.
  if (installed) installed_ = true;
  return installed;
}

}  // namespace halvenor::updater
