// Launch at login through the XDG autostart entry, in a temporary configuration folder; the entry is
// read back with GLib's key-file reader and shell splitting, as a session manager reads it.

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/xdg_autostart.hpp"

namespace halvenor::platform::linux_impl {
namespace {

// Reads the whole file as raw bytes, so a failed expectation can print the entry exactly as
// written and a test can check that a file was left unchanged.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own fresh folder, made by mkdtemp, which stands in for the user's
// configuration folder; XdgAutostart is built on it and writes under its "autostart" subfolder.
class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvenor-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    config_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // One test leaves "autostart" without write permission, so full owner rights are restored
    // before removal; the error_code form keeps a missing path or a plain file there from
    // throwing.
    std::filesystem::permissions(config_ / "autostart", std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(config_);
  }

  std::filesystem::path config_;
};

TEST_F(XdgAutostartTest, EnableWritesAnEntryWhoseExecNamesTheProgramExactly) {
  // The paths cover spaces, double quotes, a dollar sign, backticks, a backslash and a percent
  // sign; every pass rewrites the same entry file, because the entry's name does not depend on the
  // program.
  for (const std::string program : {"/opt/Halvenor App/bin/halvenor", "/opt/odd \"quote\" $HOME `x` \\ 100%/halvenor",
                                    "/usr/bin/halvenor"}) {
    XdgAutostart autostart(config_, program);
    ASSERT_TRUE(autostart.enable()) << program;
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_EQ(autostart.entry_path(), config_ / "autostart" / "com.halvenor.zentrik.desktop");

    GKeyFile* entry = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(entry, autostart.entry_path().c_str(), G_KEY_FILE_NONE, nullptr))
        << read_file(autostart.entry_path());
    gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    gchar** argv = nullptr;
    gint argc = 0;
    // The session manager expands field codes (%% -> %) and then splits the line like a shell.
    std::string line = exec;
    // Keeps one "%" of each "%%" pair; the search restarts one past the kept "%", so "%%%%"
    // becomes "%%" and "100%%/h" becomes "100%/h".
    for (std::size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
    // After shell splitting, a count of exactly one shows that no space or quote in the path broke
    // it into several arguments.
    ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
    EXPECT_EQ(argc, 1) << line;
    EXPECT_EQ(std::string(argv[0]), program) << line;
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(entry);
  }
  // No staging file is left next to the entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_ / "autostart"), {}), 1);
}

// Disabling with no entry present still succeeds, and so does disabling twice, so callers need no
// check first.
TEST_F(XdgAutostartTest, DisableIsIdempotentAndHiddenEntriesCountAsOff) {
  XdgAutostart autostart(config_, "/usr/bin/halvenor");
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.disable());
  EXPECT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);

  // The folder is made here because the cases below write the entry file directly, without going
  // through enable().
  std::filesystem::create_directories(autostart.entry_path().parent_path());
  const struct {
    std::string text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action extra]\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden=True\n", true},
      // Switched off in the desktop's startup settings.
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action extra]\nX-GNOME-Autostart-enabled=false\n", true},
  };
  // Hidden and X-GNOME-Autostart-enabled switch the entry off only inside [Desktop Entry]; spaces
  // around "=" and a trailing "\r" are tolerated, but the value must be lowercase, so "True" does
  // not hide the entry.
  for (const auto& c : cases) {
    std::ofstream(autostart.entry_path(), std::ios::binary) << c.text;
    EXPECT_EQ(autostart.is_enabled(), c.enabled) << c.text;
  }
  // Enabling again replaces a hidden entry.
  std::ofstream(autostart.entry_path(), std::ios::binary) << cases[0].text;
  // Enabling rewrites the whole entry, so the Hidden line from the first case no longer switches
  // it off.
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST_F(XdgAutostartTest, AFolderThatCannotBeWrittenFailsAndChangesNothing) {
  XdgAutostart autostart(config_, "/usr/bin/halvenor");
  // `autostart` is a file here, which no user, root included, can write an entry into.
  std::ofstream(config_ / "autostart") << "not a folder";
  EXPECT_FALSE(autostart.enable());
  EXPECT_EQ(read_file(config_ / "autostart"), "not a folder");
  // With "autostart" being a file, reading the entry yields a value rather than an error, and that
  // value is off.
  EXPECT_EQ(autostart.is_enabled().value_or(true), false);
  std::filesystem::remove(config_ / "autostart");

  // Skipped when running as root, because root can create files in a folder that lacks write
  // permission.
  if (geteuid() != 0) {
    std::filesystem::create_directories(config_ / "autostart");
    std::filesystem::permissions(config_ / "autostart", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(autostart.enable());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_ / "autostart"), {}), 0);
  }
}

