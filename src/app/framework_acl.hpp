#pragma once
// Which commands the window's page may send. The application's own commands (names without the
// "plugin:" prefix) go to the dispatcher, which refuses names it does not know. A framework command
// ("plugin:<plug-in>|<command>") runs only when the allowed table holds its full name and the call comes
// from the main window; the denied table is consulted first. The tables are data: a grant is changed by
// editing them, never by code.

#include <span>
#include <string>
#include <string_view>

namespace halvenor::app {

inline constexpr std::string_view kFrameworkCommandPrefix = "plugin:";
// The label of the one window that holds the grant.
inline constexpr std::string_view kGrantedWindowLabel = "main";

// The allowed framework commands, sorted by their bytes; 97 entries.
[[nodiscard]] std::span<const std::string_view> allowed_framework_commands() noexcept;
// Framework commands refused even when allowed; empty in this grant.
[[nodiscard]] std::span<const std::string_view> denied_framework_commands() noexcept;

enum class Admission {
  application,  // one of the application's commands: hand it to the dispatcher
  framework,    // an allowed framework command: run it
  refused,      // a framework command outside the grant: reject before anything runs
};

// Names are compared byte for byte, with no trimming or case folding.
[[nodiscard]] Admission admit_command(std::string_view name, std::string_view window_label) noexcept;

// "Command <name> not allowed by ACL": the rejection of a refused framework command.
[[nodiscard]] std::string acl_refusal_text(std::string_view name);

}  // namespace halvenor::app
