#pragma once
// Launch at login on freedesktop desktops: an autostart entry `<config home>/autostart/<id>.desktop`.
// The program counts as starting at login while that file exists and is not switched off (`Hidden=true`
// or `X-GNOME-Autostart-enabled=false`).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launch_at_login.hpp"
#include "platform/linux/running_executable.hpp"

namespace halvenor::platform::linux_impl {

inline constexpr std::string_view kAutostartEntryName = "com.halvenor.zentrik.desktop";

// One argument of a desktop entry's `Exec` key by the Desktop Entry rules: wrapped in double quotes
// when it holds a reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, then
// escaped as a string value, and `%` doubled so that it is not read as a field code.
[[nodiscard]] std::string desktop_exec_argument(std::string_view argument);

// The value of `key` in an entry's main group ("[Desktop Entry]"), spaces around it trimmed; nullopt when
// the group does not set it.
[[nodiscard]] std::optional<std::string> desktop_entry_value(std::string_view entry, std::string_view key);

// The program an `Exec` value starts: its first argument with the string-value and quoting rules
// undone; nullopt when the value is empty or its quoting is broken.
[[nodiscard]] std::optional<std::string> desktop_exec_program(std::string_view exec);

class XdgAutostart final : public LaunchAtLogin {
 public:
  XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable);

  // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; and this process's executable.
  [[nodiscard]] static XdgAutostart for_current_user();

  [[nodiscard]] const std::filesystem::path& entry_path() const noexcept { return entry_; }

  // False when the entry is missing or switched off; an error when it exists but cannot be read.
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
