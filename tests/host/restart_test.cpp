// Restarting into the installed file on a private session bus: the same process comes back without
// arguments, owns the single-instance name again, receives a later start and leaves no zombie of the
// image before; a failed exec leaves the process owning its name and answering later starts (or, when
// another start took the name meanwhile, hands over to it and ends), and puts the previous file back only
// after an install of its own.

#include "host/restart.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
// The file the probe restarts into; its own program when unset.
constexpr const char* kProbeInto = "HALVENOR_RESTART_INTO";
constexpr const char* kProbeId = "com.halvenor.RestartProbe";
// A file the probe waits for before it restarts, when set.
constexpr const char* kProbeGo = "HALVENOR_RESTART_GO";

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".partial") << text;
  fs::rename(file.string() + ".partial", file);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A child that ends once the image that started it is gone: it waits for the end of a pipe whose
// writing end only that image holds.
pid_t start_helper_of_this_image() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[1]);
    char byte = 0;
    while (::read(ends[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ends[0]);
  return child;
}

// Waits for later starts of the probe: the first one that hands its command line over ends it.
int serve_later_starts(GApplication* application, int argc, char** argv) {
  g_application_hold(application);
  return g_application_run(application, argc, argv);
}

// This test program doubles as the program being restarted: started with HALVENOR_RESTART_PROBE set, it
// runs the probe below instead of the tests. First start: take the name, start a helper, leave a
// descriptor open without close-on-exec, restart. After the restart: reap what the image before left,
// take the name again, report, and wait for a later start. A restart that fails reports and waits for a
// later start the same way. A later start hands its command line over and ends.
int run_probe(const fs::path& folder, int argc, char** argv) {
  reap_children_of_earlier_image();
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
    const pid_t helper = start_helper_of_this_image();
    const int leaked = ::open((folder / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    write_text(folder / "first",
               std::to_string(getpid()) + " " + std::to_string(leaked) + " " + std::to_string(helper));
    if (const char* go = std::getenv(kProbeGo)) {
      while (!fs::exists(go)) ::usleep(5000);
    }
    const char* into = std::getenv(kProbeInto);
    const RestartPlan plan{.program = into != nullptr ? fs::path(into) : executable_path(),
                           .bus_names = {kProbeId},
                           .installed_by_this_process = {}};
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    const auto failed = restart_program(bus, plan);
    if (!failed && hand_over_when_name_taken(bus, kProbeId, g_application_get_dbus_object_path(application),
                                             plan.program)) {
      write_text(folder / "failed", failed.error() + "; handed over");
      return 0;
    }
    write_text(folder / "failed", failed ? "" : failed.error());
    return serve_later_starts(application, argc, argv);
  }
  std::istringstream first(read_text(folder / "first"));
  int pid = 0;
  int leaked = -1;
  first >> pid >> leaked;
  const bool leak_open = ::fcntl(leaked, F_GETFD) != -1;
  write_text(folder / "second", std::to_string(getpid()) + " " + std::to_string(pid) + " " + std::to_string(argc) +
                                    " " + (leak_open ? "leaked" : "closed"));
  return serve_later_starts(application, argc, argv);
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
  // The first image's helper ended with it and was reaped by the new one, not left as a zombie.
  std::istringstream first(read_text(folder_ / "first"));
  int first_pid = 0;
  int first_leak = 0;
  int helper = 0;
  first >> first_pid >> first_leak >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists("/proc/" + std::to_string(helper)); }))
      << read_text("/proc/" + std::to_string(helper) + "/stat");

  testing::Child later({executable_path().string(), "zentrik://x"}, folder_ / "later.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder_ / "forwarded"); })) << read_text(folder_ / "later.log");
  unsetenv(kProbeFolder);
}

TEST_F(RestartTest, AFailedExecKeepsTheNameAndTheConnection) {
  const auto program = folder_ / "halvenor";
  std::ofstream(program) << "not executable";
  setenv(kProbeFolder, folder_.c_str(), 1);
  setenv(kProbeInto, program.c_str(), 1);
  testing::Child primary({executable_path().string()}, folder_ / "primary.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder_ / "failed"); }))
      << read_text(folder_ / "primary.log");
  EXPECT_NE(read_text(folder_ / "failed"), "");
  EXPECT_FALSE(fs::exists(folder_ / "second"));
  // The same process owns the name on the connection it had, and a later start hands over to it.
  ASSERT_TRUE(testing::name_has_owner(kProbeId));
  GVariant* owner = testing::bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", kProbeId), "(u)");
  ASSERT_NE(owner, nullptr);
  guint32 owner_pid = 0;
  g_variant_get(owner, "(u)", &owner_pid);
  g_variant_unref(owner);
  EXPECT_EQ(static_cast<pid_t>(owner_pid), primary.pid());
  unsetenv(kProbeInto);
  testing::Child later({executable_path().string(), "zentrik://x"}, folder_ / "later.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder_ / "forwarded"); }))
      << read_text(folder_ / "later.log");
  EXPECT_EQ(read_text(program), "not executable");
  unsetenv(kProbeFolder);
}

// The application's side of a later start's hand-over, on this test's own connection: the command lines
// it is given.
void take_command_line(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data) {
  gchar** arguments = nullptr;
  g_variant_get(parameters, "(&o^aay@a{sv})", nullptr, &arguments, nullptr);
  auto& taken = *static_cast<std::vector<std::string>*>(data);
  for (gchar** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) taken.emplace_back(*argument);
  g_strfreev(arguments);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 0));
}

