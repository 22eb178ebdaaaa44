#pragma once

// Another program holding a folder's lock, as a second start of the program installing a runtime
// would: flock(1) takes the exclusive lock on the folder and keeps it until released. And a way to see
// a thread of this process waiting for such a lock.

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/polling.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::testing {

class FolderLockHolder {
 public:
  // Returns once the other process holds the lock (or has failed to).
  explicit FolderLockHolder(const std::filesystem::path& folder) {
    const std::string held = (marks_.path() / "held").string();
    release_ = marks_.path() / "release";
    const std::string release = release_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("flock", "flock", folder.c_str(), "sh", "-c",
               "touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.02; done", "sh", held.c_str(), release.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    holding_ = pid_ > 0 && wait_until([&] { return std::filesystem::exists(held) || exited(); }) &&
               std::filesystem::exists(held);
  }
  FolderLockHolder(const FolderLockHolder&) = delete;
  FolderLockHolder& operator=(const FolderLockHolder&) = delete;
  ~FolderLockHolder() { release(); }

  [[nodiscard]] bool holding() const { return holding_; }

  // Lets go of the lock and waits until the other process has ended.
  void release() {
    if (pid_ <= 0) return;
    std::ofstream(release_) << "go\n";
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  bool exited() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

  TemporaryFolder marks_{"halvenor-lock-holder"};
  std::filesystem::path release_;
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Whether the thread `tid` of this process sits in the flock system call.
inline bool waiting_in_flock(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (syscall >> number) && number == SYS_flock;
}

}  // namespace halvenor::testing
