#pragma once

// The real legacy interface: the operations of this folder with the one set of scheduler operations.

#include <functional>
#include <memory>

#include "connection/legacy_probe.hpp"
#include "legacy/legacy_takeover.hpp"
#include "legacy/scheduler_ops.hpp"

namespace halvenor::legacy {

class LegacyInstallationProbe final : public connection::LegacyProbe {
 public:
  // `start_takeover_sync` starts the sync run that takes the installation over; `operations` runs the
  // scheduler commands (WindowsSchedulerOps when absent); `earlier_client_store` keeps the stored
  // client that a takeover replaces until its outcome is recorded (in memory only when absent), and
  // `queue_client` queues such a client in the disconnect outbox when its copy goes unused (without it,
  // such a copy stays).
  explicit LegacyInstallationProbe(std::function<void()> start_takeover_sync,
                                   std::shared_ptr<LegacySchedulerOps> operations = nullptr,
                                   std::shared_ptr<const connection::SecretStore> earlier_client_store = nullptr,
                                   RevokeClient queue_client = nullptr);

  [[nodiscard]] bool legacy_takeover_needed(const std::filesystem::path& profile_folder) override;
  void start_takeover_sync() override;
  bool remove_legacy_launcher(const std::filesystem::path& profile_folder) override;
  [[nodiscard]] std::expected<LegacyInstallation, LegacyError> detect_legacy_installation(
      const std::filesystem::path& profile_folder) override;
  [[nodiscard]] std::expected<support::SecretString, LegacyError> read_legacy_client_token(
      const LegacyInstallation& installation) override;
  [[nodiscard]] bool terminal_config_names_client(const std::filesystem::path& profile_folder,
                                                  std::string_view client_id,
                                                  const std::optional<std::string>& other_client_id) override;
  [[nodiscard]] bool sync_lock_available(const std::filesystem::path& profile_folder) override;
  [[nodiscard]] std::expected<MigrationState, LegacyError> take_over_legacy_installation(
      const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
      const support::SecretString& client_token, const connection::SecretStore& store,
      std::string_view started_at) override;
  std::expected<void, LegacyError> record_ended_terminal_connection(const std::filesystem::path& profile_folder,
                                                                     const LegacyInstallation& installation,
                                                                     std::string_view at) override;
  std::expected<std::optional<MigrationState>, LegacyError> finalize_legacy_migration(
      const std::filesystem::path& profile_folder) override;
  [[nodiscard]] std::optional<std::string> resume_interrupted_takeover(const std::filesystem::path& profile_folder,
                                                                       const connection::SecretStore& store) override;
  void forget_replaced_client(std::string_view stored_client_id) override;
  [[nodiscard]] bool end_replaced_client(const std::filesystem::path& profile_folder,
                                         std::string_view stored_client_id, Disconnection disconnection,
                                         const RevokeClient& revoke) override;

 private:
  [[nodiscard]] std::optional<KeptClient> kept_client() const;

  std::function<void()> start_takeover_sync_;
  std::shared_ptr<LegacySchedulerOps> operations_;
  std::shared_ptr<const connection::SecretStore> earlier_client_store_;
  RevokeClient queue_client_;
};

}  // namespace halvenor::legacy
