/*
 * Tests the runtime health check and the sync lock probes in a temporary data folder. A current
 * runtime whose interpreter fails loses its pointer, and also its folder when that folder lies
 * under the runtime folder, while the previous runtime is kept. The capabilities of a remaining
 * runtime decide whether the sync client script stays. The run marker is removed only when no
 * process holds sync.lock. The lock probes are tested against flock and lockf holders in child
 * processes, against this process's own lock, and against a looker thread running at the same
 * time.
 */
#include "runtime/runtime_health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime_capabilities.hpp"
#include "runtime/sync_lock.hpp"
#include "support/files.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// kPassing forwards its arguments to the system Python, while kFailing exits with status 1 at
// once.
constexpr std::string_view kPassing = "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
constexpr std::string_view kFailing = "#!/bin/sh\nexit 1\n";

class HealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made. The client folder is created
    // because the lock probe counts a missing folder as a held lock (see the last test).
    ASSERT_FALSE(folder_.path().empty());
    fs::create_directories(data_.client());
  }

  // A runtime folder with an interpreter and an installer, named by `pointer_file`.
  RuntimePointer place_runtime(const std::string& id, std::string_view interpreter, std::string_view pointer_file) {
    RuntimePointer pointer{.runtime_id = id,
                           .root = data_.runtime() / id,
                           .executable = data_.runtime() / id / "python3",
                           .installer = data_.runtime() / id / "install.py",
                           .capabilities = {},
                           .created_at = std::nullopt};
    folder_.put(pointer.executable.lexically_relative(folder_.path()), interpreter);
    // The interpreter script must be executable for the health check to be able to run it.
    fs::permissions(pointer.executable, fs::perms::owner_all);
    folder_.put(pointer.installer.lexically_relative(folder_.path()), "");
    EXPECT_TRUE(write_runtime_pointer(data_.runtime() / pointer_file, pointer));
    return pointer;
  }

  // The capability reader is replaced by a lambda that records which runtime and script it was
  // asked about and returns the given list. The default list has no "sync".
  void check(bool legacy_pending = false, std::vector<std::string> capabilities = {"schedulerCompanion"}) {
    check_runtime_health(folder_.path(), legacy_pending, [&](const RuntimePointer& pointer, const fs::path& script) {
      reads_.push_back(pointer.runtime_id + " " + script.filename().string());
      return capabilities;
    });
  }

  TemporaryFolder folder_{"halvenor-health"};
  support::DataFolder data_{folder_.path()};
  std::vector<std::string> reads_;
};

TEST_F(HealthCheck, AFailingInterpreterLosesItsPointerAndFolderButNotThePreviousOne) {
  place_runtime("20250110-a", kPassing, "previous.json");
  place_runtime("20250111-b", kFailing, "current.json");
  folder_.put(".zentrik/client/sync_client.py", "");
  check();
  EXPECT_FALSE(fs::exists(data_.runtime() / "current.json"));
  EXPECT_FALSE(fs::exists(data_.runtime() / "20250111-b"));
  EXPECT_TRUE(fs::exists(data_.runtime() / "previous.json"));
  EXPECT_TRUE(fs::exists(data_.runtime() / "20250110-a" / "python3"));
  EXPECT_TRUE(reads_.empty()) << "no sync-client check without a runtime";
  // The script is kept when no runtime is left to ask about it.
  EXPECT_TRUE(fs::exists(data_.client() / "sync_client.py"));
}

TEST_F(HealthCheck, ARootOutsideTheRuntimeFolderIsKept) {
  auto pointer = place_runtime("20250111-b", kFailing, "current.json");
  const auto outside = folder_.put("precious/file", "keep").parent_path();
  // The pointer is rewritten with a root outside the runtime folder, so the check drops the
  // pointer but leaves that root alone.
  pointer.root = outside;
  ASSERT_TRUE(write_runtime_pointer(data_.runtime() / "current.json", pointer));
  check();
  EXPECT_FALSE(fs::exists(data_.runtime() / "current.json"));
  EXPECT_EQ(TemporaryFolder::contents(outside / "file"), "keep");
}

TEST_F(HealthCheck, TheSyncClientScriptStaysOnlyWhenItCanBeScheduled) {
  place_runtime("20250110-a", kPassing, "current.json");
  const auto script = folder_.put(".zentrik/client/sync_client.py", "");

  // With "sync" in the list the script stays. Of the three checks only two ask for capabilities,
  // as the final size shows.
  check(false, {"schedulerCompanion", "sync"});
  EXPECT_TRUE(fs::exists(script));
  EXPECT_TRUE(fs::exists(data_.runtime() / "current.json"));
  EXPECT_EQ(reads_, std::vector<std::string>{"20250110-a sync_client.py"});

  check(true, {});
  EXPECT_TRUE(fs::exists(script)) << "a pending takeover keeps the script";

  check(false, {});
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(reads_.size(), 2u);
}

// The health check's own reading of the capabilities is bounded like its other runs: a self-check that
// hangs is stopped and counts as a failure (an empty list), so a restore waiting for it goes on.
TEST_F(HealthCheck, ASelfCheckThatHangsIsStoppedAndCountsAsFailed) {
  const auto pointer = place_runtime("20250110-a", kPassing, "current.json");
  const auto hanging = folder_.put(".zentrik/client/sync_client.py", "import time\nwhile True: time.sleep(1)\n");
  const auto answering =
      folder_.put(".zentrik/client/answering.py", "print('{\"capabilities\": [\"schedulerCompanion\"]}')\n");
  // A hung read is killed after the one-second bound and returns an empty list, while a script
  // that answers within its bound returns the list it printed.
  EXPECT_EQ(read_runtime_capabilities_within(pointer, hanging, std::chrono::seconds(1)), std::vector<std::string>{});
  EXPECT_EQ(read_runtime_capabilities_within(pointer, answering, std::chrono::seconds(60)),
            std::vector<std::string>{"schedulerCompanion"});
}

