#pragma once
// One runtime error of each failure class, for fakes of the client runtime.

#include "runtime/runtime_error.hpp"
#include "runtime/runtime_failure.hpp"

namespace halvenor::testing {

inline runtime::RuntimeError runtime_error_of(runtime::RuntimeFailureCode code) {
  using Kind = runtime::RuntimeErrorKind;
  switch (code) {
    case runtime::RuntimeFailureCode::runtime_connection_unavailable: return {Kind::Transport, "connection refused"};
    case runtime::RuntimeFailureCode::runtime_server_error: return {Kind::HttpStatus, "HTTP 500", 500};
    case runtime::RuntimeFailureCode::runtime_verification_failed: return {Kind::BadSignature, "signature"};
    case runtime::RuntimeFailureCode::runtime_installation_failed: break;
  }
  return {Kind::LocalFilesystem, "disk full"};
}

}  // namespace halvenor::testing
