#pragma once

// The records that the takeover of a terminal-made installation hands across layers: what detection
// finds, the error of every legacy operation, and the migration record. They live here so that the
// legacy interface (legacy_probe.hpp) can name them; the code that makes them is in src/legacy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvenor::connection {

enum class LegacyErrorKind {
  NotFound,    // there is no legacy installation
  Invalid,     // a legacy file is present but unusable; `text` says which
  Credential,  // the credential file is missing, its token unusable, or the credential store failed
  Host,        // an operating-system command failed, or a condition told in words
  Io,          // a file operation failed; `text` describes the failure
};

struct LegacyError {
  LegacyErrorKind kind = LegacyErrorKind::NotFound;
  std::string text{};  // empty for NotFound and Credential

  static LegacyError not_found() { return {LegacyErrorKind::NotFound, {}}; }
  static LegacyError invalid(std::string text) { return {LegacyErrorKind::Invalid, std::move(text)}; }
  static LegacyError credential() { return {LegacyErrorKind::Credential, {}}; }
  static LegacyError host(std::string text) { return {LegacyErrorKind::Host, std::move(text)}; }
  static LegacyError io(std::string text) { return {LegacyErrorKind::Io, std::move(text)}; }

  friend bool operator==(const LegacyError&, const LegacyError&) = default;
};

// The scheduler entry that starts the legacy sync client.
struct LaunchdJob {
  std::string label;
  std::filesystem::path plist;
  friend bool operator==(const LaunchdJob&, const LaunchdJob&) = default;
};
struct ScheduledTask {
  std::string name;
  friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};
struct NoScheduler {
  friend bool operator==(const NoScheduler&, const NoScheduler&) = default;
};
using LegacyScheduler = std::variant<LaunchdJob, ScheduledTask, NoScheduler>;

struct LegacyInstallation {
  std::string client_id;
  std::string display_name;
  std::vector<std::string> providers;  // known provider ids in the order found, never empty
  std::string update_policy;           // "manual" or "automatic"
  std::string control_plane_url;
  std::filesystem::path credential_file;
  std::filesystem::path release_trust_file;
  LegacyScheduler scheduler{NoScheduler{}};
  friend bool operator==(const LegacyInstallation&, const LegacyInstallation&) = default;
};

enum class MigrationPhase { adopted, disabled, finalized, rolled_back };

struct MigrationState {
  std::uint32_t version = 1;
  MigrationPhase phase = MigrationPhase::adopted;
  std::string legacy_client_id{};
  LegacyScheduler scheduler{NoScheduler{}};
  std::optional<std::string> replaced_client_id{};
  std::string started_at{};
  std::optional<std::string> error{};
  friend bool operator==(const MigrationState&, const MigrationState&) = default;
};

}  // namespace halvenor::connection
