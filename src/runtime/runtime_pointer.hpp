#pragma once

// The runtime pointer: current.json (the runtime in use) and previous.json (the one before the last
// switch) in the runtime folder. Written only by the installation, through a ".json.partial" sibling
// and a rename, so a reader on another thread sees the old or the new document, never a part.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_error.hpp"

namespace halvenor::runtime {

struct RuntimePointer {
  std::string runtime_id;  // also the name of the runtime's folder
  std::filesystem::path root;
  std::filesystem::path executable;  // the Python interpreter
  std::filesystem::path installer;   // the sync client's installer script
  std::vector<std::string> capabilities;
  std::optional<std::string> created_at;

  friend bool operator==(const RuntimePointer&, const RuntimePointer&) = default;
};

inline constexpr std::string_view kCurrentPointerFile = "current.json";
inline constexpr std::string_view kPreviousPointerFile = "previous.json";

// Reads `folder`/`file_name`. None when the file is missing, unreadable or malformed (a key given
// twice included), or when `executable` or `installer` is not an existing regular file (links
// followed). Unknown keys are ignored. Never reports anything: none means "no runtime installed".
std::optional<RuntimePointer> read_runtime_pointer(const std::filesystem::path& folder, std::string_view file_name);
// The document alone, without looking at the files it names: none when it is malformed.
std::optional<RuntimePointer> parse_runtime_pointer(std::string_view text);

// The pointer's document: two-space indentation in the record's key order, createdAt left out when
// absent, no newline at the end. Fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> runtime_pointer_text(const RuntimePointer& pointer);

// Writes the pointer to `file` through its ".json.partial" sibling, flushed and renamed over `file`.
// Every failure is LocalFilesystem; `file` is left as it was.
std::expected<void, RuntimeError> write_runtime_pointer(const std::filesystem::path& file, const RuntimePointer& pointer);

}  // namespace halvenor::runtime
