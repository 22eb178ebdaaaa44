#pragma once
// The client runtime as the sync engine and the commands reach it: make sure a verified runtime is
// installed, and repair the local installation before a restore. Behind an interface so that the
// real provisioning can replace the stand-in without touching its callers.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime_pointer.hpp"
#include "support/http_client.hpp"

namespace halvenor::runtime {

// The four classes that callers sort a provisioning failure into.
enum class RuntimeFailureClass {
  connection,    // a request could not be completed
  server,        // an answer with a status outside 200..299
  verification,  // the index, envelope, signature or manifest failed its checks, or a body was too large
  installation,  // every other failure: files, unpacking, the runtime's own test, an unfinished job
};

class ClientRuntime {
 public:
  virtual ~ClientRuntime() = default;
  // The pointer of the runtime to use, fetched through `client`, or the class of the failure.
  [[nodiscard]] virtual std::expected<RuntimePointer, RuntimeFailureClass> ensure_client_runtime(
      const support::HttpClient& client, const std::filesystem::path& home) = 0;
  // Repairs the installation in `home`; the repairs that it made.
  virtual std::vector<std::string> check_runtime_health(const std::filesystem::path& home,
                                                        bool takeover_needed) = 0;

 protected:
  ClientRuntime() = default;
  ClientRuntime(const ClientRuntime&) = default;
  ClientRuntime& operator=(const ClientRuntime&) = default;
};

// Until provisioning exists: the installed runtime, else an installation failure; the local health
// check, whose repairs are not listed.
class InstalledRuntimeOnly final : public ClientRuntime {
 public:
  [[nodiscard]] std::expected<RuntimePointer, RuntimeFailureClass> ensure_client_runtime(
      const support::HttpClient& client, const std::filesystem::path& home) override;
  std::vector<std::string> check_runtime_health(const std::filesystem::path& home, bool takeover_needed) override;
};

}  // namespace halvenor::runtime
