#include "platform/linux/credential_entry.hpp"

#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::platform::linux_impl {

namespace {

using connection::SecretStoreError;
using connection::SecretStoreResult;

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ObjectListFree {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};

// Receives a GError* from a GLib call and frees it afterwards.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

  GError** out() noexcept { return &raw_; }
  [[nodiscard]] explicit operator bool() const noexcept { return raw_ != nullptr; }

 private:
  GError* raw_ = nullptr;
};

using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, ObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemList = std::unique_ptr<GList, ObjectListFree>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;

const SecretSchema* schema() noexcept {
  static const SecretSchema schema = [] {
    SecretSchema built{};
    built.name = "com.halvenor.zentrik";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &schema;
}

// The service proxy; null (with the error set) when no Secret Service can be reached.
Service connect(ErrorSlot& error) {
  return Service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
}

Attributes attributes_of(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), g_strdup(account.c_str()));
  return Attributes(table);
}

// Every item of this entry, locked ones included (their secrets are not loaded).
ItemList find_items(SecretService* service, GHashTable* attributes, SecretSearchFlags extra, ErrorSlot& error) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra);
  return ItemList(secret_service_search_sync(service, schema(), attributes, flags, nullptr, error.out()));
}

// The collection new items go to; null when there is none yet (or the lookup failed: see `error`).
Collection default_collection(SecretService* service, ErrorSlot& error) {
  return Collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                     nullptr, error.out()));
}

std::string_view bytes_of(const Value& value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return {bytes, length};
}

// Every item's secret, wherever it is (the default collection, a session collection, duplicates in one).
// AccessDenied for a lock: an item locked, or nothing found in a locked default collection, since a lookup
// in a locked collection finds nothing, and that must not read as "nothing stored".
SecretStoreResult<std::vector<Value>> load_items(const std::string& service_name, const std::string& account) {
  ErrorSlot error;
  const Service service = connect(error);
  if (!service) return std::unexpected(SecretStoreError::AccessDenied);
  const Attributes attributes = attributes_of(service_name, account);
  const ItemList items = find_items(service.get(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS, error);
  if (error) return std::unexpected(SecretStoreError::AccessDenied);

  std::vector<Value> values;
  if (items == nullptr) {
    const Collection collection = default_collection(service.get(), error);
    if (error || (collection && secret_collection_get_locked(collection.get()))) {
      return std::unexpected(SecretStoreError::AccessDenied);
    }
    return values;
  }
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      return std::unexpected(SecretStoreError::AccessDenied);
    }
  }
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    Value value(secret_item_get_secret(static_cast<SecretItem*>(node->data)));
    if (!value) return std::unexpected(SecretStoreError::AccessDenied);
    values.push_back(std::move(value));
  }
  return values;
}

// Deletes every item of the entry but those holding exactly `kept` (all of them when nullopt). False when
// one stays that should have gone: gnome-keyring refuses to delete a locked item, and a locked item's bytes
// cannot be compared with `kept`. (secret_service_clear_sync skips locked items and answers success.)
bool delete_items(SecretService* service, GHashTable* attributes, std::optional<std::string_view> kept) {
  ErrorSlot error;
  const ItemList items =
      find_items(service, attributes, kept ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE, error);
  if (error) return false;
  bool all_gone = true;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (kept) {
      const Value value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
      if (!value) {
        all_gone = false;
        continue;
      }
      if (bytes_of(value) == *kept) continue;
    }
    ErrorSlot deletion;
    if (!secret_item_delete_sync(item, nullptr, deletion.out())) all_gone = false;
  }
  return all_gone;
}

// Changes of one entry, one at a time in this process: a write's clean-up would otherwise take the item
// that another write of the same entry had just stored for a leftover, leaving the entry empty.
std::mutex& changes_of(const std::string& service, const std::string& account) {
  static std::mutex guard;
  static std::map<std::pair<std::string, std::string>, std::mutex> entries;
  const std::lock_guard held(guard);
  return entries[{service, account}];
}

}  // namespace

