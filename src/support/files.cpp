#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/log.hpp"

namespace halvenor::support {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<FileDescriptor, std::error_code> open_for_writing(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.valid()) {
    return std::unexpected(last_error());
  }
  return fd;
}

// Makes the rename itself durable. The document is already in place when this runs, so a failure here
// is not reported: the write succeeded.
void flush_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    ::fsync(fd.get());
  }
}

}  // namespace

namespace {

// Opens `file` for a bounded read: the descriptor and the file's length, refused when it is not a regular
// file or already longer than `max_bytes`.
std::expected<std::pair<FileDescriptor, std::size_t>, ReadFailure> open_bounded(const std::filesystem::path& file,
                                                                               std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO placed under the name from blocking the open; it is refused below.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? ReadFailure::missing : ReadFailure::unreadable);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(ReadFailure::unreadable);
  }
  // A file that is already too large is refused unread.
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return std::unexpected(ReadFailure::too_large);
  }
  return std::pair{std::move(fd), static_cast<std::size_t>(info.st_size)};
}

// Reads to the end into `content` (std::string or SecretString). One byte past the limit is enough to tell
// an oversized file. The size from fstat sizes the buffer (one byte more, to see a file that grew), which
// is filled before it grows: the size is not trusted, since the file may grow while it is read, and a
// small file must not cost a buffer of the largest size.
template <class Text>
std::expected<void, ReadFailure> read_to_end(int fd, std::size_t file_size, std::size_t max_bytes, Text& content) {
  const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  constexpr std::size_t chunk = 64 * 1024;
  content.reserve(std::min(limit, file_size + 1));
  while (content.size() < limit) {
    const std::size_t start = content.size();
    const std::size_t room = content.capacity() - start;
    const std::size_t want = std::min(limit - start, room > 0 ? room : chunk);
    content.resize(start + want);
    const ssize_t got = ::read(fd, content.data() + start, want);
    if (got < 0) {
      content.resize(start);
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(ReadFailure::unreadable);
    }
    content.resize(start + static_cast<std::size_t>(got));
    if (got == 0) {
      break;
    }
  }
  if (content.size() > max_bytes) {
    return std::unexpected(ReadFailure::too_large);
  }
  return {};
}

}  // namespace

std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& file, std::size_t max_bytes) {
  auto opened = open_bounded(file, max_bytes);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  std::string content;
  if (auto read = read_to_end(opened->first.get(), opened->second, max_bytes, content); !read) {
    return std::unexpected(read.error());
  }
  return content;
}

std::expected<SecretString, ReadFailure> read_bounded_secret(const std::filesystem::path& file,
                                                             std::size_t max_bytes) {
  auto opened = open_bounded(file, max_bytes);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // SecretString zeroes every block it gives up, so a read that has to grow costs no stray copy.
  SecretString content;
  if (auto read = read_to_end(opened->first.get(), opened->second, max_bytes, content); !read) {
    return std::unexpected(read.error());
  }
  return content;
}

std::filesystem::path partial_sibling(const std::filesystem::path& target) {
  std::filesystem::path staging = target;
  staging += ".partial";
  return staging;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
}

std::filesystem::path unique_partial_sibling(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> count{0};
  std::filesystem::path staging = target;
  staging += "." + std::to_string(::getpid()) + "-" + std::to_string(count.fetch_add(1)) + ".partial";
  return staging;
}

std::expected<StagedFile, std::error_code> StagedFile::create(std::filesystem::path target,
                                                              std::filesystem::path staging) {
  auto fd = open_for_writing(staging);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return StagedFile(std::move(*fd), std::move(target), std::move(staging));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_)), target_(std::move(other.target_)), staging_(std::exchange(other.staging_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    abandon();
    fd_ = std::move(other.fd_);
    target_ = std::move(other.target_);
    staging_ = std::exchange(other.staging_, {});
  }
  return *this;
}

StagedFile::~StagedFile() { abandon(); }

void StagedFile::abandon() noexcept {
  fd_.reset();
  if (!staging_.empty()) {
    ::unlink(staging_.c_str());
    staging_.clear();
  }
}

std::expected<void, std::error_code> StagedFile::append(std::string_view content) {
  if (!fd_.valid()) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  auto written = write_all(fd_.get(), content);
  if (!written) {
    abandon();
  }
  return written;
}

