#include "runtime/client_runtime.hpp"

#include "support/files.hpp"

namespace halvenor::runtime {

std::expected<RuntimePointer, RuntimeFailureClass> InstalledRuntimeOnly::ensure_client_runtime(
    const support::HttpClient&, const std::filesystem::path& home) {
  auto pointer = read_runtime_pointer(support::DataFolder(home).runtime(), kCurrentPointerFile);
  if (!pointer) return std::unexpected(RuntimeFailureClass::installation);
  return std::move(*pointer);
}

std::vector<std::string> InstalledRuntimeOnly::check_runtime_health(const std::filesystem::path&, bool) { return {}; }

}  // namespace halvenor::runtime
