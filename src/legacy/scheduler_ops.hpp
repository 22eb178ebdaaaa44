#pragma once

// The operating-system side of the legacy code: switching the legacy scheduled task off and on,
// deleting it, and decrypting the protected credential file. The programs (schtasks.exe,
// powershell.exe) are started by name from PATH; where they do not exist, each operation fails as Host.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "legacy/legacy_error.hpp"
#include "support/process.hpp"
#include "support/secret.hpp"

namespace halvenor::legacy {

// A hung schtasks or powershell must not hold the sync run.
inline constexpr std::chrono::seconds kLegacyCommandTimeLimit{60};
inline constexpr std::size_t kMaxLegacyTokenBytes = 512;

class LegacySchedulerOps {
 public:
  virtual ~LegacySchedulerOps() = default;
  [[nodiscard]] virtual std::expected<void, LegacyError> disable_scheduler_entry(
      const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) = 0;
  [[nodiscard]] virtual std::expected<void, LegacyError> enable_scheduler_entry(
      const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) = 0;
  [[nodiscard]] virtual std::expected<void, LegacyError> delete_scheduler_entry(
      const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) = 0;
  // The decrypted text, trimmed of white space.
  [[nodiscard]] virtual std::expected<support::SecretString, LegacyError> decrypt_credential_file(
      const std::filesystem::path& file) = 0;

 protected:
  LegacySchedulerOps() = default;
  LegacySchedulerOps(const LegacySchedulerOps&) = default;
  LegacySchedulerOps& operator=(const LegacySchedulerOps&) = default;
};

class WindowsSchedulerOps final : public LegacySchedulerOps {
 public:
  [[nodiscard]] std::expected<void, LegacyError> disable_scheduler_entry(
      const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) override;
  [[nodiscard]] std::expected<void, LegacyError> enable_scheduler_entry(
      const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) override;
  [[nodiscard]] std::expected<void, LegacyError> delete_scheduler_entry(
      const LegacyScheduler& scheduler, const std::filesystem::path& backup_folder) override;
  [[nodiscard]] std::expected<support::SecretString, LegacyError> decrypt_credential_file(
      const std::filesystem::path& file) override;
};

// Runs `command` with this process's standard streams and environment, up to the time limit: Host
// "<label>: exit N", "<label>: signal N", "<label>: timed out" or "<label>: <error>" when it fails.
[[nodiscard]] std::expected<void, LegacyError> run_checked(support::ProcessCommand command, std::string_view label);

// The PowerShell script that decrypts `file`, its path inside a single-quoted literal.
[[nodiscard]] std::string decrypt_script(const std::filesystem::path& file);

// The legacy client's token from the installation's credential file: 1 to 512 bytes without any white
// space, else Credential.
[[nodiscard]] std::expected<support::SecretString, LegacyError> read_legacy_client_token(
    const LegacyInstallation& installation, LegacySchedulerOps& operations);

}  // namespace halvenor::legacy
