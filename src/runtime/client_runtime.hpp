#pragma once
// The client runtime as the sync engine and the commands reach it: make sure a verified runtime is
// installed, and repair the local installation before a restore. Behind an interface so that tests of
// its callers can put a fake in its place.

#include <expected>
#include <filesystem>

#include "runtime/runtime_error.hpp"
#include "runtime/runtime_pointer.hpp"
#include "support/http_client.hpp"

namespace halvenor::runtime {

class ClientRuntime {
 public:
  virtual ~ClientRuntime() = default;
  // The pointer of the runtime to use, fetched with the caller's `client` (its trust and connect bound;
  // the index is held to the shared client's bound, the archive to the client's own as its ceiling and
  // is cut sooner when it stops coming; a client's deadline bounds the whole preparation), for the
  // profile folder `home`. Callers sort a failure with runtime_failure_code.
  [[nodiscard]] virtual std::expected<RuntimePointer, RuntimeError> ensure_client_runtime(
      const support::HttpClient& client, const std::filesystem::path& home) = 0;
  // Repairs the installation in `home` before a restore (see runtime_health.hpp).
  virtual void check_runtime_health(const std::filesystem::path& home, bool legacy_takeover_pending) = 0;

 protected:
  ClientRuntime() = default;
  ClientRuntime(const ClientRuntime&) = default;
  ClientRuntime& operator=(const ClientRuntime&) = default;
};

}  // namespace halvenor::runtime
