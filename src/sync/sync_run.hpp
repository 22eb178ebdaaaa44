#pragma once
// One sync run: take over a waiting terminal installation when that can be completed, else leave it in
// charge (and start its own launcher when the caller asked for a launch); otherwise make sure the
// runtime is installed and run the sync client once for the stored client.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "connection/authorization_state.hpp"
#include "connection/client_session_api.hpp"
#include "connection/legacy_records.hpp"
#include "connection/service_api.hpp"
#include "support/http_client.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

inline constexpr std::chrono::seconds kRunRequestTimeout{600};
inline constexpr std::chrono::seconds kRunConnectTimeout{30};

// The run client: `request_timeout` per request (600 s; a test build may shorten it), 30 s to connect.
// Built once at start-up and kept in the supervisor so that every command that prepares the runtime
// uses the same bounds.
[[nodiscard]] std::expected<support::HttpClient, support::HttpError> build_run_client(
    const std::optional<std::filesystem::path>& extra_ca_file,
    std::chrono::seconds request_timeout = kRunRequestTimeout);
// The takeover client: 600 s in all, no connect bound of its own.
[[nodiscard]] std::expected<support::HttpClient, support::HttpError> build_takeover_client(
    const std::optional<std::filesystem::path>& extra_ca_file);

// The host name up to its first ".", "" when it cannot be read or is not UTF-8.
[[nodiscard]] std::string short_host_name(const connection::ConnectionApp& app);

// The desired state of a terminal installation taken over, with its client's token.
[[nodiscard]] connection::DesiredRequest desired_request(const connection::LegacyInstallation& installation,
                                                         std::string client_token, std::string hostname);

// Whether the installation's service address is the API origin: trailing "/" cut, bytes compared.
[[nodiscard]] bool control_plane_matches(std::string_view control_plane_url, std::string_view api_origin);

using connection::send_disconnect;

// One run to its end; none or the code it failed with. Never throws for the failures it knows.
[[nodiscard]] std::optional<CompanionFailureCode> run_sync(const connection::ConnectionApp& app,
                                                           SyncSupervisor& supervisor,
                                                           const std::filesystem::path& home, bool launch_client);

}  // namespace halvenor::sync
