#include "runtime/sync_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

}  // namespace halvenor::runtime
