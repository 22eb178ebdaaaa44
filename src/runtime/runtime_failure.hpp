#pragma once

// How callers see a runtime failure: four codes, the first four of the sync engine's failure codes
// (same names, same order), and the command failure of the same name.

#include <cstdint>

#include "failure/command_failure.hpp"
#include "runtime/runtime_error.hpp"

namespace halvenor::runtime {

enum class RuntimeFailureCode : std::uint8_t {
  runtime_connection_unavailable = 0,
  runtime_server_error = 1,
  runtime_verification_failed = 2,
  runtime_installation_failed = 3,
};

// Transport → connection unavailable; HttpStatus → server error; InvalidFeed, BadSignature,
// InvalidManifest, TooLarge, ArchiveMismatch → verification failed; the rest → installation failed.
RuntimeFailureCode runtime_failure_code(const RuntimeError& error) noexcept;

// The command failure whose code has the same name.
app::CommandFailure runtime_command_failure(RuntimeFailureCode code) noexcept;

}  // namespace halvenor::runtime