// Another start takes the name in the instant the restart has it released (here: this test, queued for
// it), and the exec fails: the process does not run on beside it but hands its command line over, as a
// later start does, and ends cleanly.
TEST_F(RestartTest, AFailedExecWhoseNameAnotherStartTookHandsOverAndEnds) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.gtk.Application'><method name='CommandLine'><arg type='o' direction='in'/>"
      "<arg type='aay' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='out'/>"
      "</method></interface></node>",
      nullptr);
  ASSERT_NE(node, nullptr);
  std::vector<std::string> handed;
  const GDBusInterfaceVTable vtable{take_command_line, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(bus, "/com/halvenor/RestartProbe", node->interfaces[0],
                                                         &vtable, &handed, nullptr, nullptr);
  ASSERT_NE(object, 0u);

  const auto program = folder_ / "halvenor";
  std::ofstream(program) << "not executable";
  setenv(kProbeFolder, folder_.c_str(), 1);
  setenv(kProbeInto, program.c_str(), 1);
  setenv(kProbeGo, (folder_ / "go").c_str(), 1);
  testing::Child primary({executable_path().string()}, folder_ / "primary.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder_ / "first"); })) << read_text(folder_ / "primary.log");
  GVariant* queued = testing::bus_call("RequestName", g_variant_new("(su)", kProbeId, 0u), "(u)");
  ASSERT_NE(queued, nullptr);
  guint32 answer = 0;
  g_variant_get(queued, "(u)", &answer);
  g_variant_unref(queued);
  EXPECT_EQ(answer, 2u) << "queued behind the probe";
  write_text(folder_ / "go", "");
  ASSERT_TRUE(testing::wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return primary.poll().has_value();
  })) << read_text(folder_ / "primary.log");
  EXPECT_EQ(primary.poll(), 0);
  EXPECT_NE(read_text(folder_ / "failed").find("handed over"), std::string::npos) << read_text(folder_ / "failed");
  EXPECT_EQ(handed, std::vector<std::string>{program.string()});
  GVariant* owner = testing::bus_call("GetNameOwner", g_variant_new("(s)", kProbeId), "(s)");
  ASSERT_NE(owner, nullptr);
  const gchar* owner_name = nullptr;
  g_variant_get(owner, "(&s)", &owner_name);
  EXPECT_STREQ(owner_name, g_dbus_connection_get_unique_name(bus));
  g_variant_unref(owner);

  GVariant* released = testing::bus_call("ReleaseName", g_variant_new("(s)", kProbeId), "(u)");
  if (released != nullptr) g_variant_unref(released);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  unsetenv(kProbeGo);
  unsetenv(kProbeInto);
  unsetenv(kProbeFolder);
}

TEST_F(RestartTest, AFailedExecPutsThePreviousFileBackOnlyAfterAnInstallOfItsOwn) {
  const auto program = folder_ / "halvenor";
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "after an install" : "without an install");
    std::ofstream(program) << "new, not executable";
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(updater::previous_sibling(program)) << "old";
    const RestartPlan plan{.program = program, .bus_names = {}, .installed_by_this_process = [&] { return installed; }};
    const auto failed = restart_program(nullptr, plan);
    ASSERT_FALSE(failed);
    EXPECT_EQ(read_text(program), installed ? "old" : "new, not executable");
    EXPECT_EQ(fs::exists(updater::previous_sibling(program)), !installed);
    fs::remove(updater::previous_sibling(program));
  }
}

// A restart that fails before its exec (the bus does not release the name) tried nothing: the install
// is still there to roll back when a later restart's exec fails.
TEST_F(RestartTest, ARestartThatFailsBeforeItsExecLeavesTheRollbackToTheNext) {
  const auto program = folder_ / "halvenor";
  std::ofstream(program) << "new, not executable";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(updater::previous_sibling(program)) << "old";
  // What the updater records of its install: true once, until taken.
  std::atomic<bool> installed{true};
  const auto take_installed = [&] { return installed.exchange(false); };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  const RestartPlan refused{.program = program, .bus_names = {"not a bus name"},
                            .installed_by_this_process = take_installed};
  const auto before_exec = restart_program(bus, refused);
  ASSERT_FALSE(before_exec);
  EXPECT_NE(before_exec.error().find("cannot release the name not a bus name"), std::string::npos)
      << before_exec.error();
  EXPECT_EQ(read_text(program), "new, not executable");
  EXPECT_TRUE(installed);

  const RestartPlan next{.program = program, .bus_names = {}, .installed_by_this_process = take_installed};
  const auto exec_failed = restart_program(bus, next);
  ASSERT_FALSE(exec_failed);
  EXPECT_NE(exec_failed.error().find("cannot start the installed program"), std::string::npos) << exec_failed.error();
  EXPECT_EQ(read_text(program), "old");
  EXPECT_FALSE(fs::exists(updater::previous_sibling(program)));
  g_object_unref(bus);
}

}  // namespace
}  // namespace halvenor::host
