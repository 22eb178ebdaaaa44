#pragma once

// The error of every legacy operation and the paths of the legacy files, shared by detection,
// the migration record, the scheduler operations, the takeover and the clean-ups.

#include <array>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "connection/legacy_records.hpp"

namespace halvenor::legacy {

using connection::LaunchdJob;
using connection::LegacyError;
using connection::LegacyErrorKind;
using connection::LegacyInstallation;
using connection::LegacyScheduler;
using connection::MigrationPhase;
using connection::MigrationState;
using connection::NoScheduler;
using connection::ScheduledTask;

// The form stored in the migration record's `error`: `NotFound`, `Credential`, or `Host("…")` with
// backslashes, quotes and control characters escaped.
[[nodiscard]] std::string debug_form(const LegacyError& error);

// A short description of a file or process failure, for Io and Host texts.
[[nodiscard]] std::string error_kind_text(std::error_code error);

// The legacy installation's own files in the client folder, in the order they are deleted once the
// installation is taken over or its connection ended.
inline constexpr std::array<std::string_view, 9> kLegacyFiles = {
    "credential",    "credential.dpapi",           "sync-client.sh", "sync-client.ps1",       "sync-client.vbs",
    "scheduled-task.json", "sync-client.arguments.json", "terminal.json",  "terminal.json.partial"};

// Deletes each file of `names` in `folder`, passing over every failure.
void delete_files(const std::filesystem::path& folder, std::span<const std::string_view> names);

}  // namespace halvenor::legacy
