/*
 * Gives callers only the runtime that is already installed. The current pointer is read from the
 * profile's runtime folder and nothing is downloaded. The repair before a restore goes to the
 * shared health check, with the self-check's capability reader.
 */
#include "runtime/client_runtime.hpp"

#include "runtime/runtime_capabilities.hpp"
#include "runtime/runtime_health.hpp"
#include "support/files.hpp"

namespace halvenor::runtime {

std::expected<RuntimePointer, RuntimeFailureClass> InstalledRuntimeOnly::ensure_client_runtime(
    const support::HttpClient&, const std::filesystem::path& home) {
  auto pointer = read_runtime_pointer(support::DataFolder(home).runtime(), kCurrentPointerFile);
  // No readable current pointer is an installation failure.
  if (!pointer) return std::unexpected(RuntimeFailureClass::installation);
  return std::move(*pointer);
}

std::vector<std::string> InstalledRuntimeOnly::check_runtime_health(const std::filesystem::path& home,
                                                                   bool takeover_needed) {
  runtime::check_runtime_health(home, takeover_needed, read_runtime_capabilities);
  return {};
}

}  // namespace halvenor::runtime
