#include "runtime/sync_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace halvenor::runtime {

std::optional<SyncLockHold> hold_sync_lock(const std::filesystem::path& profile_folder) {
  const auto file = support::DataFolder(profile_folder).client() / "sync.lock";
  support::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however long the file grows
  if (::fcntl(fd.get(), F_SETLK, &whole) != 0) return std::nullopt;
  return SyncLockHold(std::move(fd));
}

bool sync_lock_available(const std::filesystem::path& profile_folder) {
  return hold_sync_lock(profile_folder).has_value();
}

bool sync_lock_held(const std::filesystem::path& profile_folder) {
  const auto file = support::DataFolder(profile_folder).client() / "sync.lock";
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return errno != ENOENT;
  // Only a regular file can be locked here (the lock is taken without following links).
  if (!S_ISREG(status.st_mode)) return true;
  // Testing by taking a lock, even a shared one, would turn a starting client away, and opening the file
  // at all would drop this process's own record lock when it closes: the kernel's table tells without
  // either. Its lines read "1: FLOCK ADVISORY WRITE 1234 fe:00:5736858 0 EOF" (a waiter has "->" after
  // the number). The device it names is the file system's own, which some (subvolumes, overlays) report
  // differently to stat, so only the inode number is compared: a same-numbered file locked elsewhere
  // merely makes this answer "held", the cautious answer.
  std::ifstream table("/proc/locks");
  if (!table) return true;
  const auto inode = ":" + std::to_string(status.st_ino);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, identity;
    fields >> id >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> identity;
    if (identity.ends_with(inode) && identity.find(':') != identity.rfind(':')) return true;
  }
  return table.bad();  // a table that could not be read to its end counts as held
}

}  // namespace halvenor::runtime
