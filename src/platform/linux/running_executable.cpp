/*
 * Reads /proc/self/exe and strips the kernel's deleted-file marker, giving an empty path when the
 * link cannot be read.
 */
#include "platform/linux/running_executable.hpp"

#include <string>
#include <system_error>

namespace halvenor::platform::linux_impl {

std::filesystem::path executable_from_link(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/halvenor (deleted)" becomes "/usr/bin/halvenor".
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::filesystem::path(std::string(link));
}

std::filesystem::path running_executable() {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return executable_from_link(link.native());
}

}  // namespace halvenor::platform::linux_impl