// A child process that holds sync.lock in one way until its standard input closes.
class LockHolder {
 public:
  // The child Python gets the lock path and the ready path as its arguments. It takes the lock as
  // `how` says, creates the ready file, then blocks reading stdin. If pipe() fails, no child is
  // started and pid_ stays -1.
  LockHolder(const fs::path& lock, const fs::path& ready, std::string_view how) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string script = "import fcntl, sys\nf = open(sys.argv[1], 'a+')\n" + std::string(how) +
                               "\nopen(sys.argv[2], 'w').close()\nsys.stdin.read()\n";
    pid_ = ::fork();
    // In the child, stdin becomes the pipe's read end and the write end is closed, so the child's
    // read ends only when the parent closes its own end. Exit code 127 marks a failed exec.
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), lock.c_str(), ready.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
    // Wait for the child's sign that it holds the lock (or its end).
    while (!fs::exists(ready) && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      // The loop also ends when the child has exited, so a child that failed to lock, or exited on
      // purpose, does not hang the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Closing the pipe ends the child's read, so the child exits and its lock is released. waitpid
  // reaps it, so the lock is free once the holder goes out of scope.
  ~LockHolder() {
    ::close(input_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST_F(HealthCheck, TheRunMarkerStaysWhileEitherLockKindIsHeld) {
  const auto marker = folder_.put(".zentrik/client/current-run.json", "{}");
  const auto lock = data_.client() / "sync.lock";
  for (const auto* how : {"fcntl.flock(f, fcntl.LOCK_EX)", "fcntl.lockf(f, fcntl.LOCK_EX)"}) {
    const auto ready = folder_.path() / "ready";
    // The ready file is removed so that the wait sees this child's sign, not the previous child's.
    fs::remove(ready);
    {
      LockHolder holder(lock, ready, how);
      ASSERT_TRUE(fs::exists(ready)) << how;
      EXPECT_FALSE(sync_lock_available(folder_.path())) << how;
      check();
      EXPECT_TRUE(fs::exists(marker)) << how;
    }
  }
  EXPECT_TRUE(sync_lock_available(folder_.path()));
  check();
  EXPECT_FALSE(fs::exists(marker));
}

// The overview's probe sees a lock of either kind, held by another process or by this one, and takes
// none itself: a client taking the lock while the probe looks always gets it, and this process's own
// record lock survives the look.
TEST_F(HealthCheck, TheLockProbeSeesEitherKindAndTakesNone) {
  const auto lock = data_.client() / "sync.lock";
  const auto ready = folder_.path() / "ready";
  EXPECT_FALSE(sync_lock_held(folder_.path()));
  // Probing a missing lock file reports it as not held and does not create the file.
  EXPECT_FALSE(fs::exists(lock)) << "looking creates nothing";
  for (const auto* how : {"fcntl.flock(f, fcntl.LOCK_EX)", "fcntl.lockf(f, fcntl.LOCK_EX)"}) {
    fs::remove(ready);
    LockHolder holder(lock, ready, how);
    ASSERT_TRUE(fs::exists(ready)) << how;
    EXPECT_TRUE(sync_lock_held(folder_.path())) << how;
  }
  EXPECT_FALSE(sync_lock_held(folder_.path()));
  {
    // While the returned value lives, this process holds the lock, and the probe must report it as
    // held.
    const auto own = hold_sync_lock(folder_.path());
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(sync_lock_held(folder_.path()));
    fs::remove(ready);
    // This child tries a non-blocking lockf and would create ready only if it got the lock.
    // Closing any descriptor of a file drops the process's fcntl record locks on that file, so a
    // missing ready file shows that the probe left this process's lock in place.
    LockHolder other(lock, ready, "try: fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\nexcept OSError: sys.exit(1)");
    EXPECT_FALSE(fs::exists(ready)) << "the probe dropped this process's record lock";
  }

  // A looker thread probes in a loop while the main thread takes and releases the lock. If a probe
  // ever held the lock, some hold_sync_lock attempt would be refused.
  std::atomic<int> looks{0};
  std::atomic<bool> done{false};
  std::thread looker([&] {
    while (!done.load()) {
      (void)sync_lock_held(folder_.path());
      looks.fetch_add(1);
    }
  });
  while (looks.load() == 0) std::this_thread::yield();
  // Holds until the looker has looked many times meanwhile, however little a loaded machine runs it.
  int refused = 0;
  // The loop makes at least 2000 attempts and keeps going until the looker has probed 100 times.
  // Each temporary lock is released at the end of its full expression.
  for (int i = 0; i < 2000 || looks.load() < 100; ++i) refused += hold_sync_lock(folder_.path()).has_value() ? 0 : 1;
  done = true;
  looker.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(HealthCheck, NothingInstalledStillClearsTheRunMarker) {
  folder_.put(".zentrik/client/current-run.json", "{}");
  check();
  EXPECT_FALSE(fs::exists(data_.client() / "current-run.json"));
  EXPECT_TRUE(reads_.empty());
}

TEST(SyncLock, WithoutTheClientFolderItCountsAsHeld) {
  TemporaryFolder folder("halvenor-lock");
  // With no client folder the lock counts as held, and the probe creates no folder.
  EXPECT_FALSE(sync_lock_available(folder.path()));
  EXPECT_FALSE(fs::exists(folder.path() / ".zentrik"));
}

}  // namespace
}  // namespace halvenor::runtime
