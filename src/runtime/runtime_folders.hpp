#pragma once

// File-system steps shared by the installation and the health check.

#include <expected>
#include <filesystem>

#include "runtime/runtime_error.hpp"

namespace halvenor::runtime {

// Removes `path` with everything in it. A link is removed itself, never what it leads to, at the top
// and anywhere inside; nothing there is no error. Failures are LocalFilesystem.
std::expected<void, RuntimeError> remove_tree(const std::filesystem::path& path);

// Whether `path` is a folder, looked at without following a link.
bool is_real_folder(const std::filesystem::path& path);

}  // namespace halvenor::runtime
