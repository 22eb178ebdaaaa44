/*
 * Tests the file helpers: bounded reads and how they fail, staging names, replacing a document
 * through a staging file, cleaning up abandoned staging files, writing in place, and where the
 * data folder's parts lie. Each test of the Files fixture works in a fresh temporary folder that
 * SetUp makes and TearDown deletes, and put and contents write and read whole files in it. A
 * readdir defined here replaces the system's for the whole test binary. FailingFolder arms it
 * through two shared atomics, so one test can see a folder listing fail with EIO and check that
 * write_atomically_unique logs the failure and still writes.
 */
#include "support/files.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// A folder that fails while it is listed, as one on a failing disk or a network file system does: this
// program's readdir is the system's, except that the folder named by `failing_folder` (its inode) answers
// with an I/O error once it has given its first entry.
namespace {
// Holds the inode of the folder whose listing should fail; 0 means no folder is armed. readdir
// loads it on every call.
std::atomic<ino_t> failing_folder{0};
// Counts the readdir calls made on the armed folder since it was armed. The first call gets a real
// entry and every later call fails.
std::atomic<int> failing_folder_reads{0};

// Makes `folder` fail so while it lives.
class FailingFolder {
 public:
  // The count is reset before the inode is stored, so readdir never sees the new inode together
  // with an old count. If stat fails, nothing is armed and failed() stays false, which the test's
  // assertion then reports.
  explicit FailingFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return;
    failing_folder_reads = 0;
    failing_folder = info.st_ino;
  }
  // Storing zero disarms the folder, so every later listing, including TearDown's remove_all, uses
  // the system readdir again.
  ~FailingFolder() { failing_folder = 0; }
  FailingFolder(const FailingFolder&) = delete;
  FailingFolder& operator=(const FailingFolder&) = delete;

  // Whether the folder failed after its first entry.
  [[nodiscard]] static bool failed() { return failing_folder_reads.load() > 1; }
};
}  // namespace

// The real readdir is looked up once with dlsym(RTLD_NEXT). The folder is matched by the inode of
// the stream's descriptor, so the path used to open it does not matter. fetch_add returns the
// earlier count: the first call sees 0 and passes through, and the second sees 1 and fails.
extern "C" struct dirent* readdir(DIR* folder) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto system_readdir = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  struct stat info {};
  // When nothing is armed, the fstat is skipped and the call goes straight to the system readdir.
  const ino_t failing = failing_folder.load();
  if (failing != 0 && ::fstat(::dirfd(folder), &info) == 0 && info.st_ino == failing &&
      failing_folder_reads.fetch_add(1) > 0) {
    // A null return with errno set is an error. A null return with errno left unchanged is the
    // normal end of a listing.
    errno = EIO;
    return nullptr;
  }
  return system_readdir(folder);
}

namespace halvenor::support {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX inside the string's own buffer and creates the folder. If it
  // returns null, the test stops before folder_ is set.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halvenor-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  // remove_all also clears the FIFOs, staging files and nested folders that the tests leave
  // behind.
  void TearDown() override { fs::remove_all(folder_); }

  // The temporary ofstream is closed at the end of the statement, so the bytes are on disk before
  // the caller reads them. An existing file of the same name is truncated.
  fs::path put(const std::string& name, const std::string& content) const {
    const fs::path file = folder_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // A file that cannot be opened reads as an empty string.
  static std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path folder_;
};

TEST_F(Files, BoundedReadAcceptsUpToTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool readable;
  };
  // Each limit is tried at its exact size, which reads, and one byte over, which is too_large. The
  // 0/0 case shows that an empty file still reads under a zero limit.
  for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{10, 10, true}, Case{11, 10, false},
                        Case{65536, 65536, true}, Case{65537, 65536, false}, Case{300000, 262144, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    const std::string content(c.size, 'a');
    // put rewrites f.json for each case, so every read sees exactly c.size bytes.
    const auto read = read_bounded(put("f.json", content), c.limit);
    // The reading for secrets keeps the same rules.
    const auto secret = read_bounded_secret(folder_ / "f.json", c.limit);
    if (c.readable) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, content);
      ASSERT_TRUE(secret.has_value());
      EXPECT_EQ(secret->view(), content);
    } else {
      EXPECT_EQ(read, std::unexpected(ReadFailure::too_large));
      EXPECT_EQ(secret.error(), ReadFailure::too_large);
    }
  }
}

