/*
 * Streams a gzip-compressed tar through GzipSource, a byte cap and TarReader, and creates only
 * folders and regular files under the canonical root. Each entry's path must split into plain
 * names. Its parent folders are made one by one by create_directories_within, which follows an
 * existing link only to a folder inside the root. Files are created with O_EXCL and O_NOFOLLOW, so
 * nothing already present is overwritten or followed, and link entries and all other types stop
 * extraction with an error. After the last entry the rest of the compressed stream is drained, and
 * check_links_within walks the finished tree to refuse any link leading out of the root.
 */
#include "runtime/archive_extraction.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/runtime_paths.hpp"
#include "support/files.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;

// Every refusal of archive content carries ArchiveRejected; disk failures go through
// filesystem_error instead.
RuntimeError rejected(std::string detail) {
  return RuntimeError{.kind = RuntimeErrorKind::ArchiveRejected, .detail = std::move(detail)};
}

// Paths from the archive may hold invalid UTF-8, so they are shown through lossy_utf8.
RuntimeError rejected_path(std::string_view shown) { return rejected("path " + lossy_utf8(shown)); }

RuntimeError errno_error(int error) { return filesystem_error(std::error_code(error, std::generic_category())); }

// realpath with a null buffer allocates the result, which is copied and then freed; any failure,
// such as a missing path, gives nullopt.
std::optional<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

// An empty list counts as not plain, as does one with any root, prefix, '.' or '..' component.
bool is_plain(const std::vector<PathComponent>& components) {
  if (components.empty()) return false;
  for (const auto& component : components) {
    if (component.kind != PathComponentKind::normal) return false;
  }
  return true;
}

// The text of `path` before its last component, without the separators that end it: what an error
// about the parent folders names.
std::string_view parent_text(std::string_view path, const std::vector<PathComponent>& components) {
  // The components' text views into `path`, so the end of the second-to-last component marks where
  // the parent ends: for a/b//c the parent is a/b. A single component has no parent and gives
  // empty text, which create_directories_within turns into the root itself.
  if (components.size() < 2) return {};
  const auto& last_parent = components[components.size() - 2];
  return path.substr(0, static_cast<std::size_t>(last_parent.text.data() - path.data()) + last_parent.text.size());
}

std::expected<void, RuntimeError> write_entry_file(TarReader& reader, const fs::path& destination) {
  // O_EXCL with O_NOFOLLOW: never through a link, never over anything already there.
  support::FileDescriptor file(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) return std::unexpected(errno_error(errno));
  // reader.read returns this entry's data one chunk at a time and 0 at its end, so at most 64 KiB
  // of content is held in memory.
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const auto got = reader.read(chunk);
    if (!got) return std::unexpected(rejected(got.error()));
    if (*got == 0) break;
    std::size_t written = 0;
    // write may accept fewer bytes than asked or be interrupted, so the loop resumes until the
    // whole chunk is on disk.
    while (written < *got) {
      const ssize_t count = ::write(file.get(), chunk.data() + written, *got - written);
      if (count < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(errno));
      }
      written += static_cast<std::size_t>(count);
    }
  }
  // Errors from close are reported too, because a failed write can first surface there.
  if (const int error = file.close(); error != 0) return std::unexpected(errno_error(error));
  return {};
}

// A symbolic-link entry at `entry_path` whose parent folder is `parent`: always an error, the text
// telling a link that stays inside from one that leads out.
RuntimeError link_entry_error(const TarEntry& entry, const std::vector<PathComponent>& entry_components,
                              const fs::path& parent, const fs::path& root) {
  if (!entry.link_target) return rejected("symlink without target");
  const std::string leads_out = "link " + lossy_utf8(entry.path);
  // Lexically first: from the entry's folder, the target may never climb above the archive's top.
  long depth = static_cast<long>(entry_components.size()) - 1;
  for (const auto& component : path_components(*entry.link_target)) {
    switch (component.kind) {
      case PathComponentKind::prefix:
      case PathComponentKind::root:
        return rejected(leads_out);
      case PathComponentKind::current:
        break;
      case PathComponentKind::normal:
        ++depth;
        break;
      case PathComponentKind::parent:
        if (--depth < 0) return rejected(leads_out);
        break;
    }
  }
  // A target that stays inside on paper can still lead out through links already on disk, so it is
  // also resolved against the real parent folder; only the message differs.
  if (is_within(resolve_link_target(parent, *entry.link_target), root)) {
    return rejected("symlinks are not expected in the Windows runtime");
  }
  return rejected(leads_out);
}

