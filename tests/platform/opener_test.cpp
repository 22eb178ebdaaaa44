// The GIO opener against a real scheme handler: a desktop entry in a temporary data folder, made the
// default for its scheme, whose program records the argument it was started with.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/opener.hpp"

namespace halvenor::platform::linux_impl {
namespace {

class GioOpenerTest : public ::testing::Test {
 protected:
  // GIO reads the desktop entries once per process, so the folders are set before its first use.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/halvenor-opener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    const auto applications = folder_ / "data" / "applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(folder_ / "config");
    const auto probe = folder_ / "probe.sh";
    std::ofstream(probe) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (folder_ / "opened.partial").string()
                         << "\" && mv \"" << (folder_ / "opened.partial").string() << "\" \""
                         << (folder_ / "opened").string() << "\"\n";
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    std::ofstream(applications / "halvenor-probe.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << probe.string()
        << " %u\nMimeType=x-scheme-handler/halvenor-probe;\n";
    std::ofstream(folder_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/halvenor-probe=halvenor-probe.desktop\n";
    setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (folder_ / "none").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  static std::filesystem::path folder_;
};

std::filesystem::path GioOpenerTest::folder_;

TEST_F(GioOpenerTest, HandsTheUrlToTheSchemesHandlerAsOneArgumentWithoutAShell) {
  // Every character here is allowed in a URL, and each would mean something to a shell.
  const std::string url = "halvenor-probe://host/p;a$b?c=$(touch%20pwned)&d='e'|f`g`";
  ASSERT_TRUE(GioOpener().open_url(url));
  const auto opened = folder_ / "opened";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(opened);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), url);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "pwned"));
}

TEST_F(GioOpenerTest, FailsWithoutAHandlerOrWithANulByte) {
  EXPECT_FALSE(GioOpener().open_url("halvenor-unhandled://x"));
  EXPECT_FALSE(GioOpener().open_url(std::string("halvenor-probe://x\0y", 20)));
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
