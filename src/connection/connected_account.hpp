#pragma once

// The commands `get_connected_account` and `get_first_use`: who the computer is connected to, and how far
// the user has come in getting started. Both read the stored client, send its credentials to the service
// and change nothing of the program's state; no lock or permit of the managed state is taken.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "failure/command_failure.hpp"
#include "connection/runtime_state.hpp"
#include "connection/secret_store.hpp"
#include "connection/service_api.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/task_pool.hpp"

namespace halvenor::connection {

struct ConnectedAccount {
  std::string organization_name;  // the name, else the id, else ""
  std::optional<std::string> owner_name;
  std::string computer_name;  // the service's name for the computer, else the stored display name

  friend bool operator==(const ConnectedAccount&, const ConnectedAccount&) = default;
};

// {"organizationName":…,"ownerName":…,"computerName":…}.
void to_json(support::OrderedJson& json, const ConnectedAccount& account);

// The parts of the managed state the two commands use.
struct AccountServices {
  std::shared_ptr<const SecretStore> client_store;
  const support::HttpClient& http_client;
  std::string_view api_origin;  // the identity request
  std::string_view console_origin;  // the first-use request
  support::BlockingPool& pool;  // the stored client is read there
};

// The account from an identity reply read as free JSON: only `client`.`organizationName`,
// `organizationId`, `ownerName` and `displayName` are looked at, each only when it is a string.
// nullopt only when the body is not JSON.
[[nodiscard]] std::optional<ConnectedAccount> account_from_identity(std::string_view body,
                                                                     std::string_view stored_display_name);

// A provider id in the accepted form: 1 to 40 characters of a-z, 0-9 and "-", starting with a letter.
// Not checked against the known providers.
[[nodiscard]] bool is_accepted_provider_form(std::string_view id) noexcept;

// The first use from a success body: the reply's steps as they came, `lastUsedProvider` kept only in the
// accepted form, `complete` recomputed from the steps (an unknown step is not done). nullopt when the
// reply is not readable.
[[nodiscard]] std::optional<FirstUse> parse_first_use(std::string_view body);

// Fails with local_state_unavailable when the store read does not complete, and with
// authorization_unavailable when nothing usable is stored or the service gives no readable answer.
[[nodiscard]] std::expected<ConnectedAccount, app::CommandFailure> get_connected_account(
    const AccountServices& services);

// nullopt (no request sent) when nothing is stored, and whenever the service gives no usable answer.
// Fails with local_state_unavailable when the store read does not complete, and with
// authorization_unavailable when the store refuses, fails or holds an invalid text.
[[nodiscard]] std::expected<std::optional<FirstUse>, app::CommandFailure> get_first_use(
    const AccountServices& services);

// The two commands over the application's managed state (reads on the program's blocking pool).
[[nodiscard]] std::expected<ConnectedAccount, app::CommandFailure> get_connected_account(const RuntimeState& runtime);
[[nodiscard]] std::expected<std::optional<FirstUse>, app::CommandFailure> get_first_use(const RuntimeState& runtime);

}  // namespace halvenor::connection
