/*
 * Sorts a RuntimeError into one of four failure codes by its kind alone, ignoring its detail and
 * status. Each code then maps to the command failure of the same name.
 */
#include "runtime/runtime_failure.hpp"

namespace halvenor::runtime {

RuntimeFailureCode runtime_failure_code(const RuntimeError& error) noexcept {
  switch (error.kind) {
    case RuntimeErrorKind::Transport:
      return RuntimeFailureCode::runtime_connection_unavailable;
    case RuntimeErrorKind::HttpStatus:
      // Every status outside 200..299, a 404 included, is a server error.
      return RuntimeFailureCode::runtime_server_error;
    case RuntimeErrorKind::InvalidFeed:
    case RuntimeErrorKind::BadSignature:
    case RuntimeErrorKind::InvalidManifest:
    case RuntimeErrorKind::TooLarge:
    case RuntimeErrorKind::ArchiveMismatch:
      return RuntimeFailureCode::runtime_verification_failed;
    case RuntimeErrorKind::ArchiveRejected:
    case RuntimeErrorKind::RuntimeCheckFailed:
    case RuntimeErrorKind::LocalFilesystem:
      // The local kinds break out so that they share the final return with any value outside the
      // enumerators.
      break;
  }
  return RuntimeFailureCode::runtime_installation_failed;
}

app::CommandFailure runtime_command_failure(RuntimeFailureCode code) noexcept {
  switch (code) {
    case RuntimeFailureCode::runtime_connection_unavailable:
      return app::CommandFailure::runtime_connection_unavailable();
    case RuntimeFailureCode::runtime_server_error:
      return app::CommandFailure::runtime_server_error();
    case RuntimeFailureCode::runtime_verification_failed:
      return app::CommandFailure::runtime_verification_failed();
    case RuntimeFailureCode::runtime_installation_failed:
      break;
  }
  // An out-of-range code also gets installation failure.
  return app::CommandFailure::runtime_installation_failed();
}

}  // namespace halvenor::runtime
