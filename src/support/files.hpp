#pragma once

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "support/secret.hpp"

namespace halvenor::support {

// Owns one open file descriptor and closes it when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  // Closes now and reports the errno of close(); 0 when it succeeded. Writers must check this.
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

enum class ReadFailure {
  missing,    // no such file (or a folder on the way is missing)
  too_large,  // longer than the caller's limit
  unreadable  // not a regular file, no permission, or an I/O error
};

// Reads a whole regular file of at most `max_bytes` bytes. At most `max_bytes` + 1 bytes are ever
// read, so an oversized or endless file costs no more than that.
std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& file, std::size_t max_bytes);

// read_bounded for a file that holds a secret: the text is read into zeroing memory sized once from the
// file's length, and any buffer given up on the way (a file that grew while it was read) is zeroed too.
std::expected<SecretString, ReadFailure> read_bounded_secret(const std::filesystem::path& file,
                                                             std::size_t max_bytes);

// "x.json" -> "x.json.partial": the staging name of documents that are replaced atomically.
std::filesystem::path partial_sibling(const std::filesystem::path& target);

// "folder/x.json" -> "folder/.x.json.<process id>.tmp": the other staging name in use.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// "x.json" -> "x.json.<process id>-<count>.partial": a staging name that no other write, of this
// process or another, uses at the same time.
std::filesystem::path unique_partial_sibling(const std::filesystem::path& target);

// Replaces `target` with `content` so that a reader sees either the old or the new document, never a
// part: writes `staging` (a file in the same folder, created or truncated), flushes it to disk,
// renames it over `target` and flushes the folder. The folder must exist. When writing the staging
// file fails it is removed; when only the rename fails the complete staging file stays.
std::expected<void, std::error_code> write_atomically(const std::filesystem::path& target, std::string_view content,
                                                      const std::filesystem::path& staging);

// Takes one line (without its line end) about something that went wrong but failed nothing.
using FileLog = std::function<void(std::string_view line)>;

// write_atomically through a staging file of its own (unique_partial_sibling), for documents that
// several writers may replace at once: each write stays whole and the last rename wins. Its staging
// file is removed whatever fails, since no later write would reuse its name; staging files that writers
// since ended (killed before their rename) left beside the target are removed first. A folder that
// cannot be read for that is told to `log` (standard error when empty) and the write goes on.
std::expected<void, std::error_code> write_atomically_unique(const std::filesystem::path& target,
                                                             std::string_view content, const FileLog& log = {});
// The same clean-up of staging files left beside `target` by writers that ended, without a write, and
// with this process's own counted among them: for the one writer of a document, before its first write
// (an earlier image of this process, replaced by exec, may have left one under the same id).
void remove_staging_of_ended_writers(const std::filesystem::path& target, const FileLog& log = {});

// A document written piece by piece through a staging file in the target's folder and put in place
// only when whole, as write_atomically does with one piece. Until commit() succeeds the target is left
// as it was; a staging file that is abandoned, or whose writing failed, is removed.
class StagedFile {
 public:
  // Creates or truncates `staging`. The folder must exist.
  static std::expected<StagedFile, std::error_code> create(std::filesystem::path target,
                                                           std::filesystem::path staging);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  std::expected<void, std::error_code> append(std::string_view content);
  // Flushes the staging file to disk, renames it over the target and flushes the folder. When only the
  // rename fails the complete staging file stays.
  std::expected<void, std::error_code> commit();

 private:
  StagedFile(FileDescriptor fd, std::filesystem::path target, std::filesystem::path staging)
      : fd_(std::move(fd)), target_(std::move(target)), staging_(std::move(staging)) {}
  void abandon() noexcept;

  FileDescriptor fd_;
  std::filesystem::path target_;
  std::filesystem::path staging_;  // empty once nothing is left to remove
};

// Writes `content` to `file` in place (created or truncated). The folder must exist.
std::expected<void, std::error_code> write_in_place(const std::filesystem::path& file, std::string_view content);

// The data folder `.zentrik` in the user's profile folder and its three parts. Each routine joins its
// own file names to these; nothing here touches the disk.
class DataFolder {
 public:
  explicit DataFolder(const std::filesystem::path& profile_folder) : root_(profile_folder / ".zentrik") {}

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  // Documents exchanged with the sync client, and companion-failure.json.
  [[nodiscard]] std::filesystem::path client() const { return root_ / "client"; }
  // Halvenor's other documents.
  [[nodiscard]] std::filesystem::path companion() const { return root_ / "companion"; }
  // The runtime pointer current.json and the installed client runtimes.
  [[nodiscard]] std::filesystem::path runtime() const { return root_ / "runtime"; }

 private:
  std::filesystem::path root_;
};

}  // namespace halvenor::support
