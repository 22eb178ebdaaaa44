#pragma once

// Paths named by the runtime feed and by archive entries are split the way the service's Windows
// clients split them, on every platform: "\" and "/" both separate, so a manifest or archive made on
// Windows names the same files here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::runtime {

enum class PathComponentKind {
  prefix,   // a drive ("C:"), UNC ("\\server\share") or device/verbatim ("\\?\...", "\\.\...") prefix
  root,     // a separator at the start (after any prefix)
  current,  // "." as the first component; dropped anywhere else
  parent,   // ".."
  normal,   // any other name
};

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// Splits `path`: repeated and trailing separators are ignored, "." is kept only as the first
// component. The views point into `path`.
std::vector<PathComponent> path_components(std::string_view path);

// True when `path` is not empty and every component is a plain name: no prefix, no root, no leading
// "." and no "..".
bool is_plain_relative_path(std::string_view path);

// `base` joined with the plain names of `relative` one by one, so "python\python.exe" names
// base/python/python.exe. nullopt when `relative` is not a plain relative path.
std::optional<std::filesystem::path> join_plain_relative(const std::filesystem::path& base, std::string_view relative);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD: a path shown in a message.
std::string lossy_utf8(std::string_view text);

}  // namespace halvenor::runtime
