/*
 * Tests install_client_runtime and install_client_runtime_from_file against a throwaway runtime
 * folder, using gzip tar archives built in memory and manifests made to match them. The
 * Installation fixture builds an archive, derives its manifest through read_runtime_manifest,
 * installs it, then checks the sorted folder listing, the pointer files and a runs.log that the
 * test interpreter appends one line to on each start. The tests cover the digest check that runs
 * before anything is written, the cleanup that keeps only the current and previous runtimes, and
 * reuse of a folder that carries the complete mark. They also cover waiting on another holder's
 * lock, self-test failures and their message text, and the environment the self-test is given.
 */
#include "runtime/runtime_installation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "connection/authorization_api.hpp"
#include "testing/folder_lock_holder.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/tar_builder.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TarBuilder;
using testing::TemporaryFolder;

// An interpreter that hands over to Debian's Python after noting each start in runs.log beside
// its own runtime folder's top.
constexpr std::string_view kWorkingInterpreter =
    "#!/bin/sh\n"
    "echo run >> \"$(dirname \"$0\")/../../runs.log\"\n"
    "exec /usr/bin/python3 \"$@\"\n";

// Lays out the tree the installer expects: a python folder with bin/python3 holding the given
// script, plus client/install.py unless with_installer is false, which the entry-point test uses
// to get a missing-entry-point failure.
std::string runtime_archive(std::string_view interpreter, bool with_installer = true) {
  TarBuilder builder;
  builder.directory("python").file("python/bin/python3", std::string(interpreter));
  if (with_installer) builder.file("client/install.py", "print('install')\n");
  return builder.tar_gz();
}

// Reduces a result to one comparable string: "ok" on success, otherwise what operator<< prints for
// the error. The tests expect the kind name alone for some errors ("ArchiveMismatch") and the
// kind, a colon and the detail for others ("RuntimeCheckFailed: exit status").
std::string outcome(const std::expected<RuntimePointer, RuntimeError>& result) {
  if (result) return "ok";
  std::ostringstream text;
  text << result.error();
  return text.str();
}

class Installation : public ::testing::Test {
 protected:
  // Stops the test before anything is installed if the temporary folder could not be made; with an
  // empty path, runtime_ would be a relative path under the working directory.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  // Makes the manifest text for this id and archive with the test signing helper and parses it
  // back, so the manifest's digest and size are the archive's own; the dereference assumes the
  // parse succeeds.
  RuntimeManifest manifest_for(std::string_view id, const std::string& archive) const {
    return *read_runtime_manifest(testing::runtime_manifest_for(connection::kRuntimeTarget, id, archive));
  }

  // Builds a fresh archive on each call; tests that need an altered archive, manifest or digest
  // call install_client_runtime directly instead.
  std::expected<RuntimePointer, RuntimeError> install(std::string_view id, std::string_view interpreter) {
    const auto archive = runtime_archive(interpreter);
    return install_client_runtime(runtime_, manifest_for(id, archive), archive);
  }

