#pragma once
// This computer's notification switch, `notifications.json` in the companion folder:
// {"onThisComputer":true,"version":1} (or false), compact, keys in that order. Without the file, or
// with anything unreadable in it, notifications are off here.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace halvenor::notifications {

// <profile>/.zentrik/companion/notifications.json
[[nodiscard]] std::filesystem::path notifications_file_path(const std::filesystem::path& profile_folder);

// The exact bytes written for `on`.
[[nodiscard]] std::string notifications_file_text(bool on);

// True only when the whole file is one JSON object (white space around it allowed) whose
// `onThisComputer` member is JSON true; `version` is not checked. Every failure reads false.
[[nodiscard]] bool read_on_this_computer(const std::filesystem::path& profile_folder);

// Creates the folders as needed and replaces the file through a ".partial" sibling of its own, flushed
// and renamed, so that a write cut short leaves the previous switch in place rather than a torn file
// (which would read as "off" and silently stop notifications). Writes that overlap each stage their
// own file: each succeeds and the last rename wins.
[[nodiscard]] std::expected<void, std::error_code> write_on_this_computer(const std::filesystem::path& profile_folder,
                                                                          bool on);

}  // namespace halvenor::notifications
