#pragma once
// What the notification server keeps while it runs, shared by the server (desktop_notifications.cpp)
// and the keeper of the file of notifications still on the screen (kept_notifications.cpp). Internal
// to those two files.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/desktop_notifications.hpp"

namespace halvenor::platform::linux_impl {

struct DbusToastServer::Shared : std::enable_shared_from_this<DbusToastServer::Shared> {
  struct Live {
    ToastKey key;
    std::string link;
  };
  GDBusConnection* bus = nullptr;
  std::shared_ptr<LinuxProcessIdentity> process;
  ClickHandler on_click;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint watch = 0;
  std::mutex mutex;
  std::string owner;  // the server's unique name; empty while there is none
  std::map<std::uint32_t, Live> live;
  // Notifications an earlier run of the program showed and the server still holds, by the server's id:
  // their links, and the server that numbered them. A server's ids mean nothing on another bus or to
  // another server.
  std::string earlier_server;
  std::map<std::uint32_t, std::string> earlier;

  // The file that keeps them, read when first needed and written after each change, both on a worker of
  // the blocking pool: a slow or stalled disk never holds the main loop. One job at a time works on it
  // (`keeper_running`), so writes never overlap or reorder, and each write takes the state of the moment
  // it runs, so the latest state is the last written. Set once at creation:
  std::filesystem::path shown_file;
  ShownFileWriter write_shown;
  std::string bus_id;
  // Under `mutex`:
  bool shown_read = false;
  bool keeper_running = false;
  bool save_wanted = false;
  std::condition_variable keeper_idle;
  // What happened before the file was read: the server went (what the file holds is its), notifications
  // were closed, and clicks on notifications that only the file can name (id and sender).
  bool server_gone_before_read = false;
  std::set<std::uint32_t> closed_before_read;
  std::vector<std::pair<std::uint32_t, std::string>> clicks_before_read;
  // Main loop only: the server's owner has let it go, so a click looked up later goes nowhere.
  bool ended = false;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (bus != nullptr) g_object_unref(bus);
  }
};

// The kept file is read when first needed and written after each change, on a worker of the blocking
// pool, one job at a time.

// Keeps what is shown now for a later run, off the main loop.
void save_shown(const std::shared_ptr<DbusToastServer::Shared>& shared);
// With the lock held: true when no keeper runs, and the caller is to start one (start_keeper) once it
// has let the lock go.
[[nodiscard]] bool claim_keeper(DbusToastServer::Shared& shared);
// Starts the keeper claimed with claim_keeper: it reads the file when that is still to do (then hands
// on the clicks that waited for it), and writes the latest state while changes ask for it.
void start_keeper(const std::shared_ptr<DbusToastServer::Shared>& shared);

}  // namespace halvenor::platform::linux_impl
