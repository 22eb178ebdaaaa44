// notifications.json: what reads as on, the exact bytes written, and a write that fails.

#include "notifications/notification_switch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace halvenor::notifications {
namespace {

class SwitchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvenor-switch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    profile_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(profile_); }

  void put(std::string_view text) const {
    std::filesystem::create_directories(notifications_file_path(profile_).parent_path());
    std::ofstream(notifications_file_path(profile_), std::ios::binary) << text;
  }
  [[nodiscard]] std::string content() const {
    std::ifstream in(notifications_file_path(profile_), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path profile_;
};

TEST_F(SwitchFile, LivesInTheCompanionFolder) {
  EXPECT_EQ(notifications_file_path("/home/u"), std::filesystem::path("/home/u/.zentrik/companion/notifications.json"));
}

TEST_F(SwitchFile, OnlyAJsonTrueMemberReadsAsOn) {
  EXPECT_FALSE(read_on_this_computer(profile_)) << "no file";
  const struct {
    std::string_view text;
    bool on;
  } cases[] = {
      {R"({"onThisComputer":true,"version":1})", true},
      {R"({"onThisComputer":true,"version":7})", true},
      {"\n {\"onThisComputer\" : true}\r\n\t ", true},
      {R"({"onThisComputer":false,"version":1})", false},
      {"", false},
      {R"({"onThisComputer":"true"})", false},
      {R"({"onThisComputer":1})", false},
      {"[]", false},
      {"{}", false},
      {"[{\"onThisComputer\":true}]", false},
      {"true", false},
      {R"({"onThisComputer":true}x)", false},
      {R"({"onThisComputer":true}{})", false},
      {R"({"onThisComputer":true)", false},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(read_on_this_computer(profile_), c.on) << c.text;
  }
}

TEST_F(SwitchFile, AFolderInPlaceOfTheFileReadsAsOff) {
  std::filesystem::create_directories(notifications_file_path(profile_));
  EXPECT_FALSE(read_on_this_computer(profile_));
}

TEST_F(SwitchFile, WritesTheExactBytesAndCreatesTheFolders) {
  ASSERT_TRUE(write_on_this_computer(profile_, true));
  EXPECT_EQ(content(), R"({"onThisComputer":true,"version":1})");
  EXPECT_TRUE(read_on_this_computer(profile_));
  ASSERT_TRUE(write_on_this_computer(profile_, false));
  EXPECT_EQ(content(), R"({"onThisComputer":false,"version":1})");
  EXPECT_FALSE(read_on_this_computer(profile_));
  EXPECT_FALSE(std::filesystem::exists(notifications_file_path(profile_).string() + ".partial"));
}

TEST_F(SwitchFile, AFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(write_on_this_computer(profile_, true));
  // The staging sibling cannot be created: the write fails before the target is touched.
  std::filesystem::create_directories(notifications_file_path(profile_).string() + ".partial");
  EXPECT_FALSE(write_on_this_computer(profile_, false));
  EXPECT_EQ(content(), R"({"onThisComputer":true,"version":1})");
  EXPECT_TRUE(read_on_this_computer(profile_));
}

TEST_F(SwitchFile, AFolderThatCannotBeMadeFailsTheWrite) {
  std::filesystem::create_directories(profile_ / ".zentrik");
  std::ofstream(profile_ / ".zentrik" / "companion") << "a file, not a folder";
  EXPECT_FALSE(write_on_this_computer(profile_, true));
}

}  // namespace
}  // namespace halvenor::notifications
