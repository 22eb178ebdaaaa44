#include "host/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "updater/updater_install.hpp"

namespace halvenor::host {

namespace {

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

}  // namespace

std::expected<void, std::string> restart_program(GDBusConnection* bus, const std::filesystem::path& program) {
  if (program.empty()) return std::unexpected("the program's own path is unknown");
  if (bus != nullptr && !g_dbus_connection_is_closed(bus)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }
  close_on_exec_above_standard_streams();
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  std::string failure = "cannot start the installed program: ";
  failure += std::strerror(errno);
  if (auto restored = updater::roll_back_update(program); !restored) failure += "; " + restored.error();
  return std::unexpected(std::move(failure));
}

}  // namespace halvenor::host
