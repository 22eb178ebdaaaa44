// The desktop entry: `Exec` quoting that desktop launchers read back to the same path, the program's
// link scheme, and the entry and icons written once, when missing.

#include "host/desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host.hpp"
#include "support/files.hpp"

namespace halvenor::host {
namespace {

std::string read_file(const std::filesystem::path& file) {
  return support::read_bounded(file, std::size_t{64} * 1024 * 1024).value_or("(unreadable)");
}

// What a launcher does: read `Exec` as a string value, then split it into arguments.
std::vector<std::string> launcher_arguments(const std::string& entry_text) {
  std::vector<std::string> out;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        for (gchar** arg = argv; *arg != nullptr; ++arg) out.emplace_back(*arg);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(file);
  return out;
}

TEST(DesktopEntry, ExecArgumentIsQuotedByTheDesktopEntryRules) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/halvenor"), "/usr/bin/halvenor");
  EXPECT_EQ(quote_exec_argument("/opt/My Apps/halvenor"), "\"/opt/My Apps/halvenor\"");
  EXPECT_EQ(quote_exec_argument("/opt/a\"b"), "\"/opt/a\\\\\"b\"");
  EXPECT_EQ(quote_exec_argument("/opt/100%/halvenor"), "/opt/100%%/halvenor");
  for (const char* path : {"/usr/bin/halvenor", "/opt/My Apps/halvenor", "/home/u/it's/halvenor",
                           "/tmp/$HOME/`x`/a\"b\\c;d&e|f<g>h*i?j#k(l)m~n/halvenor", "/tmp/tab\there/halvenor"}) {
    const std::string entry = desktop_entry_text("[Desktop Entry]\nExec=@EXEC@\n", path);
    EXPECT_EQ(launcher_arguments(entry), std::vector<std::string>{path}) << entry;
  }
}

TEST(DesktopEntry, WrittenOnceWhenMissing) {
  char pattern[] = "/tmp/halvenor-desktop-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  const auto entry = data / "applications" / "com.halvenor.zentrik.desktop";

  ASSERT_TRUE(install_desktop_entry(embedded_desktop_resources(), data, "/opt/Halvenor App/halvenor").has_value());
  const std::string written = read_file(entry);
  // The link a launcher opens the program with arrives as its one argument.
  EXPECT_EQ(launcher_arguments(written), (std::vector<std::string>{"/opt/Halvenor App/halvenor", "%u"}));
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, written.data(), written.size(), G_KEY_FILE_NONE, nullptr));
  for (const auto& [key, value] : {std::pair{"Type", "Application"}, std::pair{"Name", "Halvenor"},
                                   std::pair{"Icon", "com.halvenor.zentrik"},
                                   std::pair{"MimeType", "x-scheme-handler/zentrik;"}}) {
    gchar* actual = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    EXPECT_STREQ(actual, value) << key;
    g_free(actual);
  }
  g_key_file_free(file);
  for (const char* size : {"16x16", "32x32", "128x128", "256x256"}) {
    const std::string icon = read_file(data / "icons" / "hicolor" / size / "apps" / "com.halvenor.zentrik.png");
    EXPECT_TRUE(icon.starts_with("\x89PNG\r\n\x1a\n")) << size;
  }

  // An entry that starts this program stays as it is, however it says so.
  for (const std::string own : {"[Desktop Entry]\nExec=\"/opt/Halvenor App/halvenor\" %U\nName=Mine\n",
                                "[Desktop Entry]\nExec = \"/opt/Halvenor\\sApp/halvenor\"\n"}) {
    { std::ofstream(entry, std::ios::trunc) << own; }
    ASSERT_TRUE(install_desktop_entry(embedded_desktop_resources(), data, "/opt/Halvenor App/halvenor").has_value());
    EXPECT_EQ(read_file(entry), own);
  }
  // One that names another program (the program moved, or an older copy wrote it) is written anew, so
  // that links start the running program.
  for (const std::string other : {"[Desktop Entry]\nExec=/old/place/halvenor %u\n", "[Desktop Entry]\nName=x\n",
                                  "[Desktop Entry]\nExec=\"/opt/Halvenor App/halvenor\n"}) {
    { std::ofstream(entry, std::ios::trunc) << other; }
    ASSERT_TRUE(install_desktop_entry(embedded_desktop_resources(), data, "/opt/Halvenor App/halvenor").has_value());
    EXPECT_EQ(read_file(entry), written) << other;
  }

  // A data folder that cannot be written to is reported, not fatal.
  EXPECT_FALSE(install_desktop_entry(embedded_desktop_resources(), "/proc/no-such/place", "/x").has_value());
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace halvenor::host
