/*
 * Reads, parses, serializes and writes the runtime pointer record. read_runtime_pointer reads the
 * file whole, hands the text to parse_runtime_pointer (JSON, then pointer_from_json) and then
 * checks that the executable and installer it names exist. Writing goes the other way:
 * runtime_pointer_text builds the document and write_runtime_pointer replaces the file with it
 * through a partial sibling.
 */
#include "runtime/runtime_pointer.hpp"

#include <limits>
#include <sys/stat.h>

#include "runtime/runtime_paths.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace halvenor::runtime {
namespace {

using support::Json;

// stat rather than lstat, so a symbolic link passes when its target is a regular file; a dangling
// link or a folder fails.
bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The record as an object by its keys, or as an array of its five or six values in key order.
std::optional<RuntimePointer> pointer_from_json(const Json& value) {
  RuntimePointer pointer;
  if (value.is_array()) {
    // Positional form: the five required values, then an optional sixth for createdAt.
    if (value.size() != 5 && value.size() != 6) return std::nullopt;
    auto id = support::json_as<std::string>(value[0]);
    auto root = support::json_as<std::string>(value[1]);
    auto executable = support::json_as<std::string>(value[2]);
    auto installer = support::json_as<std::string>(value[3]);
    auto capabilities = support::json_as<std::vector<std::string>>(value[4]);
    if (!id || !root || !executable || !installer || !capabilities) return std::nullopt;
    // A null sixth value means no createdAt; any other non-string refuses the whole record.
    if (value.size() == 6 && !value[5].is_null()) {
      pointer.created_at = support::json_as<std::string>(value[5]);
      if (!pointer.created_at) return std::nullopt;
    }
    pointer.runtime_id = std::move(*id);
    pointer.root = std::move(*root);
    pointer.executable = std::move(*executable);
    pointer.installer = std::move(*installer);
    pointer.capabilities = std::move(*capabilities);
    return pointer;
  }
  // Keyed form: the reader gathers failures across fields and ok() is asked once, so a single bad
  // or missing required field refuses the record.
  support::RecordReader reader(value);
  pointer.runtime_id = reader.field<std::string>("runtimeId");
  pointer.root = reader.field<std::string>("root");
  pointer.executable = reader.field<std::string>("executable");
  pointer.installer = reader.field<std::string>("installer");
  pointer.capabilities = reader.field<std::vector<std::string>>("capabilities");
  pointer.created_at = reader.optional_field<std::string>("createdAt");
  if (!reader.ok()) return std::nullopt;
  return pointer;
}

}  // namespace

std::optional<RuntimePointer> read_runtime_pointer(const std::filesystem::path& folder, std::string_view file_name) {
  // No size bound is set here; a read that fails gives none, the same as a missing file.
  const auto text = support::read_bounded(folder / file_name, std::numeric_limits<std::size_t>::max());
  if (!text) return std::nullopt;
  auto pointer = parse_runtime_pointer(*text);
  if (!pointer) return std::nullopt;
  // A pointer whose files have gone since it was written counts as no runtime at all.
  if (!is_regular_file_followed(pointer->executable) || !is_regular_file_followed(pointer->installer)) {
    return std::nullopt;
  }
  return pointer;
}

std::optional<RuntimePointer> parse_runtime_pointer(std::string_view text) {
  const auto json = support::parse_json(text);
  if (!json) return std::nullopt;
  return pointer_from_json(*json);
}

std::expected<std::string, std::string> runtime_pointer_text(const RuntimePointer& pointer) {
  // The path bytes are checked before any JSON is built, so the document only ever holds valid
  // UTF-8.
  for (const auto* path : {&pointer.root, &pointer.executable, &pointer.installer}) {
    if (!is_valid_utf8(path->native())) return std::unexpected("path contains invalid UTF-8 characters");
  }
  // OrderedJson keeps insertion order, so the keys come out in the order they are set below.
  support::OrderedJson json = support::OrderedJson::object();
  json["runtimeId"] = pointer.runtime_id;
  json["root"] = pointer.root.native();
  json["executable"] = pointer.executable.native();
  json["installer"] = pointer.installer.native();
  json["capabilities"] = support::OrderedJson::array();
  for (const auto& capability : pointer.capabilities) json["capabilities"].push_back(capability);
  // An absent createdAt is left out of the document rather than written as null.
  if (pointer.created_at) json["createdAt"] = *pointer.created_at;
  return support::write_json_indented(json);
}

std::expected<void, RuntimeError> write_runtime_pointer(const std::filesystem::path& file, const RuntimePointer& pointer) {
  auto text = runtime_pointer_text(pointer);
  // A path that is not UTF-8 is reported as LocalFilesystem, carrying the text error.
  if (!text) return std::unexpected(RuntimeError{.kind = RuntimeErrorKind::LocalFilesystem, .detail = text.error()});
  auto written = support::write_atomically(file, *text, support::partial_sibling(file));
  if (!written) return std::unexpected(filesystem_error(written.error()));
  return {};
}

}  // namespace halvenor::runtime
