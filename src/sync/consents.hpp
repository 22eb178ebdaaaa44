#pragma once
// Items that the sync client holds back until the user consents (kinds "mcp" and "skill"). The client
// lists them in pending-consents.json and records a grant itself; Halvenor only reads the list and runs
// the client's grant.

#include <stop_token>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace halvenor::sync {

// The list file is read on the main thread every minute, so a larger one counts as empty.
inline constexpr std::size_t kMaxPendingConsentsBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPendingConsents = 50;
// Each field of an item, in Unicode scalar values.
inline constexpr std::size_t kMaxConsentFieldLength = 200;

struct PendingConsent {
  std::string key;
  std::string kind;
  std::string title;
  std::string detail;

  friend bool operator==(const PendingConsent&, const PendingConsent&) = default;
};

// {"key","kind","title","detail"} in that order.
void to_json(support::OrderedJson& json, const PendingConsent& consent);

// "<mcp|skill>:<1-120 of A-Za-z0-9._->:<16 of 0-9a-f>", judged on bytes.
[[nodiscard]] bool is_valid_consent_key(std::string_view text) noexcept;
// The item's `key` (a string, else empty), cut to 200 scalar values, is a consent key.
[[nodiscard]] bool has_valid_consent_key(const support::Json& item);

// At most 50 items with a valid key, in file order; every problem with the file gives fewer or none.
[[nodiscard]] std::vector<PendingConsent> read_pending_consents(const std::filesystem::path& home);

// The client's grant run for `key` with the runtime's interpreter; true only when it exited with 0
// within `time_limit` (past it, or when `stop` is asked for, the run's process group is killed).
[[nodiscard]] bool run_grant_consent(const std::filesystem::path& home, std::string_view key,
                                     const std::filesystem::path& executable, std::chrono::milliseconds time_limit,
                                     std::stop_token stop = {});

}  // namespace halvenor::sync
