/*
 * Picks a program that opens the desktop's notification settings and launches it. Entries whose
 * desktop names appear in the colon-separated current-desktop list are tried first, then the rest,
 * each in table order. The first one that starts ends the search; otherwise every launch error is
 * joined into one message.
 */
#include "platform/linux/notification_settings.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace halvenor::platform::linux_impl {

namespace {

const std::vector<SettingsProgram> kPrograms = {
    {{"GNOME", "Unity", "Budgie", "Pantheon"}, {"gnome-control-center", "notifications"}},
    {{"KDE"}, {"systemsettings", "kcm_notifications"}},
    {{"XFCE"}, {"xfce4-notifyd-config"}},
};

// Each name must match exactly and case-sensitively: for "ubuntu:GNOME", "ubuntu" finds nothing,
// then "GNOME" matches the first entry. An empty list matches nothing.
bool used_on(const SettingsProgram& program, std::string_view current_desktops) {
  while (!current_desktops.empty()) {
    const auto end = current_desktops.find(':');
    const auto name = current_desktops.substr(0, end);
    if (std::ranges::find(program.desktops, name) != program.desktops.end()) return true;
    if (end == std::string_view::npos) break;
    current_desktops.remove_prefix(end + 1);
  }
  return false;
}

// Starts `command` detached: without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice, so the program is
// nobody's child here and never becomes a zombie, and a failed exec is still reported.
std::expected<void, std::string> start_detached(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "cannot start " + command.front();
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace

std::span<const SettingsProgram> default_settings_programs() { return kPrograms; }

std::expected<void, std::string> start_notification_settings(std::span<const SettingsProgram> programs,
                                                             std::string_view current_desktops) {
  // Two passes keep table order within each group: on "KDE" the order is systemsettings, then
  // gnome-control-center, then xfce4-notifyd-config.
  std::vector<const SettingsProgram*> order;
  for (const auto& program : programs) {
    if (used_on(program, current_desktops)) order.push_back(&program);
  }
  for (const auto& program : programs) {
    if (!used_on(program, current_desktops)) order.push_back(&program);
  }
  std::string failures;
  for (const SettingsProgram* program : order) {
    // start_detached reads command.front() for its fallback message, so an entry with no words is
    // skipped.
    if (program->command.empty()) continue;
    auto started = start_detached(program->command);
    if (started) return {};
    if (!failures.empty()) failures += "; ";
    failures += started.error();
  }
  // An empty program list, or entries that all have empty commands, leave no errors to join, so a
  // fixed message stands in.
  return std::unexpected(failures.empty() ? std::string("no notification settings program") : failures);
}

std::expected<void, std::string> open_notification_settings_panel() {
  // When the variable is unset, no entry matches and all are tried in table order.
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  return start_notification_settings(default_settings_programs(), desktops != nullptr ? desktops : "");
}

}  // namespace halvenor::platform::linux_impl
