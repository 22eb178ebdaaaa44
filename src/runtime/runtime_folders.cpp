#include "runtime/runtime_folders.hpp"

#include <system_error>

namespace halvenor::runtime {

std::expected<void, RuntimeError> remove_tree(const std::filesystem::path& path) {
  // remove_all looks at every entry with symlink_status: a link, here or below, is unlinked and
  // its target left alone.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(filesystem_error(error));
  return {};
}

bool is_real_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

}  // namespace halvenor::runtime