// The decompressed stream, refused once it runs past the limit.
class CappedSource final : public ByteSource {
 public:
  // left_ is the byte budget still available for the whole decompressed stream.
  CappedSource(ByteSource& inner, std::uint64_t limit) noexcept : inner_(inner), left_(limit) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    const auto got = inner_.read(buffer);
    if (!got) return got;
    // A read that would overshoot fails as a whole, so no byte past the limit is handed on.
    if (*got > left_) return std::unexpected("archive too large when unpacked");
    left_ -= *got;
    return got;
  }

 private:
  ByteSource& inner_;
  std::uint64_t left_;
};

// Reads the source to its end only to surface errors; the bytes themselves are discarded.
std::expected<void, std::string> drain(ByteSource& source) {
  std::array<char, 64 * 1024> scratch{};
  for (;;) {
    const auto got = source.read(scratch);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
  }
}

}  // namespace

// Compares path elements pairwise from the start, skipping the empty element std::filesystem
// yields for a trailing separator. /srv/rt/x is within /srv/rt/, but /srv/rtx is not, though it
// starts with the same text. An empty root admits every path.
bool is_within(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// Each name is canonicalized as soon as it is appended, so a link already on disk is followed
// before later components apply; a '..' then drops a component of the resolved path, not of the
// text.
fs::path resolve_link_target(const fs::path& base, std::string_view target) {
  fs::path current = base;
  for (const auto& component : path_components(target)) {
    if (component.kind == PathComponentKind::parent) {
      current = current.parent_path();
    } else if (component.kind == PathComponentKind::normal) {
      current /= fs::path(component.text);
      if (auto canonical = canonical_path(current)) current = std::move(*canonical);
    }
  }
  return current;
}

std::expected<fs::path, RuntimeError> create_directories_within(const fs::path& root, std::string_view relative,
                                                                std::string_view shown) {
  fs::path current = root;
  for (const auto& component : path_components(relative)) {
    // '.', '..', roots and prefixes are refused, so the walk only ever descends.
    if (component.kind != PathComponentKind::normal) return std::unexpected(rejected_path(shown));
    fs::path next = current / fs::path(component.text);
    struct stat info {};
    // lstat looks at the name itself, never through a link; a missing name is created, with the
    // process umask narrowing 0777.
    if (::lstat(next.c_str(), &info) != 0) {
      if (::mkdir(next.c_str(), 0777) != 0) return std::unexpected(errno_error(errno));
    } else if (S_ISLNK(info.st_mode)) {
      // An existing link is accepted only when its canonical target is a folder inside the root,
      // and the walk then continues from that target, so later names are checked against the real
      // location.
      auto resolved = canonical_path(next);
      struct stat target {};
      if (!resolved || !is_within(*resolved, root) || ::stat(resolved->c_str(), &target) != 0 ||
          !S_ISDIR(target.st_mode)) {
        return std::unexpected(rejected_path(shown));
      }
      next = std::move(*resolved);
    } else if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(rejected_path(shown));
    }
    current = std::move(next);
  }
  // An empty `relative` has no components and returns the root itself.
  return current;
}

