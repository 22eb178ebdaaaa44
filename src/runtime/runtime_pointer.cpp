#include "runtime/runtime_pointer.hpp"

#include "support/files.hpp"
#include "support/json.hpp"

namespace halvenor::runtime {

std::optional<RuntimePointer> read_runtime_pointer(const std::filesystem::path& folder, std::string_view file_name) {
  auto text = support::read_bounded(folder / file_name, std::size_t{1} << 20);
  if (!text) return std::nullopt;
  auto json = support::parse_json(*text);
  if (!json) return std::nullopt;
  support::RecordReader reader(*json);
  RuntimePointer pointer{.runtime_id = reader.field<std::string>("runtimeId"),
                         .root = reader.field<std::string>("root"),
                         .executable = reader.field<std::string>("executable"),
                         .installer = reader.field<std::string>("installer"),
                         .capabilities = reader.field<std::vector<std::string>>("capabilities"),
                         .created_at = reader.optional_field<std::string>("createdAt")};
  if (!reader.ok()) return std::nullopt;
  std::error_code error;
  for (const auto& file : {pointer.executable, pointer.installer}) {
    const auto status = std::filesystem::status(file, error);
    if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  }
  return pointer;
}

}  // namespace halvenor::runtime
