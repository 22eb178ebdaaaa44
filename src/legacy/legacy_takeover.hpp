#pragma once

// Adopts a legacy installation's client as this computer's connected client and switches the legacy
// scheduled task off, recording each step in the migration record. The earlier stored client is put
// back whenever the takeover does not end with the task switched off.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/secret_store.hpp"
#include "legacy/legacy_error.hpp"
#include "legacy/scheduler_ops.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace halvenor::legacy {

// The stored client text: compact JSON with the keys of every object in byte order, built in zeroing
// memory because it carries the token.
[[nodiscard]] support::SecretString stored_client_text(const LegacyInstallation& installation,
                                                       std::string_view client_token,
                                                       const support::Json& release_trust);

// `client.id` of a stored client text; nullopt when it is not JSON or has no such string.
[[nodiscard]] std::optional<std::string> parse_stored_client_id(std::string_view text);

// `started_at`: UTC "%Y-%m-%dT%H:%M:%SZ". The result is the record as last written; the takeover is
// complete only in phase `disabled`.
[[nodiscard]] std::expected<MigrationState, LegacyError> take_over_legacy_installation(
    const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
    std::string_view client_token, const connection::SecretStore& store, LegacySchedulerOps& operations,
    std::string_view started_at);

}  // namespace halvenor::legacy
