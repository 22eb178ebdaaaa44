/*
 * Implements connection::LegacyProbe by forwarding each call to the legacy folder's free functions
 * and the runtime sync lock, passing them the one shared set of scheduler operations. The
 * constructor puts WindowsSchedulerOps in place when no operations are given. For each call that
 * needs them, kept_client bundles the optional earlier-client store and queue callback into a
 * KeptClient. Without that store, a takeover keeps no durable copy, resuming puts nothing back,
 * forgetting does nothing, and ending a replaced client reports success.
 */
#include "legacy/legacy_probe.hpp"

#include "legacy/legacy_cleanup.hpp"
#include "legacy/legacy_detection.hpp"
#include "legacy/legacy_takeover.hpp"
#include "legacy/migration_state.hpp"
#include "runtime/sync_lock.hpp"

namespace halvenor::legacy {

LegacyInstallationProbe::LegacyInstallationProbe(std::function<void()> start_takeover_sync,
                                                 std::shared_ptr<LegacySchedulerOps> operations,
                                                 std::shared_ptr<const connection::SecretStore> earlier_client_store,
                                                 RevokeClient queue_client)
    : start_takeover_sync_(std::move(start_takeover_sync)),
      operations_(operations ? std::move(operations) : std::make_shared<WindowsSchedulerOps>()),
      earlier_client_store_(std::move(earlier_client_store)),
      queue_client_(std::move(queue_client)) {}

bool LegacyInstallationProbe::legacy_takeover_needed(const std::filesystem::path& profile_folder) {
  return legacy::legacy_takeover_needed(profile_folder);
}

void LegacyInstallationProbe::start_takeover_sync() {
  // An empty callback makes this call do nothing.
  if (start_takeover_sync_) start_takeover_sync_();
}

bool LegacyInstallationProbe::remove_legacy_launcher(const std::filesystem::path& profile_folder) {
  return legacy::remove_legacy_launcher(profile_folder, *operations_);
}

std::expected<LegacyInstallation, LegacyError> LegacyInstallationProbe::detect_legacy_installation(
    const std::filesystem::path& profile_folder) {
  return legacy::detect_legacy_installation(profile_folder);
}

std::expected<support::SecretString, LegacyError> LegacyInstallationProbe::read_legacy_client_token(
    const LegacyInstallation& installation) {
  return legacy::read_legacy_client_token(installation, *operations_);
}

bool LegacyInstallationProbe::terminal_config_names_client(const std::filesystem::path& profile_folder,
                                                           std::string_view client_id,
                                                           const std::optional<std::string>& other_client_id) {
  return legacy::terminal_config_names_client(profile_folder, client_id, other_client_id);
}

bool LegacyInstallationProbe::sync_lock_available(const std::filesystem::path& profile_folder) {
  return runtime::sync_lock_available(profile_folder);
}

std::expected<MigrationState, LegacyError> LegacyInstallationProbe::take_over_legacy_installation(
    const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
    const support::SecretString& client_token, const connection::SecretStore& store, std::string_view started_at) {
  // The pointer refers to this local optional and stays valid only until the call returns.
  const auto kept = kept_client();
  return legacy::take_over_legacy_installation(profile_folder, installation, client_token.view(), store,
                                               kept ? &*kept : nullptr, *operations_, started_at);
}

std::optional<std::string> LegacyInstallationProbe::resume_interrupted_takeover(
    const std::filesystem::path& profile_folder, const connection::SecretStore& store) {
  const auto kept = kept_client();
  // With no earlier-client store there is no copy to resume from, so no client id is returned.
  if (!kept) return std::nullopt;
  return legacy::resume_interrupted_takeover(profile_folder, store, *kept, *operations_);
}

void LegacyInstallationProbe::forget_replaced_client(std::string_view stored_client_id) {
  // The settled result is discarded: a copy that could not be read or whose clients were not all
  // queued stays in the store.
  if (const auto kept = kept_client()) (void)forget_kept_client(*kept, stored_client_id);
}

bool LegacyInstallationProbe::end_replaced_client(const std::filesystem::path& profile_folder,
                                                  std::string_view stored_client_id, Disconnection disconnection,
                                                  const RevokeClient& revoke) {
  // Without a store nothing was kept, so there is no replaced client to end and the call reports
  // success.
  if (earlier_client_store_ == nullptr) return true;
  return legacy::end_replaced_client(profile_folder, *earlier_client_store_, stored_client_id, disconnection,
                                     *operations_, revoke);
}

std::optional<KeptClient> LegacyInstallationProbe::kept_client() const {
  if (earlier_client_store_ == nullptr) return std::nullopt;
  // The KeptClient refers to the store owned by earlier_client_store_, which this object keeps
  // alive, and carries its own copy of the queue callback.
  return KeptClient{.store = *earlier_client_store_, .queue = queue_client_};
}

std::expected<void, LegacyError> LegacyInstallationProbe::record_ended_terminal_connection(
    const std::filesystem::path& profile_folder, const LegacyInstallation& installation, std::string_view at) {
  return legacy::record_ended_terminal_connection(profile_folder, installation, *operations_, at);
}

std::expected<std::optional<MigrationState>, LegacyError> LegacyInstallationProbe::finalize_legacy_migration(
    const std::filesystem::path& profile_folder) {
  return legacy::finalize_legacy_migration(profile_folder, *operations_);
}

}  // namespace halvenor::legacy
