/*
 * Guards the runtime folder and removes what installations leave behind. RuntimeFolderLock pairs a
 * process-wide timed mutex, which keeps threads of this program apart, with an flock on the
 * folder, which keeps other programs out. acquire waits, try_acquire gives up at once and
 * acquire_until polls up to a deadline. The complete mark holds the archive digest, and
 * remove_runtime_folder drops it before the tree, so a half-removed folder is not taken as
 * complete.
 */
#include "runtime/runtime_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;

std::timed_mutex& runtime_folder_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

// How often a bounded wait tries the other program's flock again; flock itself cannot wait for a time.
constexpr std::chrono::milliseconds kFlockRetry{50};

support::FileDescriptor open_folder(const fs::path& folder) {
  // O_CLOEXEC keeps the descriptor, and so the lock, out of processes this program launches.
  return support::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
}

// False only when another holder has the lock (`wait` false); any other failure counts as taken.
bool lock_folder(const support::FileDescriptor& folder, bool wait) {
  // A folder that could not be opened is not locked at all; only the mutex then applies.
  if (!folder.valid()) return true;
  for (;;) {
    if (::flock(folder.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
}

}  // namespace

std::expected<void, RuntimeError> remove_tree(const fs::path& path) {
  // remove_all looks at every entry with symlink_status: a link, here or below, is unlinked and
  // its target left alone.
  std::error_code error;
  // A path that does not exist is not an error for remove_all.
  fs::remove_all(path, error);
  if (error) return std::unexpected(filesystem_error(error));
  return {};
}

bool is_real_folder(const fs::path& path) {
  std::error_code error;
  // A link to a folder, or a path whose status cannot be read, is not a real folder.
  return fs::is_directory(fs::symlink_status(path, error));
}

RuntimeFolderLock RuntimeFolderLock::acquire(const fs::path& runtime_folder) {
  std::unique_lock held(runtime_folder_mutex());
  auto folder = open_folder(runtime_folder);
  (void)lock_folder(folder, true);
  // The result of the blocking lock was dropped above: the lock object is returned even when the
  // flock failed.
  return RuntimeFolderLock(std::move(held), std::move(folder));
}

std::optional<RuntimeFolderLock> RuntimeFolderLock::try_acquire(const fs::path& runtime_folder) {
  std::unique_lock held(runtime_folder_mutex(), std::try_to_lock);
  if (!held) return std::nullopt;
  auto folder = open_folder(runtime_folder);
  if (!lock_folder(folder, false)) return std::nullopt;
  return RuntimeFolderLock(std::move(held), std::move(folder));
}

std::optional<RuntimeFolderLock> RuntimeFolderLock::acquire_until(const fs::path& runtime_folder,
                                                                   std::chrono::steady_clock::time_point deadline) {
  // The mutex wait already counts against the deadline, which leaves less time for the flock.
  std::unique_lock held(runtime_folder_mutex(), deadline);
  if (!held) return std::nullopt;
  auto folder = open_folder(runtime_folder);
  while (!lock_folder(folder, false)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps at most the time left: with 20 ms to the deadline it sleeps 20 ms, not 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kFlockRetry, deadline - now));
  }
  return RuntimeFolderLock(std::move(held), std::move(folder));
}

void remove_installation_leftovers(const fs::path& runtime_folder) {
  std::error_code error;
  // An error opening or stepping through the listing ends the sweep quietly; removal failures are
  // ignored too.
  for (fs::directory_iterator entries(runtime_folder, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.starts_with(kDownloadPrefix)) {
      (void)remove_tree(entries->path());
    } else if (name.ends_with(kStagingSuffix) && is_real_folder(entries->path())) {
      // Files with that ending are the pointers' own temporary files, left for their next write.
      (void)remove_tree(entries->path());
    }
  }
}

bool is_marked_complete(const fs::path& folder, std::string_view archive_sha256) {
  // The digest is compared byte for byte, so a mark in another letter case does not match. 256
  // bytes is enough for a 64-character digest.
  const auto mark = support::read_bounded(folder / kCompleteMark, 256);
  return mark && *mark == archive_sha256;
}

std::expected<void, RuntimeError> mark_complete(const fs::path& folder, std::string_view archive_sha256) {
  const fs::path mark = folder / kCompleteMark;
  if (auto written = support::write_atomically(mark, archive_sha256, support::partial_sibling(mark)); !written) {
    return std::unexpected(filesystem_error(written.error()));
  }
  return {};
}

std::expected<void, RuntimeError> remove_runtime_folder(const fs::path& folder) {
  if (is_real_folder(folder)) {
    std::error_code error;
    fs::remove(folder / kCompleteMark, error);
    if (error) return std::unexpected(filesystem_error(error));
  }
  return remove_tree(folder);
}

}  // namespace halvenor::runtime
