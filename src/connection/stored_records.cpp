/*
 * Parses, checks and writes two stored secret texts: the connected client's redemption record and
 * the revocation outbox. Reading goes text, parse_json, RecordReader field checks, then validity
 * checks. The strict readers answer Invalid for anything rejected, while stored_client_credentials
 * reads leniently to recover any credential a text may hold. Outbox changes are read-modify-write
 * passes over read_pending_revocations and write_pending_revocations. Every write goes through
 * write_confirmed, which reads the store back to decide whether a write that failed landed anyway.
 */
#include "connection/stored_records.hpp"

#include <algorithm>
#include <utility>

#include "connection/provider_ids.hpp"
#include "connection/utf8.hpp"

namespace halvenor::connection {

namespace {

// The limit is in bytes, not characters: a 64-byte id passes, 65 bytes or an empty id fail.
bool valid_client_id(std::string_view id) noexcept { return !id.empty() && id.size() <= kMaxClientIdBytes; }

bool valid_revocation(const PendingRevocation& revocation) noexcept {
  // read_revocation and write_pending_revocations share this rule, so any outbox written can be
  // read back.
  return valid_client_id(revocation.client_id) && !revocation.client_token.empty();
}

std::optional<StoredClient> read_client(const support::Json& value) {
  support::RecordReader reader(value);
  // Only "id" is required and other members are ignored, so this minimal view accepts records the
  // full view rejects.
  StoredClient client{.id = reader.field<std::string>("id")};
  if (!reader.ok()) return std::nullopt;
  return client;
}

std::optional<StoredManagedClient> read_managed_client(const support::Json& value) {
  support::RecordReader reader(value);
  StoredManagedClient client{.id = reader.field<std::string>("id"),
                             .client_token = reader.field<std::string>("clientToken"),
                             .display_name = reader.field<std::string>("displayName"),
                             .providers = reader.field<std::vector<std::string>>("providers"),
                             .update_policy = reader.field<std::string>("updatePolicy")};
  if (!reader.ok()) return std::nullopt;
  return client;
}

// Outbox entries name exactly their two keys: anything else is not an entry this program wrote.
std::optional<PendingRevocation> read_revocation(const support::Json& value) {
  // The size check also rejects non-objects; with the two field reads, an object holding a third
  // member fails.
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  support::RecordReader reader(value);
  PendingRevocation revocation{.client_id = reader.field<std::string>("clientId"),
                               .client_token = reader.field<std::string>("clientToken")};
  if (!reader.ok() || !valid_revocation(revocation)) return std::nullopt;
  return revocation;
}

}  // namespace

ClientCredentials client_credentials(const StoredRedemption& stored) {
  return {.client_id = stored.client.id, .client_token = stored.client.client_token};
}

std::optional<StoredEnrollment> parse_stored_enrollment(std::string_view text) {
  const auto parsed = support::parse_json(text);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  StoredEnrollment enrollment{.client = reader.field("client", read_client)};
  // Only the id is checked here; the token and other fields are not looked at.
  if (!reader.ok() || !valid_client_id(enrollment.client.id)) return std::nullopt;
  return enrollment;
}

std::optional<StoredRedemption> parse_stored_redemption(std::string_view text) {
  const auto parsed = support::parse_json(text);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  StoredRedemption stored{.client = reader.field("client", read_managed_client),
                          .release_trust = reader.field<support::Json>("releaseTrust")};
  if (!reader.ok()) return std::nullopt;
  StoredManagedClient& client = stored.client;
  // Unknown ids are dropped before the non-empty test, so a list holding only unknown ids makes
  // the record invalid.
  client.providers = retain_known_providers(client.providers);
  // The display name is trimmed only for this test; the stored value stays untrimmed.
  const bool valid = valid_client_id(client.id) && !client.client_token.empty() &&
                     !utf8::trim_white_space(client.display_name).empty() && !client.providers.empty() &&
                     (client.update_policy == "manual" || client.update_policy == "automatic");
  if (!valid) return std::nullopt;
  return stored;
}

namespace {

// The three-byte UTF-8 form of U+FFFD.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `text` with each byte that does not decode as UTF-8 standing for U+FFFD; nullopt when every byte decodes.
std::optional<support::SecretString> with_undecodable_bytes_replaced(std::string_view text) {
  // When the whole text decodes, it returns nullopt at once and the caller parses the original
  // text.
  if (utf8::utf16_length(text)) return std::nullopt;
  support::SecretString decodable;
  while (!text.empty()) {
    const auto decoded = utf8::decode_first(text);
    // A byte that does not decode is consumed alone and gets its own replacement, so one Latin-1
    // "é" byte followed by ASCII becomes one U+FFFD.
    const std::size_t taken = decoded ? decoded->length : 1;
    if (decoded) {
      decodable.append(text.substr(0, taken));
    } else {
      decodable.append(kReplacementCharacter);
    }
    text.remove_prefix(taken);
  }
  return decodable;
}

}  // namespace

std::optional<PendingRevocation> stored_client_credentials(std::string_view text) {
  // A record rewritten in another encoding (a name with an accent in Latin-1) is no text, yet its id and
  // token are plain ASCII and still a live credential: it is read with its stray bytes replaced, and
  // a field that held one names nothing.
  const auto decodable = with_undecodable_bytes_replaced(text);
  const std::string_view readable = decodable ? decodable->view() : text;
  // Repeated keys resolve to the last one.
  const auto parsed = support::parse_json(readable, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto client = parsed->find("client");
  if (client == parsed->end() || !client->is_object()) return std::nullopt;
  const auto id = client->find("id");
  const auto token = client->find("clientToken");
  if (id == client->end() || !id->is_string() || token == client->end() || !token->is_string()) return std::nullopt;
  PendingRevocation named{.client_id = id->get<std::string>(), .client_token = token->get<std::string>()};
  if (named.client_id.empty() || named.client_token.empty()) return std::nullopt;
  // Only when bytes were replaced: a replacement inside the id or token stands for an unknown
  // byte, so that value cannot be trusted to name the credential.
  if (decodable && (named.client_id.find(kReplacementCharacter) != std::string::npos ||
                    named.client_token.find(kReplacementCharacter) != std::string::npos)) {
    return std::nullopt;
  }
  return named;
}

SecretStoreResult<std::vector<PendingRevocation>> stored_entry_clients(const SecretStore& store,
                                                                       std::string_view except) {
  // Each item is parsed on its own rather than as the single text read() would return.
  auto items = store.read_items();
  if (!items) return std::unexpected(items.error());
  std::vector<PendingRevocation> clients;
  for (const auto& item : *items) {
    auto client = stored_client_credentials(item.view());
    // Repeats are compared on id and token together, so one id stored with two tokens yields two
    // entries.
    if (client && client->client_id != except && std::ranges::find(clients, *client) == clients.end()) {
      clients.push_back(std::move(*client));
    }
  }
  return clients;
}

bool is_storable_redemption(std::string_view text) {
  const auto stored = parse_stored_redemption(text);
  if (!stored) return false;
  // The token is checked code point by code point: "abc def" fails on the space, a tab fails as a
  // control character, and malformed UTF-8 fails outright.
  std::string_view token = stored->client.client_token;
  while (!token.empty()) {
    const auto decoded = utf8::decode_first(token);
    if (!decoded || utf8::is_white_space(decoded->code_point) || decoded->code_point < 0x20 ||
        decoded->code_point == 0x7f) {
      return false;
    }
    token.remove_prefix(decoded->length);
  }
  return true;
}

std::optional<std::vector<PendingRevocation>> parse_pending_revocations(std::string_view text) {
  const auto parsed = support::parse_json(text);
  if (!parsed) return std::nullopt;
  return support::json_array_of(*parsed, read_revocation);
}

support::SecretString pending_revocations_text(const std::vector<PendingRevocation>& revocations) {
  support::SecretString text;
  text.push_back('[');
  for (const PendingRevocation& revocation : revocations) {
    // A comma goes before every entry but the first, found by address. Two entries give [{…},{…}]
    // and none gives "[]", which write_pending_revocations never stores.
    if (&revocation != &revocations.front()) text.push_back(',');
    text.append("{\"clientId\":");
    append_json_string(text, revocation.client_id);
    text.append(",\"clientToken\":");
    append_json_string(text, revocation.client_token);
    text.push_back('}');
  }
  text.push_back(']');
  return text;
}

SecretStoreResult<std::optional<std::string>> read_stored_client_id(const SecretStore& store) {
  auto text = store.read();
  if (!text) return std::unexpected(text.error());
  // Nothing stored is a success holding nullopt, not an error.
  if (!*text) return std::optional<std::string>();
  auto enrollment = parse_stored_enrollment((*text)->view());
  // A stored text that fails even the minimal view is an error, not absence.
  if (!enrollment) return std::unexpected(SecretStoreError::Invalid);
  return std::optional(std::move(enrollment->client.id));
}

SecretStoreResult<std::optional<StoredRedemption>> read_stored_client(const SecretStore& store) {
  auto text = store.read();
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<StoredRedemption>();
  auto stored = parse_stored_redemption((*text)->view());
  if (!stored) return std::unexpected(SecretStoreError::Invalid);
  return std::optional(std::move(*stored));
}

WriteLanded write_landed(const SecretStore& store, std::string_view text) {
  const auto read = store.read();
  // Items that differ may be the write's beside a leftover it could not remove, or no write at all.
  if (!read) return WriteLanded::unknown;
  // yes only when the single text read back equals `text` byte for byte; nothing stored, or
  // another text, gives no.
  return *read && (*read)->view() == text ? WriteLanded::yes : WriteLanded::no;
}

SecretStoreResult<void> write_confirmed(const SecretStore& store, std::string_view text) {
  auto written = store.write(text);
  // Only a failed write is read back. If the read-back is no or unknown, the original error is
  // returned.
  if (!written && write_landed(store, text) == WriteLanded::yes) return {};
  return written;
}

SecretStoreResult<void> write_stored_client(const SecretStore& store, support::SecretString text) {
  return write_confirmed(store, text.view());
}

SecretStoreResult<void> delete_stored_client(const SecretStore& store) { return store.remove(); }

SecretStoreResult<std::vector<PendingRevocation>> read_pending_revocations(const SecretStore& store) {
  auto text = store.read();
  if (!text) return std::unexpected(text.error());
  // Absence reads as an empty list, so the add functions start from nothing.
  if (!*text) return std::vector<PendingRevocation>();
  auto revocations = parse_pending_revocations((*text)->view());
  if (!revocations) return std::unexpected(SecretStoreError::Invalid);
  return std::move(*revocations);
}

SecretStoreResult<void> add_pending_revocation(const SecretStore& store, std::string_view client_id,
                                               std::string_view client_token) {
  const PendingRevocation added{.client_id = std::string(client_id), .client_token = std::string(client_token)};
  // The single entry is wrapped as a one-element span to share the batch path.
  return add_pending_revocations(store, std::span(&added, 1));
}

SecretStoreResult<void> add_pending_revocations(const SecretStore& store, std::span<const PendingRevocation> added) {
  auto revocations = read_pending_revocations(store);
  if (!revocations) return std::unexpected(revocations.error());
  for (const auto& entry : added) {
    // Erase then append moves a re-added client to the end: adding A to [A,B] gives [B,A]. A
    // repeat within `added` keeps its last token.
    std::erase_if(*revocations, [&](const PendingRevocation& queued) { return queued.client_id == entry.client_id; });
    revocations->push_back(entry);
  }
  return write_pending_revocations(store, *revocations);
}

SecretStoreResult<void> remove_pending_revocation(const SecretStore& store, std::string_view client_id) {
  auto revocations = read_pending_revocations(store);
  if (!revocations) return std::unexpected(revocations.error());
  // erase_if returns the number removed; zero means no write at all.
  if (std::erase_if(*revocations, [&](const PendingRevocation& entry) { return entry.client_id == client_id; }) == 0) {
    return {};
  }
  return write_pending_revocations(store, *revocations);
}

SecretStoreResult<void> write_pending_revocations(const SecretStore& store,
                                                  const std::vector<PendingRevocation>& revocations) {
  // An empty list removes the entry rather than writing an empty array.
  if (revocations.empty()) return store.remove();
  // An entry the reader would refuse would make the whole outbox unreadable, losing every other entry.
  if (!std::ranges::all_of(revocations, valid_revocation)) return std::unexpected(SecretStoreError::Invalid);
  const support::SecretString text = pending_revocations_text(revocations);
  return write_confirmed(store, text.view());
}

}  // namespace halvenor::connection
