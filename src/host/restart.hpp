#pragma once
// Restarting the program into its installed file (after an update), keeping the process id.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace halvenor::host {

struct RestartPlan {
  // The file to run: the program's path recorded at start-up.
  std::filesystem::path program;
  // Well-known names this process owns on the bus: released before the exec (the new image takes them)
  // and taken back when the exec fails.
  std::vector<std::string> bus_names;
  // This process installed `program`: a failed exec puts "<program>.previous" back. Without an install
  // of its own, a ".previous" beside the program is an earlier run's and is left alone.
  bool roll_back_on_failure = false;
};

// Releases the plan's names on `bus` (when given) and waits until the bus has let them go, marks every
// descriptor above standard error close-on-exec, and replaces this process with the program started
// without arguments: a deep link this start was given was for it alone. The connection itself stays
// open until the exec closes it, so a process whose exec fails keeps its tray, its notifications and,
// once it has taken its names back, later starts. Returns only when the restart did not happen.
[[nodiscard]] std::expected<void, std::string> restart_program(GDBusConnection* bus, const RestartPlan& plan);

// At start-up, before this image starts any process of its own: waits in the background for the
// children an earlier image of this process left behind (a restart keeps the process id, so the old
// image's helper processes are still ours), so that they end without staying as zombies.
void reap_children_of_earlier_image();

}  // namespace halvenor::host
