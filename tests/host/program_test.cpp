// The real `halvenor` program's stops: they happen before any window, with their exact text and status.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "failure/command_failure.hpp"
#include "support/process.hpp"
#include "testing/build_paths.hpp"

namespace halvenor::host {
namespace {

const std::filesystem::path kProgram = testing::binary_dir() / "src" / "host" / "halvenor";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array; on
    // success it holds the created folder, which home_ then takes.
    char pattern[] = "/tmp/halvenor-program-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Runs the program with both streams captured. The environment is inherited, but data and cache
  // go under home_, and both origin overrides are dropped. The pairs in set are applied last, so
  // they win over all of this.
  support::ProcessResult start(std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> set,
                               bool with_display = true) {
    support::ProcessCommand command;
    command.program = kProgram;
    command.arguments = std::move(arguments);
    command.environment = support::Environment::inherited();
    command.environment.set("XDG_DATA_HOME", (home_ / "data").string());
    command.environment.set("XDG_CACHE_HOME", (home_ / "cache").string());
    command.environment.remove("ZENTRIK_API_ORIGIN");
    command.environment.remove("ZENTRIK_CONSOLE_ORIGIN");
    // Both the X11 and the Wayland variable must go; either one alone could still offer a display.
    if (!with_display) {
      command.environment.remove("DISPLAY");
      command.environment.remove("WAYLAND_DISPLAY");
    }
    for (const auto& [name, value] : set) command.environment.set(name, value);
    command.output = support::OutputMode::capture;
    command.error_output = support::OutputMode::capture;
    auto result = support::run_process(command);
    // If launching fails, the failure is recorded and an empty result is returned, so the later
    // checks fail instead of the test crashing.
    EXPECT_TRUE(result.has_value());
    return result.value_or(support::ProcessResult{});
  }

  // Shows whether the run wrote anything under XDG_DATA_HOME; the cache folder is not checked.
  bool touched_data_folder() const { return std::filesystem::exists(home_ / "data"); }

  std::filesystem::path home_;
};

TEST_F(ProgramTest, InvalidOriginStopsBeforeAnyWindowWithStatus101) {
  for (const char* variable : {"ZENTRIK_API_ORIGIN", "ZENTRIK_CONSOLE_ORIGIN"}) {
    // An empty value, a plain http origin and an https origin with a trailing question mark must
    // each stop with status 101 and the same text: six runs in all.
    for (const char* value : {"", "http://console.test", "https://console.test?"}) {
      const auto result = start({}, {{variable, value}});
      EXPECT_EQ(result.exit_code, 101) << variable << "=" << value;
      EXPECT_EQ(result.error_output,
                "valid desktop companion configuration: CommandFailure { code: \"configuration_invalid\", message: "
                "\"Настройки Halvenor некорректны. Переустановите приложение; если не поможет, напишите на "
                "support@halvenor.app.\" }\n");
      EXPECT_EQ(result.output, "");
    }
  }
  // Checked once, after all six runs, because they share one home_.
  EXPECT_FALSE(touched_data_folder());
}

TEST_F(ProgramTest, WithoutADisplayTheBuildStops) {
  const auto result = start({}, {}, false);
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.error_output, "error while building Halvenor: cannot open the display\n");
}

// Builds the exact expected line; only installedShortcut and setting vary. setting is inserted
// unquoted, so diagnostics_line(false, "null") yields
// ..."installedShortcut":false,...,"setting":null,"version":"<HALVENOR_VERSION>"}.
std::string diagnostics_line(bool installed, std::string_view setting) {
  return std::string(R"({"appId":"com.halvenor.zentrik","installedShortcut":)") + (installed ? "true" : "false") +
         R"(,"notificationMode":0,"permission":"unavailable","session":5,"setting":)" + std::string(setting) +
         R"(,"version":")" + HALVENOR_VERSION + "\"}\n";
}

// The diagnostics line needs no display and no session bus, and never touches the entry.
TEST_F(ProgramTest, DiagnosticsLineWithoutDisplayOrBus) {
  // An http API origin fails the other test with 101, so exit 0 here shows diagnostics skip that
  // check. The memory backend and the unusable bus path keep the run off any real session bus.
  const std::vector<std::pair<std::string, std::string>> headless = {
      {"ZENTRIK_API_ORIGIN", "http://ignored"}, {"GSETTINGS_BACKEND", "memory"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  auto result = start({"--notification-diagnostics"}, headless, false);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, diagnostics_line(false, "null"));
  EXPECT_EQ(result.error_output, "");
  EXPECT_FALSE(touched_data_folder());

  // The program's own entry, not stamped yet: installed, but unavailable, and left as it is.
  const auto entry = home_ / "data" / "applications" / "com.halvenor.zentrik.desktop";
  std::filesystem::create_directories(entry.parent_path());
  // Exec names the program's canonical path plus %u, which is what makes the entry count as
  // installed.
  const std::string text = "[Desktop Entry]\nType=Application\nExec=" +
                           std::filesystem::canonical(kProgram).string() + " %u\n";
  std::ofstream(entry) << text;
  result = start({"--notification-diagnostics"}, headless, false);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, diagnostics_line(true, "null"));
  std::ifstream in(entry);
  // Reading the whole file back shows the entry was not rewritten.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(ProgramTest, OnlyTheExactSwitchIsDiagnostics) {
  // A change of case and an appended =value are both refused with 101 and nothing on standard
  // output.
  for (const char* argument : {"--Notification-Diagnostics", "--notification-diagnostics=1"}) {
    const auto result = start({argument}, {}, false);
    EXPECT_EQ(result.exit_code, 101) << argument;
    EXPECT_EQ(result.output, "") << argument;
  }
}

}  // namespace
}  // namespace halvenor::host
