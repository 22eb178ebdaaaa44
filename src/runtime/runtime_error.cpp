/*
 * Turns file-system error codes and runtime error kinds into fixed texts for diagnostics.
 * filesystem_error wraps file_error_kind_text into a LocalFilesystem error. operator<< prints a
 * RuntimeError from to_string of its kind, followed by its status and detail.
 */
#include "runtime/runtime_error.hpp"

#include <cerrno>

namespace halvenor::runtime {

std::string file_error_kind_text(std::error_code error) {
  // Only the generic and system categories carry errno numbers; a code from any other category
  // could share a number with an errno value and be misnamed.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return "other error";
  }
  // Several numbers share one text: EACCES and EPERM both read "permission denied", and EMFILE and
  // ENFILE both read "too many open files". An unlisted number is "uncategorized error".
  switch (error.value()) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EXDEV:
      return "cross-device link or rename";
    case ELOOP:
      return "filesystem loop or indirection limit";
    case ENAMETOOLONG:
      return "invalid filename";
    case EINVAL:
      return "invalid input parameter";
    case EBUSY:
      return "resource busy";
    case EINTR:
      return "operation interrupted";
    case ENOMEM:
      return "out of memory";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case EFBIG:
      return "file too large";
    default:
      return "uncategorized error";
  }
}

std::string_view to_string(RuntimeErrorKind kind) noexcept {
  switch (kind) {
    case RuntimeErrorKind::Transport:
      return "Transport";
    case RuntimeErrorKind::HttpStatus:
      return "HttpStatus";
    case RuntimeErrorKind::InvalidFeed:
      return "InvalidFeed";
    case RuntimeErrorKind::BadSignature:
      return "BadSignature";
    case RuntimeErrorKind::InvalidManifest:
      return "InvalidManifest";
    case RuntimeErrorKind::TooLarge:
      return "TooLarge";
    case RuntimeErrorKind::ArchiveMismatch:
      return "ArchiveMismatch";
    case RuntimeErrorKind::ArchiveRejected:
      return "ArchiveRejected";
    case RuntimeErrorKind::RuntimeCheckFailed:
      return "RuntimeCheckFailed";
    case RuntimeErrorKind::LocalFilesystem:
      return "LocalFilesystem";
  }
  // Reached only for a value outside the enumerators, since each of them returns inside the
  // switch.
  return "RuntimeError";
}

std::ostream& operator<<(std::ostream& out, const RuntimeError& error) {
  out << to_string(error.kind);
  if (error.kind == RuntimeErrorKind::HttpStatus) out << ' ' << error.http_status;
  // For example, HttpStatus with status 404 and detail "index" prints "HttpStatus 404: index"; an
  // empty detail adds nothing.
  if (!error.detail.empty()) out << ": " << error.detail;
  return out;
}

RuntimeError filesystem_error(std::error_code error) {
  return RuntimeError{.kind = RuntimeErrorKind::LocalFilesystem, .detail = file_error_kind_text(error)};
}

}  // namespace halvenor::runtime
