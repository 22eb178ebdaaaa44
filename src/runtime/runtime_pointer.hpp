#pragma once
// Stand-in until the runtime pointer reader lands: the fields the sync engine reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::runtime {

struct RuntimePointer {
  std::string runtime_id;
  std::filesystem::path root;
  std::filesystem::path executable;
  std::filesystem::path installer;
  std::vector<std::string> capabilities;
  std::optional<std::string> created_at;
};

std::optional<RuntimePointer> read_runtime_pointer(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace halvenor::runtime
