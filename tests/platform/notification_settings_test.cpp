// Starting the desktop's notification settings: real child processes, started without waiting for them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/notification_settings.hpp"

namespace halvenor::platform::linux_impl {
namespace {

bool appears(const std::filesystem::path& file) {
  // Polls every 10 ms for up to 60 s and returns false once the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class NotificationSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvenor-settings-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so pattern then holds the created folder's path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A settings program that records its start and then stays open until `release` exists (at most
  // about 20 s), as a settings window stays open while the user looks at it.
  SettingsProgram program(std::vector<std::string> desktops, const std::string& tag) {
    const auto dir = folder_.string();
    // The loop runs at most 400 rounds of 0.05 s, about 20 s, and writes `<tag>.closed` whether
    // `release` appeared or time ran out.
    return {std::move(desktops),
            {"/bin/sh", "-c",
             "echo started > '" + dir + "/" + tag + ".started'; i=0; while [ ! -e '" + dir +
                 "/release' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; echo closed > '" + dir + "/" + tag +
                 ".closed'"}};
  }

  std::filesystem::path folder_;
};

TEST_F(NotificationSettingsTest, ReturnsWhileTheSettingsProgramStillRuns) {
  // The GNOME entry names a program that doesn't exist, so with "GNOME" as the current desktop the
  // call can only succeed by moving on to the KDE entry.
  const SettingsProgram programs[] = {{{"GNOME"}, {"halvenor-no-such-settings-program"}}, program({"KDE"}, "kde")};
  ASSERT_TRUE(start_notification_settings(programs, "GNOME"));
  ASSERT_TRUE(appears(folder_ / "kde.started"));
  // No `.closed` file yet shows the call returned while the child was still waiting for `release`.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "kde.closed"));
  std::ofstream(folder_ / "release") << "";
  EXPECT_TRUE(appears(folder_ / "kde.closed"));
}

TEST_F(NotificationSettingsTest, TheCurrentDesktopsProgramComesFirst) {
  const SettingsProgram programs[] = {program({"GNOME"}, "gnome"), program({"KDE"}, "kde")};
  // `release` exists before the start, so the chosen program closes at once and the test need not
  // wait about 20 s.
  std::ofstream(folder_ / "release") << "";
  ASSERT_TRUE(start_notification_settings(programs, "ubuntu:KDE"));
  // Waiting for `kde.closed` means the started program has finished, so a missing `gnome.started`
  // shows GNOME's program was never run, even though it is listed first.
  ASSERT_TRUE(appears(folder_ / "kde.closed"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "gnome.started"));
}

TEST_F(NotificationSettingsTest, FailsWhenNoProgramCanBeStarted) {
  const SettingsProgram programs[] = {{{"GNOME"}, {"halvenor-no-such-settings-program"}},
                                      {{"KDE"}, {(folder_ / "missing").string()}}};
  EXPECT_FALSE(start_notification_settings(programs, "GNOME"));
  // An empty program list with an empty desktop name must fail as well.
  EXPECT_FALSE(start_notification_settings({}, ""));
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
