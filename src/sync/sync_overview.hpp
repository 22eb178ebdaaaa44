#pragma once
// The sync overview: how synchronisation stands, rebuilt from the status files at every request and
// never cached, then overlaid with the supervisor's own state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/legacy_probe.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace halvenor::sync {

enum class SyncState : std::uint8_t { never, running, succeeded, failed, interrupted };

[[nodiscard]] std::string_view sync_state_name(SyncState state) noexcept;

// Times read from status files stay the text the file holds.
struct SyncOverview {
  bool installed = false;
  bool scheduled = false;
  SyncState state = SyncState::never;
  std::optional<std::string> started_at{};
  std::optional<std::string> completed_at{};
  std::optional<std::string> stage{};
  std::optional<std::string> reason{};
  std::string owner = "none";  // "companion", "legacy" or "none"
  std::optional<std::string> runtime_id{};
  std::optional<std::string> last_success_at{};
  std::optional<std::string> next_run_at{};

  friend bool operator==(const SyncOverview&, const SyncOverview&) = default;
};

// The eleven keys in their order, nulls written.
void to_json(support::OrderedJson& json, const SyncOverview& overview);

// Builds the overview from the files below the data folder of `home`. `connected_client_id` selects
// whose records count; without it the scheduled task record's client does, else any valid client.
// Never fails: a file that cannot be used counts as absent.
[[nodiscard]] SyncOverview build_sync_overview(const std::filesystem::path& home, support::UtcInstant now,
                                               const std::optional<std::string>& connected_client_id,
                                               connection::LegacyProbe& legacy);

// now - started in whole seconds, truncated toward zero. Exact over the years 0001 to 9999.
[[nodiscard]] std::int64_t whole_seconds_between(support::UtcInstant started, support::UtcInstant now) noexcept;

}  // namespace halvenor::sync