  // Sorted because directory_iterator yields entries in no set order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The interpreter logs to dirname($0)/../../runs.log. For <root>/python/bin/python3 that is
  // <root>/runs.log, so a run in the staging folder writes into the .partial folder and moves with
  // it. A missing log counts as zero, since the first getline fails.
  std::size_t runs(std::string_view id) const {
    std::ifstream log(runtime_ / id / "runs.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

  // folder_ must stay declared before runtime_, because members initialise in declaration order
  // and runtime_ is built from folder_.path().
  TemporaryFolder folder_{"halvenor-install"};
  fs::path runtime_ = folder_.path() / ".zentrik" / "runtime";
};

TEST_F(Installation, InstallsSwitchesThePointerAndLeavesNoStaging) {
  const auto pointer = install("20250110-a", kWorkingInterpreter);
  ASSERT_EQ(outcome(pointer), "ok");
  EXPECT_EQ(pointer->runtime_id, "20250110-a");
  EXPECT_EQ(pointer->root, runtime_ / "20250110-a");
  EXPECT_EQ(pointer->executable, runtime_ / "20250110-a" / "python" / "bin" / "python3");
  EXPECT_EQ(pointer->installer, runtime_ / "20250110-a" / "client" / "install.py");
  EXPECT_EQ(pointer->capabilities, std::vector<std::string>{"sync"});
  EXPECT_EQ(pointer->created_at, "2025-01-10T00:00:00Z");
  EXPECT_EQ(read_runtime_pointer(runtime_, "current.json"), pointer.value());
  // A first install leaves only the final folder and current.json: no .partial staging folder and
  // no previous.json.
  EXPECT_EQ(entries(), (std::vector<std::string>{"20250110-a", "current.json"}));
  EXPECT_EQ(runs("20250110-a"), 2u) << "once in the staging folder, once in place";
  struct stat info {};
  ASSERT_EQ(::stat(pointer->executable.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, so
  // 0755 means exactly rwxr-xr-x with none of them set.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(Installation, AnArchiveThatDiffersFromTheManifestTouchesNothing) {
  const auto archive = runtime_archive(kWorkingInterpreter);
  const auto manifest = manifest_for("20250110-a", archive);
  // One byte short of the archive the manifest describes.
  EXPECT_EQ(outcome(install_client_runtime(runtime_, manifest, archive.substr(0, archive.size() - 1))), "ArchiveMismatch");
  auto capitals = manifest;
  // An uppercased hex digest is expected to fail, so the comparison is case-sensitive.
  for (auto& c : capitals.archive_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(install_client_runtime(runtime_, capitals, archive)), "ArchiveMismatch");
  auto other = manifest;
  // Swapping the first character between '0' and '1' changes the digest whatever that character
  // was.
  other.archive_sha256[0] = other.archive_sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(outcome(install_client_runtime(runtime_, other, archive)), "ArchiveMismatch");
  // The runtime folder is never even created, so the digest is checked before any path is made.
  EXPECT_FALSE(fs::exists(runtime_));
}

TEST_F(Installation, EachNewRuntimeKeepsThePreviousOneAndRemovesTheRest) {
  ASSERT_EQ(outcome(install("20250110-a", kWorkingInterpreter)), "ok");
  // Strays: an old folder, an abandoned staging folder, a link to a folder elsewhere, a file.
  fs::create_directories(runtime_ / "20240101-old" / "python");
  fs::create_directories(runtime_ / "20250111-z.partial");
  const auto outside = folder_.put("outside/keep.txt", "keep").parent_path();
  fs::create_directory_symlink(outside, runtime_ / "linked");
  folder_.put(".zentrik/runtime/notes.txt", "kept");

  ASSERT_EQ(outcome(install("20250111-b", kWorkingInterpreter)), "ok");
  EXPECT_EQ(read_runtime_pointer(runtime_, "current.json")->runtime_id, "20250111-b");
  EXPECT_EQ(read_runtime_pointer(runtime_, "previous.json")->runtime_id, "20250110-a");
  // The old folder, the stray staging folder and the link are removed, while the plain file
  // notes.txt survives: cleanup spares files that are not runtimes.
  EXPECT_EQ(entries(), (std::vector<std::string>{"20250110-a", "20250111-b", "current.json", "notes.txt", "previous.json"}));
  EXPECT_EQ(TemporaryFolder::contents(outside / "keep.txt"), "keep") << "only the link was removed";

  ASSERT_EQ(outcome(install("20250112-c", kWorkingInterpreter)), "ok");
  EXPECT_EQ(read_runtime_pointer(runtime_, "previous.json")->runtime_id, "20250111-b");
  // After the third install the first runtime is gone: only the runtimes named by current.json and
  // previous.json remain.
  EXPECT_EQ(entries(), (std::vector<std::string>{"20250111-b", "20250112-c", "current.json", "notes.txt", "previous.json"}));

  // The same id again leaves previous.json as it is.
  ASSERT_EQ(outcome(install("20250112-c", kWorkingInterpreter)), "ok");
  EXPECT_EQ(read_runtime_pointer(runtime_, "previous.json")->runtime_id, "20250111-b");
}

TEST_F(Installation, AnUnpackedRuntimeIsOnlyTestedAgain) {
  ASSERT_EQ(outcome(install("20250110-a", kWorkingInterpreter)), "ok");
  ASSERT_EQ(outcome(install("20250111-b", kWorkingInterpreter)), "ok");
  // With current.json removed, the pointer no longer names the runtime, so the install path runs
  // instead of a plain reuse.
  fs::remove(runtime_ / "current.json");
  folder_.put(".zentrik/runtime/20250111-b/marker", "left by hand");

  ASSERT_EQ(outcome(install("20250111-b", kWorkingInterpreter)), "ok");
  // Two runs from the first install of this id plus one: the folder was neither staged nor
  // self-tested in staging again.
  EXPECT_EQ(runs("20250111-b"), 3u) << "only the final self-test ran";
  EXPECT_TRUE(fs::exists(runtime_ / "20250111-b" / "marker")) << "not unpacked again";
  EXPECT_EQ(read_runtime_pointer(runtime_, "current.json")->runtime_id, "20250111-b");
  // With no current.json to move aside, previous.json keeps naming the earlier runtime.
  EXPECT_EQ(read_runtime_pointer(runtime_, "previous.json")->runtime_id, "20250110-a");
}

// Only the complete mark, written once the final folder passed its self-test, lets a folder count as
// unpacked: a folder that a removal or an installation cut short left with its interpreter is unpacked
// again, and a mark the archive brings along is replaced by the installation's own.
TEST_F(Installation, OnlyTheCompleteMarkSavesAnUnpackedFolderFromBeingUnpackedAgain) {
  const auto archive = runtime_archive(kWorkingInterpreter);
  const auto manifest = manifest_for("20250110-a", archive);
  ASSERT_EQ(outcome(install_client_runtime(runtime_, manifest, archive)), "ok");
  const fs::path final_folder = runtime_ / "20250110-a";
  // The mark holds the manifest's archive digest.
  EXPECT_EQ(TemporaryFolder::contents(final_folder / std::string(kCompleteMark)), manifest.archive_sha256);

  // A removal cut short: the mark went first, then the installer.
  fs::remove(runtime_ / "current.json");
  fs::remove(final_folder / std::string(kCompleteMark));
  fs::remove(final_folder / "client" / "install.py");
  ASSERT_EQ(outcome(install_client_runtime(runtime_, manifest, archive)), "ok");
  // The installer is back, which shows the unmarked folder was unpacked again rather than trusted.
  EXPECT_TRUE(fs::exists(final_folder / "client" / "install.py"));

  // Renamed into place, killed before its final self-test: whole, but unmarked.
  fs::remove(runtime_ / "current.json");
  fs::remove(final_folder / std::string(kCompleteMark));
  // A file the archive lacks, used to detect whether the folder is replaced.
  folder_.put(".zentrik/runtime/20250110-a/left-over", "from before");
  ASSERT_EQ(outcome(install_client_runtime(runtime_, manifest, archive)), "ok");
  EXPECT_FALSE(fs::exists(final_folder / "left-over")) << "unpacked again";
  EXPECT_EQ(entries(), (std::vector<std::string>{"20250110-a", "current.json"}));

  const auto forged = TarBuilder()
                          .directory("python")
                          .file("python/bin/python3", std::string(kWorkingInterpreter))
                          .file("client/install.py", "print('install')\n")
                          .file(std::string(kCompleteMark), std::string(64, 'a'))
                          .tar_gz();
  const auto forged_manifest = manifest_for("20250111-b", forged);
  // The archive carries its own mark file of 64 characters, the length of a hex digest.
  ASSERT_EQ(outcome(install_client_runtime(runtime_, forged_manifest, forged)), "ok");
  EXPECT_EQ(TemporaryFolder::contents(runtime_ / "20250111-b" / std::string(kCompleteMark)),
            forged_manifest.archive_sha256);
}

// Without a session bus every start of the program runs on its own: while another one holds the
// runtime folder, an installation waits and touches nothing.
TEST_F(Installation, AnInstallationWaitsWhileAnotherProgramHoldsTheRuntimeFolder) {
  fs::create_directories(runtime_);
  // Holds a lock on the runtime folder from outside the installer.
  testing::FolderLockHolder other(runtime_);
  ASSERT_TRUE(other.holding());
  // Atomic because the installing thread writes it while the main thread polls it.
  std::atomic<pid_t> thread_id{0};
  std::expected<RuntimePointer, RuntimeError> result;
  std::jthread installing([&] {
    thread_id = ::gettid();
    result = install("20250110-a", kWorkingInterpreter);
  });
  // Waits until the installing thread is actually blocked in flock, so the listing below is taken
  // while it waits and not before it has started.
  ASSERT_TRUE(testing::wait_until([&] { return thread_id != 0 && testing::waiting_in_flock(thread_id); }));
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "nothing touched while the other program installs";
  other.release();
  // Joined before result is read: the join orders the thread's write before the reads below.
  installing.join();
  EXPECT_EQ(outcome(result), "ok");
  EXPECT_EQ(entries(), (std::vector<std::string>{"20250110-a", "current.json"}));
}

TEST_F(Installation, AFailingSelfTestInStagingLeavesThePointersAlone) {
  ASSERT_EQ(outcome(install("20250110-a", kWorkingInterpreter)), "ok");
  const auto before = TemporaryFolder::contents(runtime_ / "current.json");
  // The interpreter exits 1 and writes nothing to stderr, so the detail falls back to "exit
  // status".
  EXPECT_EQ(outcome(install("20250111-b", "#!/bin/sh\nexit 1\n")), "RuntimeCheckFailed: exit status");
  EXPECT_EQ(TemporaryFolder::contents(runtime_ / "current.json"), before);
  EXPECT_FALSE(fs::exists(runtime_ / "previous.json"));
  EXPECT_FALSE(fs::exists(runtime_ / "20250111-b"));
  // The failed staging folder stays behind, but it is never renamed into place.
  EXPECT_TRUE(fs::exists(runtime_ / "20250111-b.partial")) << "kept until the next installation";

  ASSERT_EQ(outcome(install("20250111-b", kWorkingInterpreter)), "ok");
  // The next installation of the same id clears the old staging folder before it succeeds.
  EXPECT_FALSE(fs::exists(runtime_ / "20250111-b.partial"));
}

TEST_F(Installation, RefusedArchivesAndMissingEntryPoints) {
  // An entry whose path climbs out of the extraction folder.
  const auto refused = TarBuilder().file("../escape", "x").tar_gz();
  EXPECT_EQ(outcome(install_client_runtime(runtime_, manifest_for("20250110-a", refused), refused)),
            "ArchiveRejected: path ../escape");
  // Checks that the path the entry would reach above the runtime folder was not created.
  EXPECT_FALSE(fs::exists(folder_.path() / ".zentrik" / "escape"));

  const auto no_installer = runtime_archive(kWorkingInterpreter, /*with_installer=*/false);
  EXPECT_EQ(outcome(install_client_runtime(runtime_, manifest_for("20250110-a", no_installer), no_installer)),
            "RuntimeCheckFailed: entry point missing");
  // An archive with no entries fails the same way, not as a rejected archive.
  const auto empty = TarBuilder().tar_gz();
  EXPECT_EQ(outcome(install_client_runtime(runtime_, manifest_for("20250110-a", empty), empty)),
            "RuntimeCheckFailed: entry point missing");
}

TEST_F(Installation, SelfTestTexts) {
  // Each "ж" is two bytes in UTF-8: 400 of them make 800 bytes. The expected message keeps 300
  // characters (600 bytes), so the cut falls on a character boundary.
  const std::string cyrillic_400 = [] {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "ж";
    return text;
  }();
  std::string cyrillic_300;
  for (int i = 0; i < 300; ++i) cyrillic_300 += "ж";
  // Pairs of interpreter script and expected outcome. The cases cover a Python import error
  // reported by its last line, CRLF lines with \r stripped, the length cut, no stderr at all, a
  // last line after 1048576 bytes of x, an invalid byte that must not appear raw in the message,
  // and a stdin that must be empty for the self-test to pass.
  const struct {
    std::string interpreter;
    std::string text;
  } cases[] = {
      {"#!/bin/sh\nexec /usr/bin/python3 -c 'import no_such_module_here'\n",
       "RuntimeCheckFailed: ModuleNotFoundError: No module named 'no_such_module_here'"},
      {"#!/bin/sh\nprintf 'first\\r\\nlast line\\r\\n' >&2\nexit 3\n", "RuntimeCheckFailed: last line"},
      {"#!/bin/sh\nprintf '" + cyrillic_400 + "\\n' >&2\nexit 1\n", "RuntimeCheckFailed: " + cyrillic_300},
      {"#!/bin/sh\nexit 1\n", "RuntimeCheckFailed: exit status"},
      {"#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' x >&2\nprintf '\\nthe end\\n' >&2\nexit 1\n",
       "RuntimeCheckFailed: the end"},
      {"#!/bin/sh\nprintf 'bad \\377 byte' >&2\nexit 1\n", "RuntimeCheckFailed: bad \xEF\xBF\xBD byte"},
      {"#!/bin/sh\nread line && echo 'stdin was not empty' >&2 && exit 1\nexec /usr/bin/python3 \"$@\"\n", "ok"},
  };
  int n = 0;
  for (const auto& [interpreter, text] : cases) {
    // The index n is appended to a fixed prefix, so each case installs under its own id and never
    // reuses an earlier folder.
    EXPECT_EQ(outcome(install("2025011" + std::to_string(n++) + "-t", interpreter)), text) << interpreter;
  }
}

// setenv changes the whole process's environment, so the variables are removed at the end to keep
// them out of later tests.
TEST_F(Installation, TheSelfTestGetsNoPythonVariables) {
  ::setenv("PYTHONPATH", "/nowhere", 1);
  ::setenv("PYTHONHOME", "/nowhere", 1);
  ::setenv("pythonpath", "kept", 1);
  const std::string interpreter =
      "#!/bin/sh\n"
      "env | grep -q '^PYTHON' && { echo 'a PYTHON variable reached the interpreter' >&2; exit 1; }\n"
      "[ \"$pythonpath\" = kept ] || { echo 'pythonpath was dropped' >&2; exit 1; }\n"
      "exec /usr/bin/python3 \"$@\"\n";
  EXPECT_EQ(outcome(install("20250110-a", interpreter)), "ok");
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  ::unsetenv("pythonpath");
}

// The inner braces make both jthreads join at block end, so both results are complete before they
// are checked.
TEST_F(Installation, OverlappingInstallationsOfOneRuntimeBothSucceed) {
  const auto archive = runtime_archive(kWorkingInterpreter);
  const auto manifest = manifest_for("20250110-a", archive);
  std::expected<RuntimePointer, RuntimeError> first, second;
  {
    std::jthread a([&] { first = install_client_runtime(runtime_, manifest, archive); });
    std::jthread b([&] { second = install_client_runtime(runtime_, manifest, archive); });
  }
  EXPECT_EQ(outcome(first), "ok");
  EXPECT_EQ(outcome(second), "ok");
  // The same id twice leaves one folder and no previous.json, and no staging folder from the loser
  // of the race.
  EXPECT_EQ(entries(), (std::vector<std::string>{"20250110-a", "current.json"}));
}

TEST_F(Installation, FromAFileOfOurOwn) {
  const auto archive = runtime_archive(kWorkingInterpreter);
  const auto file = folder_.put("download.tar.gz", archive);
  EXPECT_EQ(outcome(install_client_runtime_from_file(runtime_, manifest_for("20250110-a", archive), file)), "ok");
  // The manifest describes the archive plus one byte, so the file on disk does not match it.
  EXPECT_EQ(outcome(install_client_runtime_from_file(runtime_, manifest_for("20250111-b", archive + "x"), file)),
            "ArchiveMismatch");
  // Figures measured while the file was written stand for the first read: they decide alone.
  const auto manifest = manifest_for("20250112-c", archive);
  // Figures taken from the real archive's manifest, so they match the file's actual bytes.
  const MeasuredArchive measured{.size = manifest.archive_size, .sha256 = manifest.archive_sha256};
  // The file matches its measured figures but the manifest describes different bytes: only the
  // measured figures are compared, and they disagree with the manifest.
  EXPECT_EQ(outcome(install_client_runtime_from_file(runtime_, manifest_for("20250113-d", archive + "x"), file, measured)),
            "ArchiveMismatch");
  EXPECT_EQ(outcome(install_client_runtime_from_file(runtime_, manifest, file, measured)), "ok");
}

TEST(LastErrorLine, Table) {
  // Empty output gives no line at all, which is distinct from an empty line.
  EXPECT_EQ(last_error_line(""), std::nullopt);
  EXPECT_EQ(last_error_line("a\nb"), "b");
  // One trailing newline is dropped before the last line is taken.
  EXPECT_EQ(last_error_line("a\nb\n"), "b");
  EXPECT_EQ(last_error_line("a\r\n"), "a");
  // Only one trailing newline is dropped, so the line after the first one is the empty line.
  EXPECT_EQ(last_error_line("a\n\n"), "");
}

}  // namespace
}  // namespace halvenor::runtime
