/*
 * Splits path strings by both separator styles and Windows prefixes, so a path from a manifest can
 * be judged plain relative on any platform. path_components uses find_prefix for a leading prefix,
 * then adds a root and one component per separated piece. is_plain_relative_path accepts only
 * normal pieces, and join_plain_relative appends them to a base one by one. The UTF-8 helpers
 * validate or repair text one decoded scalar value at a time.
 */
#include "runtime/runtime_paths.hpp"

#include <cstddef>

#include "connection/utf8.hpp"

namespace halvenor::runtime {
namespace {

// A backslash separates everywhere, so "a\b" is two components even on Linux.
constexpr bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the component that starts at `from` (the next separator or the end).
std::size_t component_end(std::string_view path, std::size_t from) {
  while (from < path.size() && !is_separator(path[from])) ++from;
  return from;
}

// The length of a leading Windows prefix, 0 when there is none. A prefix made of two separators
// ("\\server\share", "\\?\C:", "\\.\pipe") always implies a root after it.
struct Prefix {
  std::size_t length = 0;
  bool implies_root = false;
};

// "\\srv\sh\x" gives server end 5 and share end 8, a prefix of length 8 with a root after it.
Prefix find_prefix(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    const std::string_view rest = path.substr(2);
    if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && is_separator(rest[1])) {
      // Verbatim or device namespace: "\\?\name" or "\\.\name"; "\\?\UNC\server\share" takes two more.
      std::size_t end = component_end(path, 4);
      // "\\?\UNC\srv\sh\x": the component after "\\?\" ends at 7, then "srv" at 11 and "sh" at 14,
      // so the prefix is 14 long.
      if (path.substr(4, end - 4) == "UNC" && rest[0] == '?') {
        if (end < path.size()) end = component_end(path, end + 1);
        if (end < path.size()) end = component_end(path, end + 1);
      }
      return {end, true};
    }
    const std::size_t server_end = component_end(path, 2);
    // "\\" or "\\srv" with nothing after the server is not a UNC prefix; it falls through as an
    // ordinary rooted path.
    if (server_end == 2 || server_end >= path.size()) return {};
    const std::size_t share_end = component_end(path, server_end + 1);
    if (share_end == server_end + 1) return {};
    return {share_end, true};
  }
  // A drive letter implies no root, so "C:x" is relative to that drive and still yields a prefix
  // component, which is never plain.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return {2, false};
  return {};
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  const Prefix prefix = find_prefix(path);
  std::size_t at = prefix.length;
  if (prefix.length > 0) {
    components.push_back({PathComponentKind::prefix, path.substr(0, prefix.length)});
  }
  const bool has_root = prefix.implies_root || (at < path.size() && is_separator(path[at]));
  if (has_root) {
    // A UNC prefix may end the path; its root then has no text of its own.
    components.push_back({PathComponentKind::root, at < path.size() ? path.substr(at, 1) : std::string_view{}});
  }
  // A "." counts only as the very first component of an unrooted path: "./a" gives current then
  // normal, while "a/./b" gives only a and b.
  bool first = !has_root;
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    if (at >= path.size()) break;
    const std::size_t end = component_end(path, at);
    const std::string_view text = path.substr(at, end - at);
    if (text == ".") {
      if (first) components.push_back({PathComponentKind::current, text});
    } else if (text == "..") {
      components.push_back({PathComponentKind::parent, text});
    } else {
      components.push_back({PathComponentKind::normal, text});
    }
    first = false;
    at = end;
  }
  return components;
}

bool is_plain_relative_path(std::string_view path) {
  // Empty text is refused here; "/a" fails on its root and "a/../b" on its parent component.
  if (path.empty()) return false;
  for (const auto& component : path_components(path)) {
    if (component.kind != PathComponentKind::normal) return false;
  }
  return true;
}

std::optional<std::filesystem::path> join_plain_relative(const std::filesystem::path& base, std::string_view relative) {
  if (!is_plain_relative_path(relative)) return std::nullopt;
  std::filesystem::path joined = base;
  // Rebuilt from components, so repeated or backslash separators vanish: "a\b//c" becomes
  // base/a/b/c.
  for (const auto& component : path_components(relative)) joined /= std::filesystem::path(component.text);
  return joined;
}

// Fails at the first sequence decode_first rejects; an empty string is valid.
bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = connection::utf8::decode_first(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    if (const auto decoded = connection::utf8::decode_first(text)) {
      shown.append(text.substr(0, decoded->length));
      text.remove_prefix(decoded->length);
    } else {
      // Each undecodable byte becomes its own replacement character, so two bad bytes give two,
      // and decoding resumes at the next byte.
      shown.append("\xEF\xBF\xBD");
      text.remove_prefix(1);
    }
  }
  return shown;
}

}  // namespace halvenor::runtime
