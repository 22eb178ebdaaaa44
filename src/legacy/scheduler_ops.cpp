/*
 * Switches the legacy scheduler entry off and on or deletes it, and reads the legacy client's
 * token. Scheduled tasks go through schtasks.exe; on launchd entries, switching off or on fails as
 * Host, deletion removes the plist and its backup copy, and any other entry succeeds with nothing
 * done. Decryption runs a PowerShell script with the file path embedded as a single-quoted
 * literal, capturing its output in zeroing memory. read_legacy_client_token reads a launchd
 * credential file directly and every other one through the decrypt operation, then applies the
 * same length and white-space checks to both.
 */
#include "legacy/scheduler_ops.hpp"

#include "connection/utf8.hpp"
#include "support/files.hpp"

namespace halvenor::legacy {

namespace {

// The script runs with errors as stops, loads the Security module by full path under $PSHOME, and
// names ConvertTo-SecureString with its module prefix, so the cmdlet comes from that module; the
// escaped path goes between the two halves.
constexpr std::string_view kDecryptBefore =
    "$ErrorActionPreference='Stop'; Import-Module (Join-Path $PSHOME "
    "'Modules\\Microsoft.PowerShell.Security\\Microsoft.PowerShell.Security.psd1') -Force; $s = Get-Content "
    "-LiteralPath '";
// The plain text is read from the BSTR and the BSTR is zeroed and freed in a finally block,
// whether or not the read succeeds.
constexpr std::string_view kDecryptAfter =
    "' | Microsoft.PowerShell.Security\\ConvertTo-SecureString; $p = "
    "[Runtime.InteropServices.Marshal]::SecureStringToBSTR($s); try { "
    "[Runtime.InteropServices.Marshal]::PtrToStringBSTR($p) } finally { "
    "[Runtime.InteropServices.Marshal]::ZeroFreeBSTR($p) }";

// Far more than any protected token: what comes after is drained and dropped.
constexpr std::size_t kMaxDecryptOutputBytes = 64 * 1024;

// Arguments are passed one by one, not as a shell line; e.g. "/Change", "/TN", name, "/DISABLE".
std::expected<void, LegacyError> run_schtasks(const ScheduledTask& task, std::string_view action,
                                              std::string_view flag, std::string_view label) {
  support::ProcessCommand command{.program = "schtasks.exe",
                                  .arguments = {std::string(action), "/TN", task.name, std::string(flag)}};
  return run_checked(std::move(command), label);
}

std::expected<void, LegacyError> unsupported() { return std::unexpected(LegacyError::host("unsupported scheduler")); }

// The spawn error carries an errno value; it is mapped through the generic category to the shared
// kind text.
std::string spawn_failure_text(const support::ProcessError& error) {
  return error_kind_text(std::error_code(error.error_number, std::generic_category()));
}

// Valid UTF-8 with every invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  // Example: "a\xFFb" becomes "a" U+FFFD "b"; valid sequences are copied unchanged, one decoded
  // character at a time.
  std::string out;
  while (!text.empty()) {
    if (const auto decoded = connection::utf8::decode_first(text)) {
      out.append(text.substr(0, decoded->length));
      text.remove_prefix(decoded->length);
    } else {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    }
  }
  return out;
}

// A PowerShell single-quoted literal ends at ' and at the typographic quotes U+2018 to U+201B; each is
// doubled to stand for itself.
std::string powershell_quoted_body(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto decoded = connection::utf8::decode_first(text);
    // An undecodable byte is copied alone and never doubled; the text arrives here through
    // lossy_utf8, so in practice every character decodes.
    const std::size_t length = decoded ? decoded->length : 1;
    const auto character = text.substr(0, length);
    out.append(character);
    // Example: "O'Brien" becomes "O''Brien"; the four typographic quotes are doubled in the same
    // way.
    if (decoded && (decoded->code_point == '\'' || (decoded->code_point >= 0x2018 && decoded->code_point <= 0x201B))) {
      out.append(character);
    }
    text.remove_prefix(length);
  }
  return out;
}

// Applied to the trimmed token, so any white space left is inside it and rejects it.
bool has_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = connection::utf8::decode_first(text);
    if (!decoded) return true;  // not text at all: as unusable as white space
    if (connection::utf8::is_white_space(decoded->code_point)) return true;
    text.remove_prefix(decoded->length);
  }
  return false;
}

// Checked in order: a timeout, then a signal, then a nonzero exit; a missing exit code also counts
// as nonzero and is shown as "exit -1".
template <class Result>
std::optional<std::string> ended_badly(const Result& result, std::string_view label) {
  if (result.timed_out) return std::string(label) + ": timed out";
  if (result.signal) return std::string(label) + ": signal " + std::to_string(*result.signal);
  if (result.exit_code != 0) return std::string(label) + ": exit " + std::to_string(result.exit_code.value_or(-1));
  return std::nullopt;
}

}  // namespace

std::expected<void, LegacyError> run_checked(support::ProcessCommand command, std::string_view label) {
  // These settings override whatever the caller put in the command: inherited environment and
  // streams, and the shared time limit.
  command.environment = support::Environment::inherited();
  command.output = support::OutputMode::inherit;
  command.error_output = support::OutputMode::inherit;
  command.time_limit = kLegacyCommandTimeLimit;
  const auto result = support::run_process(command);
  // Spawn failure and bad ending are both Host, but only the first adds the error kind text after
  // the label.
  if (!result) return std::unexpected(LegacyError::host(std::string(label) + ": " + spawn_failure_text(result.error())));
  if (auto failure = ended_badly(*result, label)) return std::unexpected(LegacyError::host(std::move(*failure)));
  return {};
}

