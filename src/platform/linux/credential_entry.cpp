#include "platform/linux/credential_entry.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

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

}  // namespace

CredentialEntry::CredentialEntry(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

SecretStoreResult<std::optional<support::SecretString>> CredentialEntry::read() const {
  ErrorSlot error;
  const Service service = connect(error);
  if (!service) return std::unexpected(SecretStoreError::AccessDenied);
  const Attributes attributes = attributes_of(service_, account_);
  const ItemList items = find_items(service.get(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS, error);
  if (error) return std::unexpected(SecretStoreError::AccessDenied);

  if (items == nullptr) {
    // A locked collection hides its items from a lookup; only an unlocked one proves that nothing is
    // stored.
    const Collection collection = default_collection(service.get(), error);
    if (error || (collection && secret_collection_get_locked(collection.get()))) {
      return std::unexpected(SecretStoreError::AccessDenied);
    }
    return std::optional<support::SecretString>();
  }
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      return std::unexpected(SecretStoreError::AccessDenied);
    }
  }
  // Two items (another tool's, a restored keyring's) or bytes that are no text stay so however often they
  // are read: like a text that does not parse, they are no record of the entry, not a failure worth
  // waiting out. Only a lock, above, may pass.
  if (items->next != nullptr) return std::unexpected(SecretStoreError::Invalid);

  const Value value(secret_item_get_secret(static_cast<SecretItem*>(items->data)));
  if (!value) return std::unexpected(SecretStoreError::AccessDenied);
  // The daemon may label any bytes as text, so the text is checked here.
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const std::string_view text(bytes, length);
  if (!connection::utf8::utf16_length(text)) return std::unexpected(SecretStoreError::Invalid);
  return std::optional(support::SecretString::copy_of(text));
}

SecretStoreResult<void> CredentialEntry::write(std::string_view text) const {
  if (!connection::fits_secret_store(text)) return std::unexpected(SecretStoreError::StoreFailed);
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
  return {};
}

SecretStoreResult<void> CredentialEntry::remove() const {
  ErrorSlot error;
  const Service service = connect(error);
  if (!service) return std::unexpected(SecretStoreError::StoreFailed);
  const Attributes attributes = attributes_of(service_, account_);
  // False without an error means nothing was stored, which is success.
  secret_service_clear_sync(service.get(), schema(), attributes.get(), nullptr, error.out());
  if (error) return std::unexpected(SecretStoreError::StoreFailed);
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