TEST_F(Files, BoundedReadTellsMissingFromUnreadable) {
  EXPECT_EQ(read_bounded(folder_ / "absent.json", 100), std::unexpected(ReadFailure::missing));
  // A missing parent folder also counts as missing, not as unreadable.
  EXPECT_EQ(read_bounded(folder_ / "absent" / "x.json", 100), std::unexpected(ReadFailure::missing));
  EXPECT_EQ(read_bounded(folder_, 100), std::unexpected(ReadFailure::unreadable));
  // A FIFO under the name must neither block the reader nor count as a document.
  const fs::path fifo = folder_ / "fifo.json";
  // Opening a FIFO for reading could block until a writer appears, so the FIFO must be turned down
  // as unreadable.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_bounded(fifo, 100), std::unexpected(ReadFailure::unreadable));
  EXPECT_EQ(read_bounded_secret(folder_ / "absent.json", 100).error(), ReadFailure::missing);
  EXPECT_EQ(read_bounded_secret(fifo, 100).error(), ReadFailure::unreadable);
}

TEST_F(Files, StagingNames) {
  // The partial name appends ".partial". The temporary name is hidden behind a leading dot and
  // carries the process id, so two processes never share it.
  EXPECT_EQ(partial_sibling("/p/client/companion-failure.json"), fs::path("/p/client/companion-failure.json.partial"));
  EXPECT_EQ(temporary_sibling("/p/client/connection.json"),
            fs::path("/p/client/.connection.json." + std::to_string(::getpid()) + ".tmp"));
}

TEST_F(Files, AtomicWriteReplacesTheDocumentAndLeavesNoStagingFile) {
  const fs::path target = put("release-trust.json", "old document");
  // A reader that opened the old document keeps reading it whole: the new one arrives by rename,
  // never by rewriting the old file.
  const int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  // Both staging names are tried on the same target, and each must be gone once its rename is
  // done.
  for (const fs::path& staging : {partial_sibling(target), temporary_sibling(target)}) {
    SCOPED_TRACE(staging.string());
    // The content differs for each staging name, so the second write visibly replaces the first.
    const std::string content = "{\"version\":1," + staging.filename().string() + "}";
    ASSERT_TRUE(write_atomically(target, content, staging).has_value());
    EXPECT_EQ(contents(target), content);
    EXPECT_FALSE(fs::exists(staging));
  }

  char old[32] = {};
  // The descriptor still points at the first file, which the rename unlinked but kept open, so it
  // yields the 12 bytes of "old document".
  EXPECT_EQ(::read(reader, old, sizeof old), 12);
  EXPECT_EQ(std::string(old), "old document");
  ::close(reader);

  // A staging file left behind by an earlier crash is simply overwritten.
  put("new.json.partial", "stale and much longer than the new document");
  // The stale staging file is longer than "{}", so if it were not truncated its tail would show up
  // in the target.
  ASSERT_TRUE(write_atomically(folder_ / "new.json", "{}", folder_ / "new.json.partial").has_value());
  EXPECT_EQ(contents(folder_ / "new.json"), "{}");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.insert(entry.path().filename().string());
  }
  // Neither write leaves a staging file behind.
  EXPECT_EQ(names, (std::set<std::string>{"release-trust.json", "new.json"}));
}

