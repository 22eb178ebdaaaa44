#pragma once
// Putting verified update bytes in place of the running program's file.
//
// The bytes go to a temporary sibling of the target (same folder, so the same device), mode 0755,
// flushed to disk; the new file must pass its self-test, which names the version it is; the current
// file is kept as a hard link "<name>.previous"; the new file is renamed over the target and the folder
// is flushed. Every failure before the rename removes the temporary file and leaves the target as it
// was.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "updater/updater_signature.hpp"

namespace halvenor::updater {

// The self-test: the new program run with this switch must exit 0 within the limit, having written one
// line: a JSON object whose `version` is the version the feed offered. The signature covers the bytes
// only, so without this a feed could pass off an older signed build as a newer number.
inline constexpr std::string_view kSelfTestSwitch = "--notification-diagnostics";
inline constexpr std::chrono::milliseconds kSelfTestLimit{10'000};

// "folder/halvenor" -> "folder/halvenor.previous".
[[nodiscard]] std::filesystem::path previous_sibling(const std::filesystem::path& target);
// "folder/halvenor" -> "folder/.halvenor.update": the temporary file of an install.
[[nodiscard]] std::filesystem::path update_staging_sibling(const std::filesystem::path& target);

// The self-test's output against the offered version: nothing when it is one line naming exactly that
// version, else why not.
[[nodiscard]] std::expected<void, std::string> check_self_test_line(std::string_view output,
                                                                    std::string_view offered_version);

// Installs `package`, offered as `offered_version`, over `target`. Once the rename has replaced the
// target the install counts as made, even when flushing the folder afterwards fails.
[[nodiscard]] std::expected<void, std::string> install_update_package(
    const VerifiedPackage& package, std::string_view offered_version, const std::filesystem::path& target,
    std::chrono::milliseconds self_test_limit = kSelfTestLimit);

// Removes what an install cut short (killed during its write or its self-test) left beside `target`.
// Only for a start of the program that installs into `target` itself, never while an install runs.
void remove_stale_update_files(const std::filesystem::path& target);

// Puts "<name>.previous" back in place of the target (after a restart into the new file failed).
// Nothing to do when there is no previous file.
[[nodiscard]] std::expected<void, std::string> roll_back_update(const std::filesystem::path& target);

}  // namespace halvenor::updater
