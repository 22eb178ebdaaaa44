#pragma once
// Putting verified update bytes in place of the running program's file.
//
// The bytes go to a temporary sibling of the target (same folder, so the same device), mode 0755,
// flushed to disk; the new file must pass its self-test; the current file is kept as a hard link
// "<name>.previous"; the new file is renamed over the target and the folder is flushed. Every failure
// before the rename removes the temporary file and leaves the target as it was.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "updater/updater_signature.hpp"

namespace halvenor::updater {

// The self-test: the new program run with this switch must exit 0 within the limit, having written one
// JSON line.
inline constexpr std::string_view kSelfTestSwitch = "--notification-diagnostics";
inline constexpr std::chrono::milliseconds kSelfTestLimit{10'000};

// "folder/halvenor" -> "folder/halvenor.previous".
[[nodiscard]] std::filesystem::path previous_sibling(const std::filesystem::path& target);
// "folder/halvenor" -> "folder/.halvenor.update": the temporary file of an install.
[[nodiscard]] std::filesystem::path update_staging_sibling(const std::filesystem::path& target);

[[nodiscard]] std::expected<void, std::string> install_update_package(
    const VerifiedPackage& package, const std::filesystem::path& target,
    std::chrono::milliseconds self_test_limit = kSelfTestLimit);

// Puts "<name>.previous" back in place of the target (after a restart into the new file failed).
// Nothing to do when there is no previous file.
[[nodiscard]] std::expected<void, std::string> roll_back_update(const std::filesystem::path& target);

}  // namespace halvenor::updater
