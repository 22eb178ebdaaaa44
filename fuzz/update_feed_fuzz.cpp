// sources: */updater_feed.cpp support/json.cpp support/time.cpp support/url.cpp
// packages: simdjson
// Any bytes as the update feed: the reader never crashes, and what it accepts has a version, a date and
// a package it allows. Each line is also read as a version: on the versions of one input, two are equal
// exactly when they differ at most in build metadata, the order is antisymmetric and transitive, and
// the version gate agrees with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "support/url.hpp"
#include "updater/updater_feed.hpp"

namespace {

using halvenor::updater::SemVer;

constexpr std::string_view kOrigin = "https://downloads.example";
// Pairs and triples of this many versions keep one input cheap.
constexpr std::size_t kMostVersions = 16;

std::string_view without_build(std::string_view text) { return text.substr(0, text.find('+')); }

void check_order(const std::vector<SemVer>& versions) {
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      const auto ab = a <=> b;
      if ((0 <=> ab) != (b <=> a)) std::abort();
      if ((ab == 0) != (without_build(a.text) == without_build(b.text))) std::abort();
      const auto newer = halvenor::updater::is_newer_version(a.text, b.text);
      if (!newer || *newer != (ab > 0)) std::abort();
      for (const auto& c : versions) {
        if (a <= b && b <= c && !(a <= c)) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto feed = updater::read_update_feed(input, kOrigin, "linux-x86_64")) {
    if (!updater::parse_semver(feed->version)) std::abort();
    if (feed->date && !support::parse_rfc3339(*feed->date)) std::abort();
    if (feed->package) {
      const auto& package = *feed->package;
      if (package.size == 0 || package.size > updater::kMaxPackageBytes) std::abort();
      const auto url = support::parse_url(package.url);
      if (!url || url->origin() != std::optional<std::string>(kOrigin) || !url->username().empty() ||
          !url->password().empty()) {
        std::abort();
      }
    }
  }

  std::vector<SemVer> versions;
  std::size_t start = 0;
  while (start <= input.size() && versions.size() < kMostVersions) {
    const auto end = input.find('\n', start);
    const auto line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto version = updater::parse_semver(line)) {
      if (version->text != line) std::abort();
      versions.push_back(std::move(*version));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  check_order(versions);
  return 0;
}
