#pragma once
// The program's desktop entry (the Linux counterpart of a Start-menu shortcut) and its icon, written
// to the user's data folder at start when missing or naming another program.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app_config.hpp"

namespace halvenor::host {

// One argument of an `Exec` key, quoted by the Desktop Entry rules: wrapped in double quotes when it
// holds a reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, then escaped as
// a string value, and `%` doubled.
std::string quote_exec_argument(std::string_view argument);

// The template's "@EXEC@" replaced by the quoted executable path.
std::string desktop_entry_text(std::string_view template_text, const std::filesystem::path& executable);

// Writes the icons under `<data home>/icons/hicolor` when they are missing, and
// `<data home>/applications/<id>.desktop` when it is missing or its `Exec` starts another program than
// `executable`; an entry that starts `executable` is left as it is.
std::expected<void, std::error_code> install_desktop_entry(const app::AssetTable& resources,
                                                           const std::filesystem::path& data_home,
                                                           const std::filesystem::path& executable);

}  // namespace halvenor::host
