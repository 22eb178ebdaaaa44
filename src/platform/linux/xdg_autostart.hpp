#pragma once
// Launch at login on freedesktop desktops: an autostart entry `<config home>/autostart/<id>.desktop`.
// The program counts as starting at login while that file exists and does not say `Hidden=true`.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/launch_at_login.hpp"

namespace halvenor::platform::linux_impl {

inline constexpr std::string_view kAutostartEntryName = "com.halvenor.zentrik.desktop";

// One argument of a desktop entry's `Exec` key by the Desktop Entry rules: wrapped in double quotes
// when it holds a reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, then
// escaped as a string value, and `%` doubled so that it is not read as a field code.
[[nodiscard]] std::string desktop_exec_argument(std::string_view argument);

class XdgAutostart final : public LaunchAtLogin {
 public:
  XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable);

  // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; and this process's executable.
  [[nodiscard]] static XdgAutostart for_current_user();

  [[nodiscard]] const std::filesystem::path& entry_path() const noexcept { return entry_; }

  // False when the entry is missing or hidden; an error when it exists but cannot be read.
  [[nodiscard]] std::expected<bool, std::string> is_enabled() override;
  // Writes the entry atomically (a reader sees the old entry or the new one), creating the folder.
  [[nodiscard]] std::expected<void, std::string> enable() override;
  // Removes the entry; no entry is success.
  [[nodiscard]] std::expected<void, std::string> disable() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace halvenor::platform::linux_impl