std::expected<void, LegacyError> WindowsSchedulerOps::disable_scheduler_entry(const LegacyScheduler& scheduler,
                                                                             const std::filesystem::path&) {
  if (const auto* task = std::get_if<ScheduledTask>(&scheduler)) {
    return run_schtasks(*task, "/Change", "/DISABLE", "schtasks disable");
  }
  if (std::holds_alternative<LaunchdJob>(scheduler)) return unsupported();
  // An entry that is neither a task nor a launchd job needs nothing switched off, so it reports
  // success.
  return {};
}

std::expected<void, LegacyError> WindowsSchedulerOps::enable_scheduler_entry(const LegacyScheduler& scheduler,
                                                                            const std::filesystem::path&) {
  if (const auto* task = std::get_if<ScheduledTask>(&scheduler)) {
    return run_schtasks(*task, "/Change", "/ENABLE", "schtasks enable");
  }
  if (std::holds_alternative<LaunchdJob>(scheduler)) return unsupported();
  return {};
}

std::expected<void, LegacyError> WindowsSchedulerOps::delete_scheduler_entry(
    const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) {
  if (const auto* task = std::get_if<ScheduledTask>(&scheduler)) {
    return run_schtasks(*task, "/Delete", "/F", "schtasks delete");
  }
  if (const auto* job = std::get_if<LaunchdJob>(&scheduler)) {
    // The backup copy, named after the plist's file name, is removed first and then the plist;
    // removal errors are ignored and success is returned.
    std::error_code ignored;
    std::filesystem::remove(backup_folder / job->plist.filename(), ignored);
    std::filesystem::remove(job->plist, ignored);
  }
  return {};
}

std::string decrypt_script(const std::filesystem::path& file) {
  std::string script(kDecryptBefore);
  // The path is made valid UTF-8 first, so the quoting pass only sees decodable characters.
  script += powershell_quoted_body(lossy_utf8(file.string()));
  script += kDecryptAfter;
  return script;
}

std::expected<support::SecretString, LegacyError> WindowsSchedulerOps::decrypt_credential_file(
    const std::filesystem::path& file) {
  support::ProcessCommand command{
      .program = "powershell.exe",
      .arguments = {"-NoProfile", "-NonInteractive", "-Command", decrypt_script(file)},
      .environment = support::Environment::inherited(),
      .output = support::OutputMode::capture,
      .error_output = support::OutputMode::discard,  // never read: dropped unseen
      .capture_limit = kMaxDecryptOutputBytes,
      .time_limit = kLegacyCommandTimeLimit,
  };
  // Output is captured into secret storage and cut at kMaxDecryptOutputBytes; error output is
  // discarded.
  auto result = support::run_process_secret(command);
  if (!result) {
    return std::unexpected(LegacyError::host("credential decrypt start: " + spawn_failure_text(result.error())));
  }
  if (auto failure = ended_badly(*result, "credential decrypt")) {
    return std::unexpected(LegacyError::host(std::move(*failure)));
  }
  // Output that is not valid UTF-8 is refused as Host before any copy of the token is made.
  if (!connection::utf8::utf16_length(result->output.view())) {
    return std::unexpected(LegacyError::host("credential decrypt: output encoding"));
  }
  return support::SecretString::copy_of(connection::utf8::trim_white_space(result->output.view()));
}

std::expected<support::SecretString, LegacyError> read_legacy_client_token(const LegacyInstallation& installation,
                                                                           LegacySchedulerOps& operations) {
  support::SecretString token;
  if (std::holds_alternative<LaunchdJob>(installation.scheduler)) {
    // A launchd credential is a plain file read into zeroing memory; a missing file maps to "no
    // such file" and every other failure to an I/O error kind.
    auto text = support::read_bounded_secret(installation.credential_file, kMaxDecryptOutputBytes);
    if (!text) {
      const auto kind = text.error() == support::ReadFailure::missing ? std::errc::no_such_file_or_directory
                                                                       : std::errc::io_error;
      return std::unexpected(LegacyError::io(error_kind_text(std::make_error_code(kind))));
    }
    // The raw read stays in a SecretString so the untrimmed bytes are zeroed too; only the trimmed
    // view is copied out.
    const support::SecretString untrimmed(std::move(*text));
    if (!connection::utf8::utf16_length(untrimmed.view())) {
      return std::unexpected(LegacyError::io("invalid UTF-8"));
    }
    token = support::SecretString::copy_of(connection::utf8::trim_white_space(untrimmed.view()));
  } else {
    auto decrypted = operations.decrypt_credential_file(installation.credential_file);
    if (!decrypted) return std::unexpected(decrypted.error());
    token = std::move(*decrypted);
  }
  // Example: "abc def" still holds a space after trimming and is rejected, as is an empty text or
  // one over 512 bytes; the token is cleared before Credential is returned.
  if (token.view().empty() || token.view().size() > kMaxLegacyTokenBytes || has_white_space(token.view())) {
    token.clear();
    return std::unexpected(LegacyError::credential());
  }
  return token;
}

}  // namespace halvenor::legacy
