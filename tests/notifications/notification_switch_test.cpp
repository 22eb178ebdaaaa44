// notifications.json: what reads as on, the exact bytes written, and a write that fails.

#include "notifications/notification_switch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halvenor::notifications {
namespace {

// Each test gets a fresh temporary profile folder. The helpers below write, read and list the
// notifications file inside that profile, and the folder is removed again after the test.
class SwitchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array.
    // profile_ is set only after the call has succeeded.
    char pattern[] = "/tmp/halvenor-switch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    profile_ = pattern;
  }
  // remove_all also takes the nested companion folders and any staging file that a test left
  // behind.
  void TearDown() override { std::filesystem::remove_all(profile_); }

  void put(std::string_view text) const {
    // A fresh profile has neither of the two folders above the switch file, so they are created
    // first. The file is written in binary so that \r\n bytes reach it unchanged, which the
    // whitespace case depends on.
    std::filesystem::create_directories(notifications_file_path(profile_).parent_path());
    std::ofstream(notifications_file_path(profile_), std::ios::binary) << text;
  }
  // Reads the raw bytes of the file. When there is no file, the ifstream fails, nothing is
  // inserted, and the result is an empty string.
  [[nodiscard]] std::string content() const {
    std::ifstream in(notifications_file_path(profile_), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The names in the companion folder, sorted.
  [[nodiscard]] std::vector<std::string> companion_files() const {
    std::vector<std::string> names;
    // A leftover staging file would show up here beside notifications.json, so tests compare this
    // listing with a one-name vector.
    for (const auto& entry : std::filesystem::directory_iterator(notifications_file_path(profile_).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted to make the comparison
    // deterministic.
    std::ranges::sort(names);
    return names;
  }

  std::filesystem::path profile_;
};

// Limits the size of the files this process writes, for as long as it lives; a write past it fails
// (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered; without that, writing past the limit would
  // kill the test process. The hard limit is kept as old_.rlim_max, so the destructor may raise
  // the soft limit back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the soft limit first and then the earlier SIGXFSZ handler, so no oversize write can
  // raise the signal while it still kills the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  // Copying is deleted because two copies would each restore the limit and the handler.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(SwitchFile, LivesInTheCompanionFolder) {
  EXPECT_EQ(notifications_file_path("/home/u"), std::filesystem::path("/home/u/.zentrik/companion/notifications.json"));
}

// Only a JSON object whose onThisComputer member is the boolean true reads as on, with nothing but
// whitespace around it; the version member is not checked. A string "true", the number 1, an
// array, trailing text, a second object or a truncated object all read as off.
TEST_F(SwitchFile, OnlyAJsonTrueMemberReadsAsOn) {
  // Before any put the file does not exist, and reading it gives off without an error.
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
  // Each put overwrites the whole file, so the cases do not affect one another.
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(read_on_this_computer(profile_), c.on) << c.text;
  }
}

// A directory where the file should be reads as off, the same as a missing file.
TEST_F(SwitchFile, AFolderInPlaceOfTheFileReadsAsOff) {
  std::filesystem::create_directories(notifications_file_path(profile_));
  EXPECT_FALSE(read_on_this_computer(profile_));
}

// The document has no spaces and no trailing newline, and version is 1 for both values. The write
// also creates both missing folders.
TEST_F(SwitchFile, WritesTheExactBytesAndCreatesTheFolders) {
  ASSERT_TRUE(write_on_this_computer(profile_, true));
  EXPECT_EQ(content(), R"({"onThisComputer":true,"version":1})");
  EXPECT_TRUE(read_on_this_computer(profile_));
  ASSERT_TRUE(write_on_this_computer(profile_, false));
  EXPECT_EQ(content(), R"({"onThisComputer":false,"version":1})");
  EXPECT_FALSE(read_on_this_computer(profile_));
  // Only the target is left in the companion folder, so the staging file used for each write has
  // gone.
  EXPECT_EQ(companion_files(), std::vector<std::string>{"notifications.json"});
}

TEST_F(SwitchFile, AFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(write_on_this_computer(profile_, true));
  {
    // Files may not grow past 8 bytes: the staging file cannot be written, and the target is never
    // touched.
    const FileSizeLimit limit(8);
    // The new document is 36 bytes, far past the 8-byte limit, so writing the staging file fails
    // with EFBIG. The existing 35-byte file is not written to, so the limit does not touch it.
    EXPECT_FALSE(write_on_this_computer(profile_, false));
  }
  // The limit ended with its scope, the old bytes are still there, and no failed staging file was
  // left beside them.
  EXPECT_EQ(content(), R"({"onThisComputer":true,"version":1})");
  EXPECT_TRUE(read_on_this_computer(profile_));
  EXPECT_EQ(companion_files(), std::vector<std::string>{"notifications.json"});
}

// The non-empty folder takes the switch file's name, so renaming the staged file onto it fails.
// Both values fail the same way, and the staged file is removed each time. The one listed name is
// the folder itself.
TEST_F(SwitchFile, AWriteThatCannotBePutInPlaceLeavesNothingBehind) {
  // A folder that is not empty where the switch goes: the rename fails.
  std::filesystem::create_directories(notifications_file_path(profile_) / "in the way");
  EXPECT_FALSE(write_on_this_computer(profile_, true));
  EXPECT_FALSE(write_on_this_computer(profile_, false));
  EXPECT_EQ(companion_files(), std::vector<std::string>{"notifications.json"});
}

// Eight writers each make 250 writes, 2000 in all, while one reader keeps reading. Writer w writes
// on when (i + w) is even, so at any moment some threads write on and some write off. Every write
// must succeed, and no read may catch a file that is neither complete document.
TEST_F(SwitchFile, ConcurrentWritesAllSucceedAndTheFileIsAlwaysWhole) {
  const std::string on = notifications_file_text(true);
  const std::string off = notifications_file_text(false);
  ASSERT_TRUE(write_on_this_computer(profile_, false));
  std::atomic<bool> writing{true};
  std::atomic<int> failed_writes{0};
  // At most five odd reads are kept, which is enough to show in a failure message without growing
  // for the whole run.
  std::vector<std::string> torn;
  // Reads the file as a reader would, raw, for as long as the writers write.
  std::thread reader([&] {
    while (writing.load()) {
      const std::string seen = content();
      // Each read is compared with the two exact documents, so anything else counts as torn. That
      // includes an empty read, which is what content() gives if the file is briefly missing while
      // it is replaced.
      if (seen != on && seen != off && torn.size() < 5) torn.push_back(seen);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 250; ++i) {
        if (!write_on_this_computer(profile_, (i + w) % 2 == 0)) ++failed_writes;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // The flag is cleared only after every writer has joined, so the reader covers the whole run of
  // writes.
  writing = false;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_TRUE(torn.empty()) << torn.front();
  // After the race the file holds whichever value was written last, and it is still one of the two
  // whole documents.
  EXPECT_TRUE(content() == on || content() == off) << content();
  // No staging file is left over from any of the 2000 writes, including the ones that ran at the
  // same time.
  EXPECT_EQ(companion_files(), std::vector<std::string>{"notifications.json"});
}

// Here a plain file stands where the companion folder must go, so the folder cannot be created and
// the write reports false rather than throwing.
TEST_F(SwitchFile, AFolderThatCannotBeMadeFailsTheWrite) {
  std::filesystem::create_directories(profile_ / ".zentrik");
  std::ofstream(profile_ / ".zentrik" / "companion") << "a file, not a folder";
  EXPECT_FALSE(write_on_this_computer(profile_, true));
}

}  // namespace
}  // namespace halvenor::notifications
