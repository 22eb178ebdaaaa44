/*
 * Implements the two account commands, each reading the stored client on the blocking pool and
 * then posting its credentials to the service. The stored read comes back in three layers: whether
 * the pool job completed, whether the store answered, and whether a client is stored. The two
 * commands map these layers onto failures differently. The identity reply is read leniently as
 * free JSON, and the first-use reply is read strictly, then cleaned up before it is returned.
 */
#include "connection/connected_account.hpp"

#include <algorithm>
#include <utility>

#include "connection/stored_records.hpp"

namespace halvenor::connection {

namespace {

constexpr std::size_t kMaxProviderFormLength = 40;

AccountServices services_of(const RuntimeState& runtime) {
  // The pool is always the program's blocking pool, whatever the runtime holds.
  return {.client_store = runtime.client_store,
          .http_client = runtime.http_client,
          .api_origin = runtime.api_origin,
          .console_origin = runtime.console_origin,
          .pool = support::blocking_pool()};
}

// The stored client read on the blocking pool; nullopt when the job did not complete.
std::optional<SecretStoreResult<std::optional<StoredRedemption>>> read_on_pool(const AccountServices& services) {
  return services.pool.run_blocking([store = services.client_store] { return read_stored_client(*store); }).get();
}

// The member `key` of `object` when it is a JSON string.
std::optional<std::string> string_member(const support::Json* object, std::string_view key) {
  // A null object, a missing key and a value that is not a string all give nullopt.
  if (object == nullptr) return std::nullopt;
  const auto found = object->find(key);
  if (found == object->end()) return std::nullopt;
  return support::json_as<std::string>(*found);
}

}  // namespace

void to_json(support::OrderedJson& json, const ConnectedAccount& account) {
  json = support::OrderedJson::object();
  json["organizationName"] = account.organization_name;
  // An absent owner is written as JSON null rather than left out, so the key is always present.
  json["ownerName"] = account.owner_name ? support::OrderedJson(*account.owner_name) : nullptr;
  json["computerName"] = account.computer_name;
}

std::optional<ConnectedAccount> account_from_identity(std::string_view body, std::string_view stored_display_name) {
  // With duplicate keys the last value wins.
  const auto reply = support::parse_json(body, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!reply) return std::nullopt;
  const support::Json* client = nullptr;
  if (reply->is_object()) {
    const auto found = reply->find("client");
    // A reply that is not an object, or whose `client` is not an object, leaves `client` null.
    // Every member then reads as absent, so `[]` gives {"", nullopt, stored_display_name}.
    if (found != reply->end() && found->is_object()) client = &*found;
  }
  auto organization = string_member(client, "organizationName");
  if (!organization) organization = string_member(client, "organizationId");
  auto computer = string_member(client, "displayName");
  return ConnectedAccount{.organization_name = organization.value_or(""),
                          .owner_name = string_member(client, "ownerName"),
                          .computer_name = computer ? std::move(*computer) : std::string(stored_display_name)};
}

bool is_accepted_provider_form(std::string_view id) noexcept {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Size is checked before the characters. "github-2" and "a-" pass, "2fa" fails on its first
  // character, and 41 letters fail on length.
  return !id.empty() && id.size() <= kMaxProviderFormLength && lower(id.front()) &&
         std::ranges::all_of(id, [&](char c) { return lower(c) || digit(c) || c == '-'; });
}

std::optional<FirstUse> parse_first_use(std::string_view body) {
  auto first_use = read_first_use_answer(body);
  if (!first_use) return std::nullopt;
  if (first_use->last_used_provider && !is_accepted_provider_form(*first_use->last_used_provider)) {
    // A badly formed provider is dropped, and the rest of the reply is kept.
    first_use->last_used_provider.reset();
  }
  const FirstUseSteps& steps = first_use->steps;
  // Overwrites any `complete` the reply sent: each step must equal true, so a missing step counts
  // as not done.
  first_use->complete = steps.computer == true && steps.apps == true && steps.task == true && steps.memory == true;
  return first_use;
}

std::expected<ConnectedAccount, app::CommandFailure> get_connected_account(const AccountServices& services) {
  auto stored = read_on_pool(services);
  // The job did not complete, which is told apart from a store that refused, failed or holds
  // nothing; all three of those give authorization_unavailable.
  if (!stored) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (!*stored || !**stored) return std::unexpected(app::CommandFailure::authorization_unavailable());
  const StoredRedemption& client = ***stored;

  const auto body = post_api(services.http_client, service_url(services.api_origin, kIdentityPath),
                             support::OrderedJson(client_credentials(client)));
  if (!body) return std::unexpected(app::CommandFailure::authorization_unavailable());
  auto account = account_from_identity(*body, client.client.display_name);
  // Reached only when the body is not JSON; a JSON body with no usable client still yields an
  // account.
  if (!account) return std::unexpected(app::CommandFailure::authorization_unavailable());
  return std::move(*account);
}

std::expected<std::optional<FirstUse>, app::CommandFailure> get_first_use(const AccountServices& services) {
  auto stored = read_on_pool(services);
  if (!stored) return std::unexpected(app::CommandFailure::local_state_unavailable());
  // Only a store error fails here. Nothing stored is a success with no first use, and no request
  // is sent.
  if (!*stored) return std::unexpected(app::CommandFailure::authorization_unavailable());
  if (!**stored) return std::optional<FirstUse>();

  const auto body = post_api(services.http_client, service_url(services.console_origin, kFirstUsePath),
                             support::OrderedJson(client_credentials(***stored)));
  // A failed request is not an error to the caller, and neither is an unreadable reply, since
  // `parse_first_use`'s nullopt also passes through as a success.
  if (!body) return std::optional<FirstUse>();
  return parse_first_use(*body);
}

std::expected<ConnectedAccount, app::CommandFailure> get_connected_account(const RuntimeState& runtime) {
  return get_connected_account(services_of(runtime));
}

std::expected<std::optional<FirstUse>, app::CommandFailure> get_first_use(const RuntimeState& runtime) {
  return get_first_use(services_of(runtime));
}

}  // namespace halvenor::connection
