#pragma once
// Restarting the program into its installed file (after an update), keeping the process id.

#include <expected>
#include <filesystem>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace halvenor::host {

// Closes `bus` (when given) so that the single-instance name and the tray are released for the new
// start, marks every descriptor above standard error close-on-exec, and replaces this process with
// `program` started without arguments: a deep link this start was given was for it alone. Returns only
// when that fails; then "<program>.previous", if there is one, is put back in place of `program`.
[[nodiscard]] std::expected<void, std::string> restart_program(GDBusConnection* bus,
                                                               const std::filesystem::path& program);

}  // namespace halvenor::host