CredentialEntry::CredentialEntry(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

SecretStoreResult<std::optional<support::SecretString>> CredentialEntry::read() const {
  const auto items = load_items(service_, account_);
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::optional<support::SecretString>();
  // Items that differ (another client's record beside this one) or bytes that are no text stay so however
  // often they are read: like a text that does not parse, they are no record of the entry, not a failure
  // worth waiting out. Only a lock, above, may pass. Copies of one text (a session collection's, another
  // tool's) are that text.
  const std::string_view text = bytes_of(items->front());
  for (const Value& item : *items) {
    if (bytes_of(item) != text) return std::unexpected(SecretStoreError::Invalid);
  }
  // The daemon may label any bytes as text, so the text is checked here.
  if (!connection::utf8::utf16_length(text)) return std::unexpected(SecretStoreError::Invalid);
  return std::optional(support::SecretString::copy_of(text));
}

SecretStoreResult<std::vector<support::SecretString>> CredentialEntry::read_items() const {
  const auto items = load_items(service_, account_);
  if (!items) return std::unexpected(items.error());
  std::vector<support::SecretString> texts;
  for (const Value& item : *items) texts.push_back(support::SecretString::copy_of(bytes_of(item)));
  return texts;
}

SecretStoreResult<void> CredentialEntry::write(std::string_view text) const {
  if (!connection::fits_secret_store(text)) return std::unexpected(SecretStoreError::StoreFailed);
  const std::lock_guard one_change(changes_of(service_, account_));
  ErrorSlot error;
  const Service service = connect(error);
  if (!service) return std::unexpected(SecretStoreError::StoreFailed);
  const Attributes attributes = attributes_of(service_, account_);
  // Copied into the library's secure memory, which is wiped when released.
  const Value value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  const std::string label = "Halvenor (" + account_ + ")";
  if (!secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, error.out())) {
    return std::unexpected(SecretStoreError::StoreFailed);
  }
  // The store replaces one item of the default collection at most (gnome-keyring: the newest), never one
  // elsewhere: every other item that holds something else goes, or the entry would not read back as `text`.
  if (!delete_items(service.get(), attributes.get(), text)) return std::unexpected(SecretStoreError::StoreFailed);
  return {};
}

SecretStoreResult<void> CredentialEntry::remove() const {
  const std::lock_guard one_change(changes_of(service_, account_));
  ErrorSlot error;
  const Service service = connect(error);
  if (!service) return std::unexpected(SecretStoreError::StoreFailed);
  const Attributes attributes = attributes_of(service_, account_);
  if (!delete_items(service.get(), attributes.get(), std::nullopt)) {
    return std::unexpected(SecretStoreError::StoreFailed);
  }
  return {};
}

void CredentialEntry::request_unlock() const {
  ErrorSlot connect_error;
  const Service service = connect(connect_error);
  if (!service) return;
  const Attributes attributes = attributes_of(service_, account_);
  ErrorSlot search_error;
  const ItemList items = find_items(service.get(), attributes.get(), SECRET_SEARCH_NONE, search_error);
  ErrorSlot collection_error;
  const Collection collection = default_collection(service.get(), collection_error);

  // The objects to unlock, borrowed from `items` and `collection`.
  std::unique_ptr<GList, decltype(&g_list_free)> locked(nullptr, g_list_free);
  if (collection && secret_collection_get_locked(collection.get())) {
    locked.reset(g_list_prepend(locked.release(), collection.get()));
  }
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      locked.reset(g_list_prepend(locked.release(), node->data));
    }
  }
  if (!locked) return;
  // The outcome (unlocked, dismissed, no prompt available) shows in the next read.
  ErrorSlot unlock_error;
  secret_service_unlock_sync(service.get(), locked.get(), nullptr, nullptr, unlock_error.out());
}

std::shared_ptr<const connection::SecretStore> managed_client_entry() {
  return std::make_shared<const CredentialEntry>(std::string(connection::kCredentialService),
                                                 std::string(connection::kManagedClientAccount));
}

std::shared_ptr<const connection::SecretStore> pending_revocations_entry() {
  return std::make_shared<const CredentialEntry>(std::string(connection::kCredentialService),
                                                 std::string(connection::kPendingRevocationsAccount));
}

std::shared_ptr<const connection::SecretStore> takeover_earlier_client_entry() {
  return std::make_shared<const CredentialEntry>(std::string(connection::kCredentialService),
                                                 std::string(connection::kTakeoverEarlierClientAccount));
}

}  // namespace halvenor::platform::linux_impl
