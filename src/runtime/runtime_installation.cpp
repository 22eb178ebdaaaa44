/*
 * Implements the runtime installation. The public entry points hash the archive in memory or from
 * a file, check it against the manifest, take the RuntimeFolderLock and hand a byte source to
 * install_checked. install_checked unpacks into a staging folder, self-tests, moves the result
 * into place, marks it complete and flushes. It then rewrites the pointer files and removes every
 * runtime folder that neither pointer names. ArchiveDigest gathers length and SHA-256 in one pass,
 * and last_error_line turns a failed self-test's error output into its detail text.
 */
#include "runtime/runtime_installation.hpp"

#include "connection/utf8.hpp"

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/archive_extraction.hpp"
#include "runtime/runtime_folders.hpp"
#include "runtime/runtime_paths.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;

// Counted in Unicode scalar values by first_scalar_values, not in bytes.
constexpr std::size_t kMaxErrorLineCharacters = 300;
// Enough for any traceback; past it only the beginning of the error output is kept.
constexpr std::size_t kErrorOutputLimit = 16 * 1024 * 1024;

RuntimeError check_failed(std::string detail) {
  return RuntimeError{.kind = RuntimeErrorKind::RuntimeCheckFailed, .detail = std::move(detail)};
}

RuntimeError errno_error(int error) { return filesystem_error(std::error_code(error, std::generic_category())); }

bool is_regular_file_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Length and lower-case SHA-256 of what `read` gives, chunk by chunk.
class ArchiveDigest {
 public:
  // libsodium's streaming SHA-256: init once, update per chunk, final once; hex() finalises the
  // state, so it is called a single time per digest.
  ArchiveDigest() { crypto_hash_sha256_init(&state_); }
  void add(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    size_ += bytes.size();
  }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  std::string hex() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    // sodium_bin2hex writes a terminating NUL, hence the extra byte that pop_back drops; the
    // result is 64 lower-case hex characters.
    std::string text(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), digest.data(), digest.size());
    text.pop_back();
    return text;
  }

 private:
  crypto_hash_sha256_state state_{};
  std::uint64_t size_ = 0;
};

// Steps 1-2: the length, then the digest character for character (capitals never match).
std::expected<void, RuntimeError> check_archive(std::uint64_t size, const std::string& sha256,
                                                const RuntimeManifest& manifest) {
  // The size is compared first only by order of evaluation; either mismatch gives the same
  // ArchiveMismatch with no detail.
  if (size != manifest.archive_size || sha256 != manifest.archive_sha256) {
    return std::unexpected(RuntimeError{.kind = RuntimeErrorKind::ArchiveMismatch, .detail = {}});
  }
  return {};
}

// join_plain_relative refuses absolute paths, prefixes, "." and ".." components, so a manifest
// cannot name a file outside the runtime's folder.
std::expected<fs::path, RuntimeError> entry_point(const fs::path& folder, std::string_view relative) {
  auto path = join_plain_relative(folder, relative);
  if (!path) return std::unexpected(check_failed("entry point missing"));
  return *path;
}

