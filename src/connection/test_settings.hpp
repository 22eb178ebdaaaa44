#pragma once

// Settings that only a test build lets the environment replace.
//
// A release build takes the origin of its downloads (runtime feed, update feed), the pinned release key,
// the update public key and the sync run's 600 s per request from constants compiled into it. A build
// made with HALVENOR_AUTOMATION lets end-to-end tests point those at a loopback service and at keys made
// at test time, and shorten that bound so that a download cut by it ends within a test. It may also
// lengthen two bounds that a loaded test machine can outlast: the update's self-test's 10 s (a new
// program's start) and each keyring call's 15 s (which a test holds while it looks at the window). It
// may also name a script that each of our pages runs first, so that a test can watch a page, or hold one
// of its timers, from the page's start instead of racing its first steps. Whether this is such a build
// is a fact of the executable (the same libraries serve both), so the caller passes it in.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::connection {

inline constexpr std::string_view kTestDownloadOriginVariable = "HALVENOR_TEST_DOWNLOAD_ORIGIN";
inline constexpr std::string_view kTestReleaseKeyVariable = "HALVENOR_TEST_RELEASE_KEY";
inline constexpr std::string_view kTestUpdatePublicKeyVariable = "HALVENOR_TEST_UPDATE_PUBLIC_KEY";
inline constexpr std::string_view kTestRunRequestTimeoutVariable = "HALVENOR_TEST_RUN_REQUEST_TIMEOUT";
inline constexpr std::string_view kTestRequestTimeoutVariable = "HALVENOR_TEST_REQUEST_TIMEOUT";
inline constexpr std::string_view kTestSelfTestLimitVariable = "HALVENOR_TEST_SELF_TEST_LIMIT";
inline constexpr std::string_view kTestKeyringCallBoundVariable = "HALVENOR_TEST_KEYRING_CALL_BOUND";
inline constexpr std::string_view kTestPageScriptVariable = "HALVENOR_TEST_PAGE_SCRIPT";
// The longest bound a test build may give the update's self-test, or a keyring call.
inline constexpr std::chrono::seconds kLongestTestBound{120};

// Reads one environment variable's raw bytes; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// One entry of the pinned release-key table.
struct ReleaseKey {
  std::string key_id;
  std::string public_key;  // standard base64 of the 32-byte Ed25519 public key

  friend bool operator==(const ReleaseKey&, const ReleaseKey&) = default;
};

// What replaces the compiled settings; each is absent when its variable is unset or unusable.
struct TestOverrides {
  // "https://host[:port]", no trailing slash.
  std::optional<std::string> download_origin;
  std::optional<ReleaseKey> release_key;
  // As given: standard base64 of the two-line public-key file, the form of the compiled update key.
  std::optional<std::string> update_public_key;
  // The sync run's client's bound on each request, in place of support::long_request_timeout.
  std::optional<std::chrono::seconds> run_request_timeout;
  // The bound on each of the window's own requests (the account, the first steps), in place of
  // support::shared_request_timeout: a test that holds an answer at the service lets it go, never the bound.
  std::optional<std::chrono::seconds> request_timeout;
  // The update's self-test's bound, in place of its 10 s.
  std::optional<std::chrono::seconds> self_test_limit;
  // Each keyring call's bound, in place of kSecretStoreCallBound.
  std::optional<std::chrono::seconds> keyring_call_bound;
  // The file of a script that each of our pages runs before its own.
  std::optional<std::filesystem::path> page_script;

  friend bool operator==(const TestOverrides&, const TestOverrides&) = default;
};

// In a build that is not an automation build: nothing, and no variable is read. Otherwise each variable
// is checked and used only when it holds what it should:
// - HALVENOR_TEST_DOWNLOAD_ORIGIN: an https URL with a host and nothing after it but an optional "/"
//   (no user, path, query or fragment);
// - HALVENOR_TEST_RELEASE_KEY: "<keyId>:<base64 public key>", split at the first ":"; the id is one or
//   more ASCII letters, digits, "-", "_" or ".", the key strict standard base64 of 32 bytes;
// - HALVENOR_TEST_UPDATE_PUBLIC_KEY: strict standard base64 of a two-line public-key file, a line
//   "untrusted comment: …" and a key line of base64 giving 42 bytes that begin with "Ed";
// - HALVENOR_TEST_RUN_REQUEST_TIMEOUT: whole seconds from 1 to 600, as bound_up_to reads them: it can
//   only shorten the bound;
// - HALVENOR_TEST_SELF_TEST_LIMIT and HALVENOR_TEST_KEYRING_CALL_BOUND: whole seconds from 1 to 120,
//   written the same way;
// - HALVENOR_TEST_PAGE_SCRIPT: an absolute path (the file is read when the window is made).
// The sync engine's own bounds are read beside them (sync/test_launch_limits.hpp).
[[nodiscard]] TestOverrides read_test_overrides(const EnvironmentLookup& environment, bool automation_build);

// Whole seconds from 1 to `longest`, in decimal digits alone (no sign, blank or leading zero): a bound
// that a test may only shorten. Nothing for any other text.
[[nodiscard]] std::optional<std::chrono::seconds> bound_up_to(std::string_view text, std::chrono::seconds longest);

}  // namespace halvenor::connection
