#pragma once

// The one interface to an installation made from a terminal. Connecting asks whether one waits to be
// taken over (a browser connection would then create a second identity for the computer); the sync run
// removes an orphaned launcher, detects, takes over, finalises and records an ended terminal
// connection through it. The real implementation is legacy::LegacyTakeover; the operating-system
// commands it needs stay behind it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connection/legacy_records.hpp"
#include "connection/secret_store.hpp"
#include "support/secret.hpp"

namespace halvenor::connection {

class LegacyProbe {
 public:
  virtual ~LegacyProbe() = default;

  // Whether an installation made from a terminal in `profile_folder` waits to be taken over. Never
  // fails: an unusable installation or an unreadable record counts as none.
  [[nodiscard]] virtual bool legacy_takeover_needed(const std::filesystem::path& profile_folder) = 0;
  // Starts the sync run that takes it over, without launching the sync client; returns at once.
  virtual void start_takeover_sync() = 0;

  // Deletes the scheduled task and launcher files of an installation whose credential and terminal
  // configuration are gone. False only when deleting the task failed.
  virtual bool remove_legacy_launcher(const std::filesystem::path& profile_folder) = 0;
  [[nodiscard]] virtual std::expected<LegacyInstallation, LegacyError> detect_legacy_installation(
      const std::filesystem::path& profile_folder) = 0;
  // The legacy client's token from the installation's credential file.
  [[nodiscard]] virtual std::expected<support::SecretString, LegacyError> read_legacy_client_token(
      const LegacyInstallation& installation) = 0;
  // True when the terminal configuration names `client_id` and another client (`other_client_id`)
  // is stored instead: the terminal connection has ended.
  [[nodiscard]] virtual bool terminal_config_names_client(const std::filesystem::path& profile_folder,
                                                          std::string_view client_id,
                                                          const std::optional<std::string>& other_client_id) = 0;
  // True when no sync client holds sync.lock; any doubt counts as held.
  [[nodiscard]] virtual bool sync_lock_available(const std::filesystem::path& profile_folder) = 0;
  // Adopts the legacy client into `store` and switches the legacy scheduler entry off. Complete only
  // when the returned record's phase is `disabled`. `started_at`: UTC "%Y-%m-%dT%H:%M:%SZ".
  [[nodiscard]] virtual std::expected<MigrationState, LegacyError> take_over_legacy_installation(
      const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
      const support::SecretString& client_token, const SecretStore& store, std::string_view started_at) = 0;
  // Removes the ended terminal installation and leaves the notice of its end, written at `at`.
  virtual std::expected<void, LegacyError> record_ended_terminal_connection(
      const std::filesystem::path& profile_folder, const LegacyInstallation& installation, std::string_view at) = 0;
  // After a good run: deletes the legacy task and files once the legacy client synced under us.
  // nullopt when there is nothing to do; else the record, now `finalized`.
  virtual std::expected<std::optional<MigrationState>, LegacyError> finalize_legacy_migration(
      const std::filesystem::path& profile_folder) = 0;
  // Rolls back a takeover that the end of the process cut short: the client it replaced goes back into
  // `store` (the "managed-client" entry) and the legacy task is switched on again. The id of the client
  // put back; nullopt when nothing was (no takeover was cut short, or this probe keeps no copy).
  [[nodiscard]] virtual std::optional<std::string> resume_interrupted_takeover(
      const std::filesystem::path& /*profile_folder*/, const SecretStore& /*store*/) {
    return std::nullopt;
  }
  // How far a disconnection that ends the client a takeover kept has come.
  enum class Disconnection {
    // The service has not yet recorded the stored client, nor has the outbox taken it: the disconnection
    // may still fail and leave the computer connected. Its `revoke` only queues, never asks the service,
    // so a copy that cannot go leaves the takeover as it is.
    tentative,
    // The stored client is recorded or queued: the disconnection goes on whatever becomes of the copy.
    decided,
  };
  // Takes a client out of service: the disconnect outbox. False when it could not be queued.
  using RevokeClient = std::function<bool(std::string_view client_id, const support::SecretString& client_token)>;
  // A new connection, `stored_client_id`, is stored: the client a takeover replaced is no longer one to go
  // back to, so the copy kept of it goes, its client queued in the outbox first. A failure is left to the
  // takeover's own resumption, which never puts a copy into an emptied store or over another client, and
  // queues it instead.
  virtual void forget_replaced_client(std::string_view /*stored_client_id*/) {}
  // A disconnection of `stored_client_id`, before it changes anything: a copy kept of another client by a
  // takeover cut short leaves the keyring with it, so that client goes to `revoke` first, whatever the
  // takeover's record says. Where the record shows that takeover under way (its rollback could not be
  // done), its task is switched on again and the record rolled back; a record that is there but gives no
  // record leaves that step out, and the log says so. A copy of the stored client goes without more. False
  // when the copy stays: it could not be read or its client not queued. A `tentative` disconnection then
  // changes nothing (the record is as it was found, the task untouched); a `decided` one has ended the
  // takeover all the same.
  [[nodiscard]] virtual bool end_replaced_client(const std::filesystem::path& /*profile_folder*/,
                                                 std::string_view stored_client_id, Disconnection /*disconnection*/,
                                                 const RevokeClient& /*revoke*/) {
    forget_replaced_client(stored_client_id);
    return true;
  }

 protected:
  LegacyProbe() = default;
  LegacyProbe(const LegacyProbe&) = default;
  LegacyProbe& operator=(const LegacyProbe&) = default;
};

// Where no takeover is wanted (tests of connecting): there is never a legacy installation.
class NoLegacyInstallation : public LegacyProbe {
 public:
  [[nodiscard]] bool legacy_takeover_needed(const std::filesystem::path&) override { return false; }
  void start_takeover_sync() override {}
  bool remove_legacy_launcher(const std::filesystem::path&) override { return true; }
  [[nodiscard]] std::expected<LegacyInstallation, LegacyError> detect_legacy_installation(
      const std::filesystem::path&) override {
    return std::unexpected(LegacyError::not_found());
  }
  [[nodiscard]] std::expected<support::SecretString, LegacyError> read_legacy_client_token(
      const LegacyInstallation&) override {
    return std::unexpected(LegacyError::not_found());
  }
  [[nodiscard]] bool terminal_config_names_client(const std::filesystem::path&, std::string_view,
                                                  const std::optional<std::string>&) override {
    return false;
  }
  // Without legacy code nothing is known of a running sync client; in doubt it runs.
  [[nodiscard]] bool sync_lock_available(const std::filesystem::path&) override { return false; }
  [[nodiscard]] std::expected<MigrationState, LegacyError> take_over_legacy_installation(
      const std::filesystem::path&, const LegacyInstallation&, const support::SecretString&, const SecretStore&,
      std::string_view) override {
    return std::unexpected(LegacyError::not_found());
  }
  std::expected<void, LegacyError> record_ended_terminal_connection(const std::filesystem::path&,
                                                                     const LegacyInstallation&,
                                                                     std::string_view) override {
    return std::unexpected(LegacyError::not_found());
  }
  std::expected<std::optional<MigrationState>, LegacyError> finalize_legacy_migration(
      const std::filesystem::path&) override {
    return std::nullopt;
  }
};

}  // namespace halvenor::connection