// Writes everything unpacked and renamed so far to disk before a pointer may name it: after a power
// loss, current.json must not name files that never reached the disk.
std::expected<void, RuntimeError> flush_to_disk(const fs::path& runtime_folder) {
  support::FileDescriptor folder(::open(runtime_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  // syncfs flushes the whole file system that holds the runtime folder, which covers the renamed
  // folder and everything extracted into it.
  if (!folder.valid() || ::syncfs(folder.get()) != 0) return std::unexpected(errno_error(errno));
  return {};
}

// Steps 3-15, once the archive matches the manifest. The caller holds the RuntimeFolderLock.
std::expected<RuntimePointer, RuntimeError> install_checked(const fs::path& runtime_folder,
                                                            const RuntimeManifest& manifest, ByteSource& archive) {
  std::error_code error;
  // Created before anything is read from it, so a first installation on a fresh profile has
  // somewhere to stage.
  fs::create_directories(runtime_folder, error);
  if (error) return std::unexpected(filesystem_error(error));

  const fs::path final_folder = runtime_folder / manifest.runtime_id;
  const auto final_executable = join_plain_relative(final_folder, manifest.executable);
  // Only the mark, written after the folder passed its self-test, says it is whole: an interpreter alone
  // may be what a removal cut short left behind.
  const bool unpacked_already = is_marked_complete(final_folder, manifest.archive_sha256) && final_executable &&
                                is_regular_file_followed(*final_executable);
  // When the mark and interpreter are both present the unpacking, move and marking are skipped,
  // but the self-test below still runs.
  if (!unpacked_already) {
    const fs::path staging = runtime_folder / (manifest.runtime_id + std::string(kStagingSuffix));
    // Clears a staging folder left by an earlier installation of the same id that was cut short.
    if (auto removed = remove_tree(staging); !removed) return std::unexpected(removed.error());
    fs::create_directories(staging, error);
    if (error) return std::unexpected(filesystem_error(error));
    // The resolved path is what extraction and the self-test work in, so a link in
    // runtime_folder's path does not change where they look.
    const fs::path root = fs::canonical(staging, error);
    if (error) return std::unexpected(filesystem_error(error));
    if (auto extracted = extract_runtime_archive(archive, staging, root); !extracted) {
      return std::unexpected(extracted.error());
    }
    // Archives carry no modes we apply; the interpreter is the one file that must be executable.
    if (const auto executable = join_plain_relative(root, manifest.executable)) {
      ::chmod(executable->c_str(), 0755);
    }
    if (auto tested = run_runtime_self_test(root, manifest); !tested) return std::unexpected(tested.error());
    // Removes any earlier folder of this id, mark first, because a rename onto a non-empty folder
    // fails.
    if (auto removed = remove_runtime_folder(final_folder); !removed) return std::unexpected(removed.error());
    fs::rename(staging, final_folder, error);
    if (error) return std::unexpected(filesystem_error(error));
  }
  // Runs after the move for a fresh runtime and again for one found unpacked, so the interpreter
  // is proven at the path the pointer will name.
  if (auto tested = run_runtime_self_test(final_folder, manifest); !tested) return std::unexpected(tested.error());
  // A folder that was already marked keeps its mark; writing it only after the second self-test
  // means a failing move never gets marked.
  if (!unpacked_already) {
    if (auto marked = mark_complete(final_folder, manifest.archive_sha256); !marked) {
      return std::unexpected(marked.error());
    }
  }

  auto executable = entry_point(final_folder, manifest.executable);
  auto installer = entry_point(final_folder, manifest.installer);
  if (!executable) return std::unexpected(executable.error());
  if (!installer) return std::unexpected(installer.error());
  RuntimePointer pointer{.runtime_id = manifest.runtime_id,
                         .root = final_folder,
                         .executable = std::move(*executable),
                         .installer = std::move(*installer),
                         .capabilities = manifest.capabilities,
                         .created_at = manifest.created_at};

  // Flushed before current.json changes, so after a power loss the pointer never names files that
  // were not yet on disk.
  if (auto flushed = flush_to_disk(runtime_folder); !flushed) return std::unexpected(flushed.error());
  // previous.json is only replaced when the id changes; reinstalling the current id keeps the
  // older runtime recorded there.
  if (const auto current = read_runtime_pointer(runtime_folder, kCurrentPointerFile);
      current && current->runtime_id != pointer.runtime_id) {
    if (auto written = write_runtime_pointer(runtime_folder / kPreviousPointerFile, *current); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto written = write_runtime_pointer(runtime_folder / kCurrentPointerFile, pointer); !written) {
    return std::unexpected(written.error());
  }

  // Clean-up: the switch is done, so nothing here fails the installation any more.
  std::set<std::string> keep{pointer.runtime_id};
  // Read back from the file rather than taken from `current`, so a previous.json left from before
  // still protects its runtime when the id did not change.
  if (const auto previous = read_runtime_pointer(runtime_folder, kPreviousPointerFile)) keep.insert(previous->runtime_id);
  // An error opening or advancing the listing ends the loop quietly; the installation has already
  // succeeded.
  for (fs::directory_iterator entries(runtime_folder, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    std::error_code ignored;
    // Plain files such as downloads are skipped; staging folders are removed here, since their
    // names never match a kept id.
    if (!entries->is_directory(ignored)) continue;  // a link to a folder counts, and only the link goes
    if (keep.contains(entries->path().filename().string())) continue;
    (void)remove_runtime_folder(entries->path());
  }
  return pointer;
}

// Steps 1-2 for an archive file, then the rest.
std::expected<RuntimePointer, RuntimeError> install_from_file(const fs::path& runtime_folder,
                                                              const RuntimeManifest& manifest,
                                                              const fs::path& archive_file,
                                                              const std::optional<MeasuredArchive>& measured) {
  // The descriptor outlives both passes: the digest pass and the unpacking read through the same
  // open file.
  support::FileDescriptor file(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::unexpected(errno_error(errno));
  FileSource source(file.get());
  // Measured figures are trusted as given, so the file is not read for checking at all.
  if (measured) {
    if (auto checked = check_archive(measured->size, measured->sha256, manifest); !checked) {
      return std::unexpected(checked.error());
    }
  } else {
    ArchiveDigest digest;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
      const auto got = source.read(chunk);
      // Any failed read is reported as EIO.
      if (!got) return std::unexpected(errno_error(EIO));
      if (*got == 0) break;
      digest.add(std::string_view(chunk.data(), *got));
    }
    if (auto checked = check_archive(digest.size(), digest.hex(), manifest); !checked) {
      return std::unexpected(checked.error());
    }
    // The digest pass leaves the descriptor's offset at the end; rewinding lets unpacking start
    // from byte 0 of the same file.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(errno_error(errno));
  }
  return install_checked(runtime_folder, manifest, source);
}

}  // namespace

std::expected<RuntimePointer, RuntimeError> install_client_runtime(const fs::path& runtime_folder,
                                                                   const RuntimeManifest& manifest,
                                                                   std::string_view archive) {
  // Hashing and checking happen before the lock, so a mismatching archive never waits on another
  // installation.
  ArchiveDigest digest;
  digest.add(archive);
  if (auto checked = check_archive(digest.size(), digest.hex(), manifest); !checked) {
    return std::unexpected(checked.error());
  }
  MemorySource source(archive);
  std::error_code error;
  fs::create_directories(runtime_folder, error);
  // The folder is created first because the lock on a folder that does not exist takes only the
  // mutex, not the flock.
  const auto held = RuntimeFolderLock::acquire(runtime_folder);
  return install_checked(runtime_folder, manifest, source);
}

std::expected<RuntimePointer, RuntimeError> install_client_runtime_from_file(const fs::path& runtime_folder,
                                                                             const RuntimeManifest& manifest,
                                                                             const fs::path& archive_file,
                                                                             const std::optional<MeasuredArchive>& measured) {
  std::error_code error;
  fs::create_directories(runtime_folder, error);
  const auto held = RuntimeFolderLock::acquire(runtime_folder);
  return install_from_file(runtime_folder, manifest, archive_file, measured);
}

// The lock parameter is unused; demanding it only makes the caller prove it already holds the
// lock.
std::expected<RuntimePointer, RuntimeError> install_client_runtime_from_file(const RuntimeFolderLock& /*held*/,
                                                                             const fs::path& runtime_folder,
                                                                             const RuntimeManifest& manifest,
                                                                             const fs::path& archive_file,
                                                                             const std::optional<MeasuredArchive>& measured) {
  return install_from_file(runtime_folder, manifest, archive_file, measured);
}

// Example: "Traceback\nValueError: x\r\n" loses its final "\n", the text after the last "\n" is
// "ValueError: x\r", and dropping "\r" leaves "ValueError: x". Output "\n" alone gives an empty
// string, not nullopt.
std::optional<std::string> last_error_line(std::string_view error_output) {
  if (error_output.empty()) return std::nullopt;
  // Lines as "a\nb" splits them: a final line ending adds no empty line.
  if (error_output.ends_with('\n')) error_output.remove_suffix(1);
  // rfind is npos for a single line, so the whole text is taken from position 0.
  std::string_view line = error_output.substr(error_output.rfind('\n') == std::string_view::npos
                                                  ? 0
                                                  : error_output.rfind('\n') + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string decoded = lossy_utf8(line);
  return std::string(connection::utf8::first_scalar_values(decoded, kMaxErrorLineCharacters));
}

std::expected<void, RuntimeError> run_runtime_self_test(const fs::path& folder, const RuntimeManifest& manifest) {
  // Checked before starting anything, so a missing interpreter or installer fails as "entry point
  // missing" rather than as a start error.
  const auto executable = join_plain_relative(folder, manifest.executable);
  const auto installer = join_plain_relative(folder, manifest.installer);
  if (!executable || !installer || !is_regular_file_followed(*executable) || !is_regular_file_followed(*installer)) {
    return std::unexpected(check_failed("entry point missing"));
  }
  support::ProcessCommand command;
  command.program = *executable;
  command.arguments = {"-E", "-s", "-c", std::string(kRuntimeCheckScript)};
  command.environment = support::Environment::inherited();
  // Without PYTHON* variables, and with -E and -s, the test does not depend on the user's Python
  // settings or site packages.
  command.environment.remove_if(support::is_python_variable);
  command.output = support::OutputMode::capture;
  command.error_output = support::OutputMode::capture;
  command.capture_limit = kErrorOutputLimit;
  command.time_limit = kRuntimeCheckTimeLimit;
  const auto result = support::run_process(command);
  // The start failure's error number becomes its readable kind as detail.
  if (!result) return std::unexpected(check_failed(file_error_kind_text(std::error_code(result.error().error_number, std::generic_category()))));
  if (result->timed_out) return std::unexpected(check_failed("timed out"));
  if (result->exit_code == 0) return {};
  // An exit without any error output falls back to "exit status".
  return std::unexpected(check_failed(last_error_line(result->error_output).value_or("exit status")));
}

}  // namespace halvenor::runtime
