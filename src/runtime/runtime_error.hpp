#pragma once

// The failure of the client-runtime code: one kind with an optional detail. Callers decide by the kind
// only; the detail texts are diagnostics.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace halvenor::runtime {

enum class RuntimeErrorKind {
  Transport,           // the request could not be sent or its body not read
  HttpStatus,          // a status outside 200..299 (in http_status)
  InvalidFeed,         // the index is not JSON, names no runtime for the target, or its envelope is unreadable
  BadSignature,        // key not pinned, undecodable key or signature, or a signature that does not verify
  InvalidManifest,     // schema version, canonical form, unreadable manifest or a manifest check
  TooLarge,            // a reply longer than its limit
  ArchiveMismatch,     // the archive's length or digest differs from the manifest
  ArchiveRejected,     // the archive is unreadable or holds an entry the rules refuse
  RuntimeCheckFailed,  // the self-test of the unpacked runtime failed
  LocalFilesystem,     // a file-system operation failed
};

struct RuntimeError {
  RuntimeErrorKind kind;
  std::string detail;
  std::uint16_t http_status = 0;  // only for HttpStatus

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// "Transport", "HttpStatus", ...: the kind's name, for diagnostics.
std::string_view to_string(RuntimeErrorKind kind) noexcept;

// "HttpStatus 404", "InvalidManifest: digest": the debug form.
std::ostream& operator<<(std::ostream& out, const RuntimeError& error);

// LocalFilesystem with the short description of the error's kind ("entity not found",
// "permission denied", ...), never the system's own message or number.
RuntimeError filesystem_error(std::error_code error);

// The short description of a file-system error's kind.
std::string file_error_kind_text(std::error_code error);

}  // namespace halvenor::runtime
