/*
 * Reads and writes the on-this-computer switch file in the profile's companion folder. Reading
 * never fails: a file that is missing, too large, not JSON or without a boolean true member reads
 * as off, while writing creates the folders and hands the fixed text to an atomic write.
 */
#include "notifications/notification_switch.hpp"

#include <cstddef>

#include "support/files.hpp"
#include "support/json.hpp"

namespace halvenor::notifications {

namespace {

// Far beyond the 35 bytes the program writes; a larger file is not one of ours and reads as off.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

}  // namespace

std::filesystem::path notifications_file_path(const std::filesystem::path& profile_folder) {
  return support::DataFolder(profile_folder).companion() / "notifications.json";
}

std::string notifications_file_text(bool on) {
  return on ? R"({"onThisComputer":true,"version":1})" : R"({"onThisComputer":false,"version":1})";
}

bool read_on_this_computer(const std::filesystem::path& profile_folder) {
  const auto text = support::read_bounded(notifications_file_path(profile_folder), kMaxFileBytes);
  if (!text) return false;
  const auto document = support::parse_json(*text);
  if (!document || !document->is_object()) return false;
  const auto member = document->find("onThisComputer");
  // A member that is not a JSON boolean, such as the string "true" or the number 1, reads as off.
  return member != document->end() && member->is_boolean() && member->get<bool>();
}

std::expected<void, std::error_code> write_on_this_computer(const std::filesystem::path& profile_folder, bool on) {
  const auto file = notifications_file_path(profile_folder);
  std::error_code created;
  std::filesystem::create_directories(file.parent_path(), created);
  // A folder that cannot be created returns its error before any write is attempted.
  if (created) return std::unexpected(created);
  return support::write_atomically_unique(file, notifications_file_text(on));
}

}  // namespace halvenor::notifications
