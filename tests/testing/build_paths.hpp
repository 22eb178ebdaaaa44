#pragma once
// The folders of this build: fixtures are read from the source tree, results written beside the build.
// They live in one small generated object (build_paths.cpp in the build folder), so no other object
// carries the clone's path and the compiler cache serves every clone.

#include <filesystem>

namespace halvenor::testing {

// The project's source folder (the clone).
const std::filesystem::path& source_dir();
// The top of this build folder.
const std::filesystem::path& binary_dir();
// The built web interface the program embeds (empty in a build without the desktop host).
const std::filesystem::path& embedded_dist();

}  // namespace halvenor::testing
