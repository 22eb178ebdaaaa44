#pragma once

// Unpacks a runtime archive (gzip-compressed tar) into an empty staging folder. The archive's digest
// has been checked, but its content is still not trusted: nothing may land outside the staging
// folder, no link of any kind is created, and only plain files and folders are accepted. File
// contents are streamed to disk, so memory stays bounded whatever the archive holds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "runtime/runtime_error.hpp"
#include "runtime/tar_reader.hpp"

namespace halvenor::runtime {

// How much a signed archive may unpack to, far above any runtime: one that is broken all the same
// must not fill the disk or keep the processor busy for good.
struct ExtractionLimits {
  std::uint64_t unpacked_bytes = std::uint64_t{4} << 30;  // the whole tar stream, headers included
  std::size_t entries = 100'000;                         // every entry, folders included
};

// Extracts the gzip-compressed tar read from `archive` into `staging`, whose canonical path is
// `root`. Errors: ArchiveRejected (a malformed archive with the reader's text, "path {}",
// "link {}", "entry type {}", "symlink without target", "symlinks are not expected in the Windows
// runtime", "only Unicode paths are supported on Windows: {}", "archive too large when unpacked",
// "too many archive entries") or LocalFilesystem. Stops at the first error and leaves what it wrote.
std::expected<void, RuntimeError> extract_runtime_archive(ByteSource& archive, const std::filesystem::path& staging,
                                                          const std::filesystem::path& root,
                                                          const ExtractionLimits& limits = {});
// The same for an archive held in memory.
std::expected<void, RuntimeError> extract_runtime_archive(std::string_view archive, const std::filesystem::path& staging,
                                                          const std::filesystem::path& root,
                                                          const ExtractionLimits& limits = {});

// Creates the folders of `relative` (plain names, Windows rules) under `root` one at a time, looking
// at each without following links; a link is followed only to a folder under the root. Returns the
// deepest folder. `shown` is the path named in a "path {}" error.
std::expected<std::filesystem::path, RuntimeError> create_directories_within(const std::filesystem::path& root,
                                                                             std::string_view relative,
                                                                             std::string_view shown);

// Where `target` (split by the Windows rules) leads from `base`: ".." drops a component, a name is
// appended and replaced by its canonical path when that exists; prefixes, roots and "." are ignored.
std::filesystem::path resolve_link_target(const std::filesystem::path& base, std::string_view target);

// Whether `path`'s components start with all of `root`'s: compared by components, never as text.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Refuses ("link {}") any link under `folder` that leads outside `root`.
std::expected<void, RuntimeError> check_links_within(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root);

}  // namespace halvenor::runtime
