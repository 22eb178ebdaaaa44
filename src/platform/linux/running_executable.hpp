#pragma once
// This process's program file, as the kernel names it in /proc/self/exe.

#include <filesystem>
#include <string_view>

namespace halvenor::platform::linux_impl {

// The program a /proc/<pid>/exe link names: the link's text without the " (deleted)" the kernel appends
// once the file has been replaced (an update or a package manager renamed a new program into its
// place), so that the program is still known by its path.
[[nodiscard]] std::filesystem::path executable_from_link(std::string_view link);

// This process's executable as the system names it (executable_from_link of /proc/self/exe); empty when
// unknown.
[[nodiscard]] std::filesystem::path running_executable();

}  // namespace halvenor::platform::linux_impl