std::expected<void, std::error_code> StagedFile::commit() {
  if (!fd_.valid()) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  std::expected<void, std::error_code> flushed;
  if (::fsync(fd_.get()) != 0) {
    flushed = std::unexpected(last_error());
  }
  if (const int closed = fd_.close(); flushed && closed != 0) {
    flushed = std::unexpected(std::error_code(closed, std::generic_category()));
  }
  if (!flushed) {
    abandon();
    return flushed;
  }
  const std::filesystem::path staging = std::exchange(staging_, {});
  if (::rename(staging.c_str(), target_.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  flush_folder(target_.parent_path());
  return {};
}

std::expected<void, std::error_code> write_atomically(const std::filesystem::path& target, std::string_view content,
                                                      const std::filesystem::path& staging) {
  auto staged = StagedFile::create(target, staging);
  if (!staged) {
    return std::unexpected(staged.error());
  }
  if (auto written = staged->append(content); !written) {
    return written;
  }
  return staged->commit();
}

namespace {

// The process id in "<target name>.<pid>-<count>.partial", if `name` is such a staging name of `target`.
std::optional<pid_t> unique_staging_owner(std::string_view name, std::string_view target) {
  constexpr std::string_view kSuffix = ".partial";
  if (name.size() < target.size() + 1 + kSuffix.size() || !name.starts_with(target) ||
      name[target.size()] != '.' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view middle = name.substr(target.size() + 1, name.size() - target.size() - 1 - kSuffix.size());
  const char* const end = middle.data() + middle.size();
  pid_t pid = 0;
  const auto [after_pid, pid_error] = std::from_chars(middle.data(), end, pid);
  if (pid_error != std::errc() || pid <= 0 || after_pid == end || *after_pid != '-') return std::nullopt;
  std::uint64_t count = 0;
  const auto [after_count, count_error] = std::from_chars(after_pid + 1, end, count);
  if (count_error != std::errc() || after_count != end) return std::nullopt;
  return pid;
}

// A writer killed between its staging write and the rename leaves its staging file behind, and no later
// write reuses the name: those whose process is gone are removed. A live process's (even one that only
// reuses a dead writer's id) are left alone. Stepped without exceptions: a folder that fails while it is
// read only ends the clean-up, since the callers run on threads and under C callbacks that must not see
// one.
void remove_abandoned_unique_staging(const std::filesystem::path& target, const FileLog& log, bool own_too) {
  const std::filesystem::path folder = target.parent_path();
  const std::string target_name = target.filename().string();
  std::error_code error;
  const std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator entries(folder, error); !error && entries != end; entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    const auto owner = unique_staging_owner(name, target_name);
    if (!owner) continue;
    if (*owner == ::getpid()) {
      if (!own_too) continue;
    } else if (::kill(*owner, 0) == 0 || errno != ESRCH) {
      continue;
    }
    ::unlink(entries->path().c_str());
  }
  // A missing folder fails the write itself, which says so.
  if (!error || error == std::errc::no_such_file_or_directory) return;
  const std::string line = "cannot read " + folder.string() + " for abandoned staging files: " + error.message();
  if (log) {
    log(line);
  } else {
    log_line(line);
  }
}

}  // namespace

std::expected<void, std::error_code> write_atomically_unique(const std::filesystem::path& target,
                                                             std::string_view content, const FileLog& log) {
  remove_abandoned_unique_staging(target, log, false);
  const auto staging = unique_partial_sibling(target);
  auto written = write_atomically(target, content, staging);
  if (!written) ::unlink(staging.c_str());
  return written;
}

void remove_staging_of_ended_writers(const std::filesystem::path& target, const FileLog& log) {
  remove_abandoned_unique_staging(target, log, true);
}

std::expected<void, std::error_code> write_in_place(const std::filesystem::path& file, std::string_view content) {
  auto fd = open_for_writing(file);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  if (auto written = write_all(fd->get(), content); !written) {
    return written;
  }
  if (const int closed = fd->close(); closed != 0) {
    return std::unexpected(std::error_code(closed, std::generic_category()));
  }
  return {};
}

}  // namespace halvenor::support
