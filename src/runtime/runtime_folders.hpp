#pragma once

// File-system steps shared by the installation, the provisioning and the health check: removing
// folders, the lock that serialises every change of the runtime folder, what an interrupted
// installation leaves behind, and the mark of a runtime folder that is complete.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime/runtime_error.hpp"
#include "support/files.hpp"

namespace halvenor::runtime {

// Removes `path` with everything in it. A link is removed itself, never what it leads to, at the top
// and anywhere inside; nothing there is no error. Failures are LocalFilesystem.
std::expected<void, RuntimeError> remove_tree(const std::filesystem::path& path);

// Whether `path` is a folder, looked at without following a link.
bool is_real_folder(const std::filesystem::path& path);

// Held while an installation, its clean-up or the health check's repair changes the runtime folder: a
// mutex for this process's threads and an exclusive flock on the runtime folder itself for other
// processes (without a session bus every start of the program runs on its own). A folder that cannot be
// opened or locked (it does not exist yet, or its file system has no such locks) leaves the mutex alone.
class RuntimeFolderLock {
 public:
  // Waits for both.
  [[nodiscard]] static RuntimeFolderLock acquire(const std::filesystem::path& runtime_folder);
  // Both without waiting, or nullopt while another installation holds either.
  [[nodiscard]] static std::optional<RuntimeFolderLock> try_acquire(const std::filesystem::path& runtime_folder);
  // Waits for both until `deadline`; nullopt when another installation still holds either then.
  [[nodiscard]] static std::optional<RuntimeFolderLock> acquire_until(const std::filesystem::path& runtime_folder,
                                                                      std::chrono::steady_clock::time_point deadline);

 private:
  RuntimeFolderLock(std::unique_lock<std::timed_mutex> held, support::FileDescriptor folder) noexcept
      : held_(std::move(held)), folder_(std::move(folder)) {}

  std::unique_lock<std::timed_mutex> held_;
  support::FileDescriptor folder_;  // closing it releases the flock
};

// The names an installation gives its temporary things in the runtime folder: a download's file (and
// its ".partial" sibling) and a staging folder "<runtimeId>.partial". No runtime id can take either.
inline constexpr std::string_view kDownloadPrefix = ".download-";
inline constexpr std::string_view kStagingSuffix = ".partial";

// Removes what installations that were cut short (a kill, a quit, a power loss) left in the runtime
// folder: downloaded archives and staging folders. Call it only under the RuntimeFolderLock, when no
// installation can be using them. Failures are passed over.
void remove_installation_leftovers(const std::filesystem::path& runtime_folder);

// The file in a runtime's folder that says its unpacking and self-test completed for the archive whose
// SHA-256 it holds; written last, removed first.
inline constexpr std::string_view kCompleteMark = ".halvenor-complete";

// Whether `folder` holds the complete mark for the archive with this lower-case SHA-256.
[[nodiscard]] bool is_marked_complete(const std::filesystem::path& folder, std::string_view archive_sha256);

// Writes the complete mark, flushed. LocalFilesystem when it cannot be written.
std::expected<void, RuntimeError> mark_complete(const std::filesystem::path& folder, std::string_view archive_sha256);

// remove_tree for a runtime's folder: its complete mark goes first, so that a removal cut short never
// leaves a folder that still counts as complete.
std::expected<void, RuntimeError> remove_runtime_folder(const std::filesystem::path& folder);

}  // namespace halvenor::runtime
