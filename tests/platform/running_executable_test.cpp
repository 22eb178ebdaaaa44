// The running program by its path: also after a new file was renamed over it while it runs, when the
// kernel names it "… (deleted)". A copy of this test program is the program renamed over.

#include "platform/linux/running_executable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/desktop_notifications.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace halvenor::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Started with this variable naming a report file, the program is the probe: it renames "<its
// path>.new" over its own file, then reports the kernel's link and the two readings of its program.
constexpr const char* kProbeReport = "HALVENOR_RENAMED_PROBE";

[[maybe_unused]] const bool kProbe = [] {
  const char* report = std::getenv(kProbeReport);
  if (report == nullptr) return false;
  const fs::path self = running_executable();
  std::error_code renamed;
  fs::rename(self.string() + ".new", self, renamed);
  std::ofstream(report) << fs::read_symlink("/proc/self/exe").string() << '\n'
                        << running_executable().string() << '\n'
                        << LinuxProcessIdentity().running_executable().string() << '\n'
                        << (renamed ? "not renamed" : "renamed") << '\n';
  std::_Exit(0);
}();

TEST(RunningExecutable, TheLinksTextWithoutTheDeletedMark) {
  const struct {
    std::string_view link;
    std::string_view program;
  } cases[] = {
      {"/opt/halvenor/halvenor", "/opt/halvenor/halvenor"},
      {"/opt/halvenor/halvenor (deleted)", "/opt/halvenor/halvenor"},
      {"/opt/my (deleted) programs/halvenor (deleted)", "/opt/my (deleted) programs/halvenor"},
      {"/opt/halvenor/halvenor (deleted) ", "/opt/halvenor/halvenor (deleted) "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(executable_from_link(c.link), fs::path(c.program)) << c.link;
  EXPECT_EQ(running_executable(), fs::read_symlink("/proc/self/exe"));
}

TEST(RunningExecutable, IsStillTheProgramsPathAfterANewFileWasRenamedOverIt) {
  char pattern[] = "/tmp/halvenor-renamed-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path program = folder / "halvenor";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  fs::copy_file(program, program.string() + ".new");
  const fs::path report = folder / "report";

  support::ProcessCommand probe;
  probe.program = program;
  probe.environment = support::Environment::inherited();
  probe.environment.set(kProbeReport, report.string());
  const auto ended = support::run_process(probe);
  ASSERT_TRUE(ended && ended->exit_code == 0);

  std::istringstream lines(support::read_bounded(report, 16384).value_or(""));
  std::string link;
  std::string running;
  std::string identity;
  std::string renamed;
  std::getline(lines, link);
  std::getline(lines, running);
  std::getline(lines, identity);
  std::getline(lines, renamed);
  EXPECT_EQ(renamed, "renamed");
  EXPECT_EQ(link, program.string() + " (deleted)") << "the kernel's own name for a replaced file";
  EXPECT_EQ(running, program.string());
  EXPECT_EQ(identity, program.string());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
