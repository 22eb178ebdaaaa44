#include "host/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "support/files.hpp"
#include "updater/updater_install.hpp"

namespace halvenor::host {

namespace {

// Far above the bus's own answer on a busy machine; a bus that does not answer by then is not trusted
// to have let the names go.
constexpr int kBusCallMs = 10'000;
constexpr guint32 kReleaseNameReleased = 1;
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;
constexpr guint32 kRequestNameAlreadyOwner = 4;

void close_on_exec_above_standard_streams() {
  // Descriptors opened by libraries (GTK, WebKit, libcurl) without the flag must not leak into the new
  // program.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(folder);
}

// One call to the bus itself; its one unsigned answer, or the error's text.
std::expected<guint32, std::string> call_bus(GDBusConnection* bus, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

// Takes the names back after a failed exec; the text of those that another start took meanwhile.
std::string take_back(GDBusConnection* bus, const std::vector<std::string>& names) {
  std::string failures;
  for (const auto& name : names) {
    const auto taken = call_bus(bus, "RequestName", g_variant_new("(su)", name.c_str(), kRequestNameDoNotQueue));
    if (taken && (*taken == kRequestNamePrimaryOwner || *taken == kRequestNameAlreadyOwner)) continue;
    failures += "; cannot take back the name " + name + (taken ? std::string() : ": " + taken.error());
  }
  return failures;
}

// The unique name that owns `name` on the bus; empty when none does or the bus cannot say.
std::string owner_of(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text = owner;
  g_variant_unref(reply);
  return text;
}

// The parent process id in the text of /proc/<pid>/stat, whose second field (the command name, in
// parentheses) may itself hold spaces and parentheses.
std::optional<int> parent_in_stat(std::string_view stat) {
  const auto name_end = stat.rfind(')');
  if (name_end == std::string_view::npos || name_end + 4 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 4);  // past ") S "
  int parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc()) return std::nullopt;
  return parent;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return children;
  while (const dirent* entry = ::readdir(folder)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const auto stat = support::read_bounded("/proc/" + std::string(name) + "/stat", 4096);
    if (stat && parent_in_stat(*stat) == parent) children.push_back(pid);
  }
  ::closedir(folder);
  return children;
}

}  // namespace

std::expected<void, std::string> restart_program(GDBusConnection* bus, const RestartPlan& plan) {
  if (plan.program.empty()) return std::unexpected("the program's own path is unknown");
  const bool on_bus = bus != nullptr && !g_dbus_connection_is_closed(bus);
  std::vector<std::string> released;
  if (on_bus) {
    // The new image asks for the names as soon as it starts; it must find them free, or it would hand
    // its start over to the image it replaced and end.
    for (const auto& name : plan.bus_names) {
      const auto answer = call_bus(bus, "ReleaseName", g_variant_new("(s)", name.c_str()));
      if (!answer) {
        return std::unexpected("cannot release the name " + name + ": " + answer.error() + take_back(bus, released));
      }
      if (*answer == kReleaseNameReleased) released.push_back(name);
    }
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  close_on_exec_above_standard_streams();
  const std::string path = plan.program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const bool installed = plan.installed_by_this_process && plan.installed_by_this_process();
  ::execv(path.c_str(), argv);
  std::string failure = "cannot start the installed program: ";
  failure += std::strerror(errno);
  if (installed) {
    if (auto restored = updater::roll_back_update(plan.program); !restored) failure += "; " + restored.error();
  }
  if (on_bus) failure += take_back(bus, released);
  return std::unexpected(std::move(failure));
}

bool hand_over_when_name_taken(GDBusConnection* bus, const std::string& name, const char* application_path,
                               const std::filesystem::path& program) {
  if (bus == nullptr || application_path == nullptr || g_dbus_connection_is_closed(bus)) return false;
  const std::string owner = owner_of(bus, name);
  const char* own = g_dbus_connection_get_unique_name(bus);
  if (owner.empty() || own == nullptr || owner == own) return false;
  // The call a later start makes (GApplication's own: its command line, each argument as bytes, and its
  // folder). The other start's answer changes nothing here: it is the program now either way.
  const std::string path = program.string();
  const gchar* const arguments[] = {path.c_str(), nullptr};
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  if (gchar* folder = g_get_current_dir()) {
    g_variant_builder_add(&platform, "{sv}", "cwd", g_variant_new_bytestring(folder));
    g_free(folder);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, owner.c_str(), application_path, "org.gtk.Application", "CommandLine",
      g_variant_new("(o^aay@a{sv})", "/org/gtk/Application/CommandLine", arguments, g_variant_builder_end(&platform)),
      G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  return true;
}

void reap_children_of_earlier_image() {
  // A program started afresh has no children at all, and one call says so: the walk through /proc is
  // only for an image that replaced another.
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
  auto children = children_of(::getpid());
  // Those that have ended already are reaped here; anything that is not our child is not waited for.
  std::erase_if(children, [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) != 0; });
  if (children.empty()) return;
  // Each is waited for by its own id, so nothing of this image's own children is taken.
  std::thread([children = std::move(children)] {
    for (const pid_t child : children) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

}  // namespace halvenor::host
