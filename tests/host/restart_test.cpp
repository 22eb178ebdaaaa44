// Restarting into the installed file on a private session bus: the same process comes back without
// arguments, owns the single-instance name again and receives a later start; a failed exec puts the
// previous file back.

#include "host/restart.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host.hpp"
#include "testing/private_session.hpp"
#include "updater/updater_install.hpp"

namespace halvenor::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeFolder = "HALVENOR_RESTART_PROBE";
constexpr const char* kProbeId = "com.halvenor.RestartProbe";

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".partial") << text;
  fs::rename(file.string() + ".partial", file);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// This test program doubles as the program being restarted: started with HALVENOR_RESTART_PROBE set, it
// runs the probe below instead of the tests. First start: take the name, leave a descriptor open without
// close-on-exec, restart. After the restart: take the name again, report, and wait for a later start.
// A later start hands its command line over and ends.
int run_probe(const fs::path& folder, int argc, char** argv) {
  GApplication* application = g_application_new(kProbeId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "command-line",
                   G_CALLBACK(+[](GApplication* self, GApplicationCommandLine* line, gpointer data) -> int {
                     if (!g_application_command_line_get_is_remote(line)) return 0;
                     write_text(*static_cast<fs::path*>(data) / "forwarded", "yes");
                     g_application_quit(self);
                     return 0;
                   }),
                   new fs::path(folder));
  if (!g_application_register(application, nullptr, nullptr)) return 3;
  if (g_application_get_is_remote(application)) return g_application_run(application, argc, argv);

  if (!fs::exists(folder / "first")) {
    const int leaked = ::open((folder / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    write_text(folder / "first", std::to_string(getpid()) + " " + std::to_string(leaked));
    const auto failed = restart_program(g_application_get_dbus_connection(application), executable_path());
    write_text(folder / "failed", failed ? "" : failed.error());
    return 4;
  }
  std::istringstream first(read_text(folder / "first"));
  int pid = 0;
  int leaked = -1;
  first >> pid >> leaked;
  const bool leak_open = ::fcntl(leaked, F_GETFD) != -1;
  write_text(folder / "second", std::to_string(getpid()) + " " + std::to_string(pid) + " " + std::to_string(argc) +
                                    " " + (leak_open ? "leaked" : "closed"));
  g_application_hold(application);
  return g_application_run(application, argc, argv);
}

[[maybe_unused]] const bool kProbe = [] {
  if (const char* folder = std::getenv(kProbeFolder)) {
    char self[] = "probe";
    char* argv[] = {self, nullptr};
    std::exit(run_probe(folder, 1, argv));
  }
  return false;
}();

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new testing::PrivateSession);

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("halvenor-restart-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(RestartTest, TheRestartedProcessKeepsItsPidOwnsTheNameAndReceivesALaterStart) {
  setenv(kProbeFolder, folder_.c_str(), 1);
  testing::Child primary({executable_path().string(), "--with-an-argument"}, folder_ / "primary.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder_ / "second") || fs::exists(folder_ / "failed"); }))
      << read_text(folder_ / "primary.log");
  ASSERT_TRUE(fs::exists(folder_ / "second")) << read_text(folder_ / "failed");
  std::istringstream report(read_text(folder_ / "second"));
  int pid_now = 0;
  int pid_before = 0;
  int argc = 0;
  std::string leak;
  report >> pid_now >> pid_before >> argc >> leak;
  EXPECT_EQ(pid_now, pid_before);
  EXPECT_EQ(argc, 1) << "restarted without arguments";
  EXPECT_EQ(leak, "closed");
  ASSERT_TRUE(testing::wait_until([] { return testing::name_has_owner(kProbeId); }));

  testing::Child later({executable_path().string(), "zentrik://x"}, folder_ / "later.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder_ / "forwarded"); })) << read_text(folder_ / "later.log");
  unsetenv(kProbeFolder);
}

TEST_F(RestartTest, AFailedExecPutsThePreviousFileBack) {
  const auto program = folder_ / "halvenor";
  std::ofstream(program) << "new, not executable";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(updater::previous_sibling(program)) << "old";
  const auto failed = restart_program(nullptr, program);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(program), "old");
  EXPECT_FALSE(fs::exists(updater::previous_sibling(program)));
}

}  // namespace
}  // namespace halvenor::host
