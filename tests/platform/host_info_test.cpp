// The host's names and the profile folder as the system reports them.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/host_info.hpp"

namespace halvenor::platform {
namespace {

// Restores $HOME when the test ends.
class HomeVariable {
 public:
  HomeVariable() {
    // A std::optional keeps an unset $HOME apart from an empty one, so the destructor can unset it
    // again instead of setting it to "".
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  ~HomeVariable() {
    // Putting $HOME back as it was keeps this test's changes from reaching later tests in the same
    // process.
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SystemHostInfo, ReportsTheSystemsHostAndUserNames) {
  char expected_host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer leaves its last byte zero, so the name stays
  // terminated even if gethostname truncates it.
  ASSERT_EQ(gethostname(expected_host, sizeof expected_host - 1), 0);
  const SystemHostInfo info;
  EXPECT_EQ(info.host_name(), std::string(expected_host));
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(info.user_name(), std::string(entry->pw_name));
}

TEST(SystemHostInfo, TakesTheProfileFolderFromHomeWhenItIsAbsoluteElseFromThePasswdEntry) {
  const HomeVariable restore;
  const SystemHostInfo info;
  // The object is built before $HOME changes, so the test expects each profile_folder() call to
  // read $HOME anew.
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(info.profile_folder(), std::filesystem::path("/tmp/some-home"));

  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Both an empty and a relative $HOME count as unusable and must yield the passwd entry's home
  // folder.
  for (const char* unusable : {"", "relative/home"}) {
    setenv("HOME", unusable, 1);
    EXPECT_EQ(info.profile_folder(), std::filesystem::path(entry->pw_dir)) << unusable;
  }
  unsetenv("HOME");
  EXPECT_EQ(info.profile_folder(), std::filesystem::path(entry->pw_dir));
}

}  // namespace
}  // namespace halvenor::platform
