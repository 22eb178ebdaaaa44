#pragma once

// Installs one verified client runtime: checks the archive against the signed manifest, unpacks it
// into "<runtimeId>.partial", proves with a self-test that its Python can run the sync client, moves
// it into place and marks it complete, flushes it to disk, switches current.json (keeping the runtime
// before in previous.json) and removes runtimes no longer named. Every step runs under the
// RuntimeFolderLock. Blocking; run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string_view>

#include "runtime/runtime_error.hpp"
#include "runtime/runtime_feed.hpp"
#include "runtime/runtime_folders.hpp"
#include "runtime/runtime_pointer.hpp"
#include "runtime/tar_reader.hpp"

namespace halvenor::runtime {

// What the runtime's Python must manage: Python 3.11 or later with ssl, sqlite3 and the cryptography
// package's Ed25519 public-key class.
inline constexpr std::string_view kRuntimeCheckScript =
    "import ssl, sqlite3, sys; from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey; "
    "sys.exit(0 if sys.version_info >= (3, 11) else 1)";

// The self-test and the health check stop a runtime's Python after this long: a hung interpreter
// would otherwise hold up syncing for good.
inline constexpr std::chrono::seconds kRuntimeCheckTimeLimit{120};

// The archive in memory. Errors: ArchiveMismatch, ArchiveRejected, RuntimeCheckFailed, LocalFilesystem.
std::expected<RuntimePointer, RuntimeError> install_client_runtime(const std::filesystem::path& runtime_folder,
                                                                   const RuntimeManifest& manifest,
                                                                   std::string_view archive);

// The length and lower-case SHA-256 of an archive file, measured as its bytes were written.
struct MeasuredArchive {
  std::uint64_t size = 0;
  std::string sha256;
};

// The archive in a file of our own. Without `measured` it is read once through one descriptor for its
// length and digest, then again from the start of the same descriptor to unpack it; a download that
// measured the bytes as it wrote them passes its figures and the file is read once.
std::expected<RuntimePointer, RuntimeError> install_client_runtime_from_file(
    const std::filesystem::path& runtime_folder, const RuntimeManifest& manifest,
    const std::filesystem::path& archive_file, const std::optional<MeasuredArchive>& measured = std::nullopt);
// The same for a caller that holds the runtime folder's lock already (it downloaded under it).
std::expected<RuntimePointer, RuntimeError> install_client_runtime_from_file(
    const RuntimeFolderLock& held, const std::filesystem::path& runtime_folder, const RuntimeManifest& manifest,
    const std::filesystem::path& archive_file, const std::optional<MeasuredArchive>& measured = std::nullopt);

// Starts `folder`'s interpreter on kRuntimeCheckScript with "-E -s", without any PYTHON* variable,
// stdin empty, both streams captured. RuntimeCheckFailed: "entry point missing", the last line of
// its error output (at most 300 characters), "exit status", "timed out", or why it could not start.
std::expected<void, RuntimeError> run_runtime_self_test(const std::filesystem::path& folder,
                                                        const RuntimeManifest& manifest);

// "a\nb\r\n" → "b": the last line of a child's error output, decoded with invalid sequences
// replaced, cut to 300 characters; nullopt when there is no line at all.
std::optional<std::string> last_error_line(std::string_view error_output);

}  // namespace halvenor::runtime
