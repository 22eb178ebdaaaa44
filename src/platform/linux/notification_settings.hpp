#pragma once
// The desktop's own notification settings. Each desktop has its own settings program; the first one
// that starts is left running on its own: the caller never waits for it to close, so a settings window
// that stays open for minutes does not hold the thread that asked for it.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::platform::linux_impl {

struct SettingsProgram {
  // Desktop names as in $XDG_CURRENT_DESKTOP whose users expect this program first.
  std::vector<std::string> desktops;
  // The program (searched along PATH) and its arguments.
  std::vector<std::string> command;
};

// GNOME's control center, KDE Plasma's system settings and Xfce's notification settings.
[[nodiscard]] std::span<const SettingsProgram> default_settings_programs();

// Tries the programs of the current desktop first (`current_desktops` is $XDG_CURRENT_DESKTOP, a
// colon-separated list), then the others in order, and returns once one has started, without waiting
// for it; standard input comes from the null device and no descriptor leaks into it. The error text
// (for diagnostics) when none could be started.
[[nodiscard]] std::expected<void, std::string> start_notification_settings(
    std::span<const SettingsProgram> programs, std::string_view current_desktops);

// The same with the default programs and this session's desktop.
[[nodiscard]] std::expected<void, std::string> open_notification_settings_panel();

}  // namespace halvenor::platform::linux_impl
