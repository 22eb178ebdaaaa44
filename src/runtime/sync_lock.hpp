#pragma once

// Whether a sync client runs: it holds sync.lock in the data folder's client subfolder for as long as
// it runs. Which lock kind the sync client takes on Linux is not known, so both kinds are tried and
// the lock counts as free only when both are taken.

#include <filesystem>
#include <optional>

#include "support/files.hpp"

namespace halvenor::runtime {

// Both locks on sync.lock, held until this is destroyed.
class SyncLockHold {
 public:
  explicit SyncLockHold(support::FileDescriptor file) noexcept : file_(std::move(file)) {}

 private:
  support::FileDescriptor file_;  // closing it releases both locks
};

// Opens (creating it when missing, never its folder) and locks sync.lock without waiting: an
// exclusive flock and a POSIX write lock on the whole file. nullopt when either cannot be taken or
// anything fails.
std::optional<SyncLockHold> hold_sync_lock(const std::filesystem::path& profile_folder);

// True only when no one holds sync.lock in either way; any failure counts as held. It takes both
// locks for an instant: a sync client starting just then finds them held.
bool sync_lock_available(const std::filesystem::path& profile_folder);

// Whether anyone (this process included) holds a lock of either kind on sync.lock, seen from the
// system's lock table without opening the file, so a sync client starting meanwhile is never turned
// away and no lock of this process is dropped. A missing file is free; any other failure counts as held.
bool sync_lock_held(const std::filesystem::path& profile_folder);

}  // namespace halvenor::runtime