std::expected<void, RuntimeError> check_links_within(const fs::path& folder, const fs::path& root) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(filesystem_error(error));
  // Entries are judged by symlink_status, so a link is never descended into; only real folders are
  // recursed, which keeps the walk finite.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(filesystem_error(error));
    const fs::path path = entries->path();
    const auto status = fs::symlink_status(path, error);
    if (error) return std::unexpected(filesystem_error(error));
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(path, error);
      if (error) return std::unexpected(filesystem_error(error));
      // An absolute target leads from the file-system root here, not from the link's folder.
      const auto components = path_components(target.native());
      // A target anchored at the root resolves from /, a target led by a prefix is refused
      // outright, and any other target starts from the link's own folder.
      const bool absolute = !components.empty() && components.front().kind == PathComponentKind::root;
      const bool foreign = !components.empty() && components.front().kind == PathComponentKind::prefix;
      const fs::path resolved = resolve_link_target(absolute ? fs::path("/") : folder, target.native());
      if (foreign || !is_within(resolved, root)) {
        // The error names the link relative to the root when the link lies inside it.
        const fs::path shown = is_within(path, root) ? path.lexically_relative(root) : path;
        return std::unexpected(rejected("link " + lossy_utf8(shown.native())));
      }
    } else if (fs::is_directory(status)) {
      if (auto inner = check_links_within(path, root); !inner) return inner;
    }
  }
  // increment reports its failure through `error` and ends the iteration, so the last failure is
  // checked here.
  if (error) return std::unexpected(filesystem_error(error));
  return {};
}

std::expected<void, RuntimeError> extract_runtime_archive(ByteSource& archive, const fs::path& /*staging*/,
                                                          const fs::path& root, const ExtractionLimits& limits) {
  // Everything is created under the canonical root, so the checks below compare like with like.
  GzipSource gzip(archive);
  CappedSource decompressed(gzip, limits.unpacked_bytes);
  TarReader reader(decompressed);
  // entries counts the entries already handled. Once it equals the limit, any further entry is
  // refused, so with the default 100,000 the 100,001st entry fails.
  for (std::size_t entries = 0;; ++entries) {
    auto next = reader.next();
    if (!next) return std::unexpected(rejected(next.error()));
    if (*next && entries == limits.entries) return std::unexpected(rejected("too many archive entries"));
    if (!*next) {
      // The rest of the gzip stream is read too, so that a cut or damaged stream is noticed even
      // when the tar's end came before the damage.
      if (auto drained = drain(decompressed); !drained) return std::unexpected(rejected(drained.error()));
      break;
    }
    const TarEntry& entry = **next;
    // Paths must be valid UTF-8 before anything is created for them.
    if (!is_valid_utf8(entry.path)) {
      return std::unexpected(rejected("only Unicode paths are supported on Windows: " + lossy_utf8(entry.path)));
    }
    const auto components = path_components(entry.path);
    // Paths with a '.', '..', root or prefix component are refused before anything is created.
    if (!is_plain(components)) return std::unexpected(rejected_path(entry.path));

    // Type '5' is a folder: all of its components are made, and an existing folder is accepted, so
    // repeated folder entries are harmless.
    if (entry.type == '5') {
      if (auto made = create_directories_within(root, entry.path, entry.path); !made) {
        return std::unexpected(made.error());
      }
      continue;
    }
    const std::string_view parent = parent_text(entry.path, components);
    // A file's parent folders are made as needed, so a file may come before its folder's own
    // entry.
    auto folder = create_directories_within(root, parent, parent);
    if (!folder) return std::unexpected(folder.error());
    const fs::path destination = *folder / fs::path(components.back().text);
    struct stat info {};
    // Any name already present, even a dangling link, refuses the entry; this covers a duplicate
    // file entry and a file over a folder.
    if (::lstat(destination.c_str(), &info) == 0) return std::unexpected(rejected_path(entry.path));

    // '0' and NUL both mark a regular file in the tar format.
    if (entry.type == '0' || entry.type == '\0') {
      if (auto written = write_entry_file(reader, destination); !written) return written;
    } else if (entry.type == '2') {
      // Type '2' is a symbolic link; it is never created, only described in the error.
      return std::unexpected(link_entry_error(entry, components, *folder, root));
    } else {
      // Hard links and all other entry types are refused.
      return std::unexpected(rejected("entry type " + lossy_utf8(entry.path)));
    }
  }
  // A final pass over the whole tree refuses any link that resolves outside the root.
  return check_links_within(root, root);
}

std::expected<void, RuntimeError> extract_runtime_archive(std::string_view archive, const fs::path& staging,
                                                          const fs::path& root, const ExtractionLimits& limits) {
  // Wraps the in-memory bytes as a ByteSource so both overloads share one extraction path.
  MemorySource source(archive);
  return extract_runtime_archive(source, staging, root, limits);
}

}  // namespace halvenor::runtime
