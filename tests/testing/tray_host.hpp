/*
 * Lets a test play the tray host on a D-Bus connection. StatusNotifierWatcher exports the watcher
 * interface described in kXml at /StatusNotifierWatcher, then claims the well-known watcher name.
 * It hands each RegisterStatusNotifierItem call's sender and service string to the test's
 * callback. menu_entries then turns a GetLayout reply from the item's menu into plain MenuEntry
 * values, so tests can check labels and flags without walking GVariants.
 */
#pragma once
// A tray host's side of a StatusNotifierItem, for the tests of the tray: the watcher items register with,
// and the item's menu as the host reads it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halvenor::testing {

// The watcher object under its well-known name on `bus`. It answers on the main context that is the
// thread default where it is made; each item that registers is handed to `on_register`.
class StatusNotifierWatcher {
 public:
  using OnRegister = std::function<void(const std::string& sender, const std::string& service)>;

  StatusNotifierWatcher(GDBusConnection* bus, OnRegister on_register)
      : bus_(bus), on_register_(std::move(on_register)) {
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The lambdas capture nothing, so they convert to the C function pointers GDBus needs; they
    // reach the watcher through the user data `this` given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          // "&s" borrows the string from `parameters` without copying, so it stays valid only for
          // the length of this call.
          g_variant_get(parameters, "(&s)", &service);
          static_cast<StatusNotifierWatcher*>(data)->on_register_(sender, service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
          // Every property read answers true, so a registering item sees a host present;
          // IsStatusNotifierHostRegistered is the only property kXml declares.
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    // interfaces[0] is the single interface in kXml. No free function is passed with `this`, so
    // the watcher must outlive the registration, which the destructor undoes.
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // The object is registered before the name is requested. The -1 timeout is GDBus's default,
    // and the error is discarded: on failure `owned` is null and `result` stays 0.
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    // This records a failure but does not stop construction; the object stays exported even when
    // the name is not owned.
    EXPECT_EQ(result, 1u) << "the watcher's name is taken";
  }
  ~StatusNotifierWatcher() {
    // A failed registration leaves 0, and 0 must not be unregistered.
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
  }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

 private:
  static constexpr char kXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

  GDBusConnection* bus_;
  OnRegister on_register_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

// One top-level menu item; properties that are neither strings nor booleans are dropped.
struct MenuEntry {
  gint32 id = 0;
  std::map<std::string, std::string> text;  // the string properties
  std::map<std::string, bool> flags;        // the boolean properties

  [[nodiscard]] std::string label() const {
    const auto found = text.find("label");
    return found == text.end() ? "" : found->second;
  }
};

// The top level of a dbusmenu GetLayout reply.
inline std::vector<MenuEntry> menu_entries(GVariant* layout) {
  std::vector<MenuEntry> entries;
  // The reply is (revision, (id, properties, children)); child 1 is the root item and its child 2
  // the array of variant-boxed children.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // Passing nullptr for "@av" skips each child's own children, so only the top level is read.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) entry.text[key] = g_variant_get_string(value, nullptr);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) entry.flags[key] = g_variant_get_boolean(value);
      // g_variant_iter_next hands out a new reference to each value, so it is released here. The
      // key is borrowed by "&s" and needs no release.
      g_variant_unref(value);
    }
    g_variant_unref(properties);
    entries.push_back(std::move(entry));
    // Each g_variant_get_child_value and g_variant_get_variant returned a reference of its own,
    // released once the entry is copied out.
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

}  // namespace halvenor::testing
