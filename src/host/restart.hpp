#pragma once
// Restarting the program into its installed file (after an update), keeping the process id.

#include <expected>
#include <filesystem>
#include <functional>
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
  // Whether this process installed `program`, so that a failed exec puts "<program>.previous" back;
  // without an install of its own, a ".previous" beside the program is an earlier run's and is left
  // alone. Asked once, when the exec is tried, never by a restart that fails before it: such a restart
  // leaves the install to be rolled back by the next one. None: no install of its own.
  std::function<bool()> installed_by_this_process;
};

// Releases the plan's names on `bus` (when given) and waits until the bus has let them go, marks every
// descriptor above standard error close-on-exec, and replaces this process with the program started
// without arguments: a deep link this start was given was for it alone. The connection itself stays
// open until the exec closes it, so a process whose exec fails keeps its tray, its notifications and,
// once it has taken its names back, later starts. Returns only when the restart did not happen.
[[nodiscard]] std::expected<void, std::string> restart_program(GDBusConnection* bus, const RestartPlan& plan);

// After a restart that did not happen: when another start of the program took `name` while the restart
// had it released, hands it the restart's command line (`program` alone) the way any later start does,
// at `application_path` (this application's object path, which the other start shares), and returns
// true: the caller then ends, so that two never run side by side. False while this process owns the
// name, nobody does, or the bus cannot say.
[[nodiscard]] bool hand_over_when_name_taken(GDBusConnection* bus, const std::string& name,
                                             const char* application_path, const std::filesystem::path& program);

// At start-up, before this image starts any process of its own: waits in the background for the
// children an earlier image of this process left behind (a restart keeps the process id, so the old
// image's helper processes are still ours), so that they end without staying as zombies.
void reap_children_of_earlier_image();

}  // namespace halvenor::host
