#pragma once
// The update feed and the version gate of the self-updater.
//
// The feed is our own document: {"version": SemVer, "date": RFC 3339 (optional), "notes": text
// (optional), "packages": {platform id: {"url", "size", "signature"}}}. It is read strictly (duplicate
// member names, trailing bytes and wrong types refuse it) and is never larger than kMaxFeedBytes.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::updater {

inline constexpr std::size_t kMaxFeedBytes = std::size_t{256} * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{128} * 1024 * 1024;
// The platform id under which the feed lists the package this build installs.
#if defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-aarch64";
#else
inline constexpr std::string_view kUpdatePlatform = "linux-unknown";
#endif

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata after "+"
// (which takes no part in ordering).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string text;                      // as given

  // Precedence: numeric fields, then a pre-release below its release, then the identifiers one by one
  // (numbers numerically and below words, words by their bytes, a shorter list below a longer one).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Strict SemVer 2.0: no "v" prefix, all three fields, no leading zeros in numbers.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Whether `offered` is strictly newer than `running`; an error when either is not a version.
[[nodiscard]] std::expected<bool, std::string> is_newer_version(std::string_view offered, std::string_view running);

struct UpdatePackage {
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // standard base64 of the signature file
};

struct UpdateFeed {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  // The package for our platform; absent when the feed offers none.
  std::optional<UpdatePackage> package;
};

// Reads the feed's text. `allowed_origin` ("https://host[:port]") is where a package may come from; a
// package URL elsewhere or not https, a size outside 1..kMaxPackageBytes, a version that is not SemVer,
// a date that is not RFC 3339 or an unreadable document is an error.
[[nodiscard]] std::expected<UpdateFeed, std::string> read_update_feed(std::string_view text,
                                                                      std::string_view allowed_origin,
                                                                      std::string_view platform = kUpdatePlatform);

}  // namespace halvenor::updater