TEST_F(Files, AUniqueWriteRemovesOnlyTheStagingFilesOfWritersThatAreGone) {
  // A writer killed between its staging write and its rename: its process is gone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  // The test's parent process is alive while the test runs, so its pid stands for a live writer.
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());

  const fs::path target = put("n.json", "old");
  // Only a name made of the target's name, the pid of a gone process, a dash, a number and
  // ".partial" may be removed. Each kept name breaks one of these parts.
  const std::set<std::string> kept = {
      "n.json." + alive + "-0.partial",  // a live writer's, mid-write
      "n.json." + own + "-999.partial",  // this process's own
      "n.json.partial",                  // the plain staging name
      "m.json." + gone + "-0.partial",   // another document's
      "n.json." + gone + ".partial",     // not a unique staging name
      "n.json.x-1.partial",
      "n.json." + gone + "-1.backup",
  };
  for (const auto& name : kept) put(name, "kept");
  // This is the only file that matches every part, so it is the only one that should disappear.
  put("n.json." + gone + "-7.partial", "abandoned");

  ASSERT_TRUE(write_atomically_unique(target, "new").has_value());
  EXPECT_EQ(contents(target), "new");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
  std::set<std::string> expected = kept;
  expected.insert("n.json");
  // The write's own staging file has been renamed into n.json, so only n.json is added to the kept
  // set.
  EXPECT_EQ(names, expected);
}

TEST_F(Files, AFolderThatFailsWhileItIsReadIsLoggedAndTheUniqueWriteGoesOn) {
  const fs::path target = put("n.json", "old");
  // The extra files ensure the listing needs a second readdir call, and that call is the one that
  // fails.
  for (const auto* name : {"a", "b", "c"}) put(name, "other");
  std::vector<std::string> lines;
  std::expected<void, std::error_code> written;
  {
    // The block limits arming to this one write, so the checks below and TearDown list the folder
    // normally.
    const FailingFolder failing(folder_);
    // The lambda copies each line because the string_view may not outlive the call.
    written = write_atomically_unique(target, "new", [&](std::string_view line) { lines.emplace_back(line); });
    // This proves the injected failure really happened, so the logged line below comes from it.
    ASSERT_TRUE(FailingFolder::failed()) << "the folder failed after its first entry";
  }
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(contents(target), "new");
  ASSERT_EQ(lines.size(), 1u);
  // The expected line is the folder path followed by the message for EIO.
  EXPECT_EQ(lines[0], "cannot read " + folder_.string() + " for abandoned staging files: " +
                          std::make_error_code(std::errc::io_error).message());
}

TEST_F(Files, FailedAtomicWritesReportTheErrorAndKeepTheOldDocument) {
  const fs::path missing = folder_ / "missing" / "x.json";
  const auto no_folder = write_atomically(missing, "{}", partial_sibling(missing));
  ASSERT_FALSE(no_folder.has_value());
  // Without a parent folder, the staging file cannot be created, and the error carries ENOENT.
  EXPECT_EQ(no_folder.error(), std::errc::no_such_file_or_directory);

  // A folder in the target's place cannot be replaced by a file.
  const fs::path blocked = folder_ / "blocked.json";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(write_atomically(blocked, "{}", partial_sibling(blocked)).has_value());
  // The folder and its contents survive the failed write.
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST_F(Files, WriteInPlaceTruncatesAndCreates) {
  const fs::path file = put("last-success.json", "a much longer previous document");
  // A shorter write truncates the longer document instead of overlaying its start.
  ASSERT_TRUE(write_in_place(file, "{}").has_value());
  EXPECT_EQ(contents(file), "{}");
  ASSERT_TRUE(write_in_place(folder_ / "fresh.json", "x").has_value());
  EXPECT_EQ(contents(folder_ / "fresh.json"), "x");
  // write_in_place does not create a missing parent folder.
  EXPECT_FALSE(write_in_place(folder_ / "missing" / "x.json", "x").has_value());
}

TEST(DataFolder, PartsLieUnderDotZentrikInTheProfileFolder) {
  // The root is .zentrik under the given profile folder, and client, companion and runtime are
  // subfolders of that root.
  const DataFolder data("/home/ann");
  EXPECT_EQ(data.root(), fs::path("/home/ann/.zentrik"));
  EXPECT_EQ(data.client(), fs::path("/home/ann/.zentrik/client"));
  EXPECT_EQ(data.companion(), fs::path("/home/ann/.zentrik/companion"));
  EXPECT_EQ(data.runtime(), fs::path("/home/ann/.zentrik/runtime"));
}

}  // namespace
}  // namespace halvenor::support