TEST_F(XdgAutostartTest, AnEntryThatCannotBeReadIsAnError) {
  XdgAutostart autostart(config_, "/usr/bin/halvenor");
  // A folder at the entry's path cannot be read as a file, so is_enabled() returns an error here
  // rather than off.
  std::filesystem::create_directories(autostart.entry_path());  // a folder where the file should be
  EXPECT_FALSE(autostart.is_enabled());
}

// A plain path stays bare and a path with a space is double-quoted; "$" is written inside quotes
// behind two backslashes, one layer for the Exec quoting and one for the key-file string; "%" is
// doubled and left unquoted.
TEST(DesktopExecArgumentTest, QuotesByTheDesktopEntryRules) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/halvenor"), "/usr/bin/halvenor");
  EXPECT_EQ(desktop_exec_argument("/opt/A B/halvenor"), "\"/opt/A B/halvenor\"");
  EXPECT_EQ(desktop_exec_argument("/opt/$x/h"), "\"/opt/\\\\$x/h\"");
  EXPECT_EQ(desktop_exec_argument("/opt/100%/h"), "/opt/100%%/h");
}

}  // namespace
}  // namespace halvenor::platform::linux_impl

namespace halvenor::platform::linux_impl {
namespace {

// Each path must survive a round trip through desktop_exec_argument and back, both alone and
// followed by a "%u" field code.
TEST(DesktopExecProgramTest, ReadsTheFirstArgumentBackAsDesktopExecArgumentWroteIt) {
  for (const std::string path : {"/usr/bin/halvenor", "/opt/Halvenor App/halvenor", "/a/\"q\"/$x/b\\c", "/p/100%"}) {
    EXPECT_EQ(desktop_exec_program(desktop_exec_argument(path) + " %u"), path) << path;
    EXPECT_EQ(desktop_exec_program(desktop_exec_argument(path)), path) << path;
  }
  // Inside quotes "\s" reads as a space; unquoted, it still ends the argument, so only "/opt/a"
  // comes back.
  EXPECT_EQ(desktop_exec_program("\"/opt/a\\sb\" %u"), "/opt/a b");
  EXPECT_EQ(desktop_exec_program("/opt/a\\sb %u"), "/opt/a") << "an escaped space still separates arguments";
  // An empty line and a quote that is never closed give no program at all rather than a partial
  // one.
  EXPECT_EQ(desktop_exec_program(""), std::nullopt);
  EXPECT_EQ(desktop_exec_program("\"/never/closed"), std::nullopt);
}

// Comment lines are skipped and values are trimmed on both sides; a key that appears only in
// another group, such as a Desktop Action, is not found.
TEST(DesktopEntryValueTest, ReadsTheMainGroupOnly) {
  const std::string entry = "# c\n[Desktop Entry]\nExec = /a b \nName=x\n[Desktop Action more]\nIcon=y\n";
  EXPECT_EQ(desktop_entry_value(entry, "Exec"), "/a b");
  EXPECT_EQ(desktop_entry_value(entry, "Icon"), std::nullopt);
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
