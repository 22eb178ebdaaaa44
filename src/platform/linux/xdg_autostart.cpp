/*
 * Manages the login autostart entry as a small desktop-entry file: enable writes a fresh entry
 * whose Exec line is built by desktop_exec_argument, disable deletes it, and is_enabled reads it
 * back and uses desktop_entry_value to see whether its main group switches it off. The parsing
 * helpers read only what the program needs, the main group's keys and the first Exec argument, and
 * they undo the escaping that desktop_exec_argument applies. The entry's path is fixed at
 * construction from the configuration home, so all three operations act on the same file.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "support/files.hpp"

namespace halvenor::platform::linux_impl {

namespace {

// An argument holding any of these characters is wrapped in double quotes; an argument free of
// them is written bare.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";
// An autostart entry is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::size_t kMaxEntryBytes = 65'536;

// The whole file is rewritten on each enable, so a Hidden or disabled flag left by the desktop's
// settings is replaced by X-GNOME-Autostart-enabled=true.
std::string entry_text(const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Halvenor\nExec=";
  text += desktop_exec_argument(executable.string());
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

// Leading spaces and tabs are removed, and at the end a carriage return is removed too, so entries
// saved with CRLF line ends still match keys and values.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether the main group of an entry switches it off: `Hidden=true`, or `X-GNOME-Autostart-enabled=false`,
// which is what the desktop's startup settings write when the user turns the entry off there.
bool switched_off(std::string_view entry) {
  return desktop_entry_value(entry, "Hidden") == "true" ||
         desktop_entry_value(entry, "X-GNOME-Autostart-enabled") == "false";
}

}  // namespace

// Scans line by line and tracks whether the last group header was exactly [Desktop Entry]; keys
// before any header or in other groups are skipped, lines without '=' are ignored, and the first
// match wins. For the line "Hidden = true" in the main group, the key Hidden yields "true".
std::optional<std::string> desktop_entry_value(std::string_view entry, std::string_view key) {
  bool main_group = false;
  while (!entry.empty()) {
    const auto end = entry.find('\n');
    const auto line = trim(entry.substr(0, end));
    // The last line need not end with a newline.
    entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
    if (line.starts_with('[')) {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!main_group || equals == std::string_view::npos) continue;
    if (trim(line.substr(0, equals)) == key) return std::string(trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

// A backslash at the very end is kept as it is, and an unknown escape keeps the escaped character,
// so a doubled backslash gives one.
std::optional<std::string> desktop_exec_program(std::string_view exec) {
  // First the string-value escapes, then the quoting of the command line.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    switch (exec[++i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      default: value += exec[i];
    }
  }
  std::string program;
  if (value.starts_with('"')) {
    // Inside quotes a backslash makes the next character literal, and reaching the end without a
    // closing quote fails. For "/opt/a b/halvenor" --x the program is /opt/a b/halvenor.
    for (std::size_t i = 1;; ++i) {
      if (i == value.size()) return std::nullopt;  // no closing quote
      if (value[i] == '"') break;
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      program += value[i];
    }
  } else {
    // Unquoted, the program ends at the first space, or takes the whole value when there is none.
    program = value.substr(0, value.find(' '));
  }
  // A doubled "%" is a literal one, not a field code.
  for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) program.erase(at, 1);
  // Empty input or an empty pair of quotes gives nullopt.
  if (program.empty()) return std::nullopt;
  return program;
}

// Quoting comes first and string escaping second, so each backslash becomes four: a\b is written
// as "a\\\\b". /opt/my app becomes "/opt/my app", and 50% becomes 50%% unquoted.
std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted;
  if (argument.find_first_of(kReservedInExec) == std::string_view::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

// With an empty config_home, entry_ is the relative path autostart/<name>.
XdgAutostart::XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable)
    : entry_(std::move(config_home) / "autostart" / kAutostartEntryName), executable_(std::move(executable)) {}

XdgAutostart XdgAutostart::for_current_user() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME; when neither applies, config stays
  // empty and enable later refuses.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
    config = value;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    config = std::filesystem::path(home) / ".config";
  }
  return XdgAutostart(std::move(config), running_executable());
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  // A missing file means the entry is off; any other read failure is reported rather than guessed.
  const auto text = support::read_bounded(entry_, kMaxEntryBytes);
  if (!text) {
    if (text.error() == support::ReadFailure::missing) return false;
    return std::unexpected("cannot read " + entry_.string());
  }
  return !switched_off(*text);
}

std::expected<void, std::string> XdgAutostart::enable() {
  // An empty configuration home leaves entry_ as autostart/<name>, whose grandparent is empty;
  // writing it would land relative to the working directory.
  if (executable_.empty() || entry_.parent_path().parent_path().empty()) {
    return std::unexpected(std::string("the program's path or the configuration folder is unknown"));
  }
  std::error_code ec;
  // create_directories succeeds when the folder already exists.
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + entry_.parent_path().string() + ": " + ec.message());
  if (auto written = support::write_atomically(entry_, entry_text(executable_), support::temporary_sibling(entry_));
      !written) {
    return std::unexpected("cannot write " + entry_.string() + ": " + written.error().message());
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  // std::filesystem::remove returns false without an error when the file is absent, so a missing
  // entry counts as success.
  std::filesystem::remove(entry_, ec);
  if (ec) return std::unexpected("cannot remove " + entry_.string() + ": " + ec.message());
  return {};
}

}  // namespace halvenor::platform::linux_impl
