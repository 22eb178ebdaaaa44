#pragma once
// The program's keyring items as the Secret Service holds them, item by item, looked at behind the
// program's back: where each is and what bytes it holds. Items are added with plant_keyring_item
// (private_session.hpp).

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::testing {

struct KeyringItem {
  // "default" or "session" for the collections of those aliases, else the collection's object path.
  std::string collection;
  std::string bytes;
  friend bool operator==(const KeyringItem&, const KeyringItem&) = default;
  friend auto operator<=>(const KeyringItem&, const KeyringItem&) = default;
};

namespace keyring_items_detail {

inline std::string alias_path(SecretService* service, const char* alias) {
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (collection == nullptr) return {};
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  g_object_unref(collection);
  return path + "/";
}

}  // namespace keyring_items_detail

// Every item of the program's schema for `account`, in any collection, sorted; a locked item's bytes read
// as "<locked>".
inline std::vector<KeyringItem> keyring_items(std::string_view account) {
  std::vector<KeyringItem> found;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (service == nullptr) {
    ADD_FAILURE() << "no Secret Service";
    return found;
  }
  const std::string default_path = keyring_items_detail::alias_path(service, SECRET_COLLECTION_DEFAULT);
  const std::string session_path = keyring_items_detail::alias_path(service, SECRET_COLLECTION_SESSION);
  SecretSchema* schema = secret_schema_new("com.halvenor.zentrik", SECRET_SCHEMA_NONE, "service",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                           nullptr);
  GHashTable* attributes = secret_attributes_build(schema, "service", "com.halvenor.zentrik", "account",
                                                   std::string(account).c_str(), nullptr);
  GList* items = secret_service_search_sync(
      service, schema, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, nullptr);
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    KeyringItem seen;
    if (!default_path.empty() && path.starts_with(default_path)) {
      seen.collection = "default";
    } else if (!session_path.empty() && path.starts_with(session_path)) {
      seen.collection = "session";
    } else {
      seen.collection = path.substr(0, path.rfind('/'));
    }
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (value == nullptr) {
      seen.bytes = "<locked>";
    } else {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      seen.bytes.assign(bytes, length);
      secret_value_unref(value);
    }
    found.push_back(std::move(seen));
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  secret_schema_unref(schema);
  g_object_unref(service);
  std::ranges::sort(found);
  return found;
}

inline void PrintTo(const KeyringItem& item, std::ostream* out) { *out << item.collection << ": " << item.bytes; }

}  // namespace halvenor::testing
