#pragma once
// What the program's windows tell assistive technology, read as a screen reader reads it: through AT-SPI,
// on an accessibility bus of the test session's own. The window's toolkit objects come from the registry's
// applications; the page's, from the web process, which serves them on the bus from a root of its own
// (the toolkit's web view object does not list it as its child in a session without a desktop).

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/polling.hpp"
#include "testing/private_session.hpp"

namespace halvenor::testing {

// One object of the accessibility tree: its role, its name, its text (for objects that hold text), and
// the states a screen reader reads out.
struct AccessibleNode {
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string name;
  std::string text;
  bool enabled = false;
  bool sensitive = false;
  bool checkable = false;
  bool checked = false;
  bool indeterminate = false;
};

inline std::ostream& operator<<(std::ostream& out, const AccessibleNode& node) {
  return out << "role " << static_cast<int>(node.role) << " «" << node.name << "»" << (node.text.empty() ? "" : " text «" + node.text + "»")
             << (node.enabled ? " enabled" : "") << (node.sensitive ? " sensitive" : "")
             << (node.checkable ? " checkable" : "") << (node.checked ? " checked" : "")
             << (node.indeterminate ? " indeterminate" : "");
}

// An accessibility bus on the session bus for as long as this lives (the desktop's own launcher, as a
// session starts it), with its registry, and programs started meanwhile connect their toolkit to it.
// The registry is started here and given the bus's address, as are programs started meanwhile, rather
// than being activated by a program's first call and finding the bus through the session bus: once on a
// loaded machine an activated registry said it had its name while the bus never saw it take it, and the
// bus held every call to the registry for its two minutes' activation time-out.
class AccessibilityBus {
 public:
  AccessibilityBus()
      : launcher_({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, ""),
        saved_(saved("NO_AT_BRIDGE")),
        saved_address_(saved("AT_SPI_BUS_ADDRESS")) {
    unsetenv("NO_AT_BRIDGE");
    unsetenv("AT_SPI_BUS_ADDRESS");
    if (!wait_until([] { return name_has_owner("org.a11y.Bus"); }) || connection() == nullptr) return;
    setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
    // A registry that ended without taking its name is started again.
    up_ = wait_until([&] {
      if (registry_ == nullptr || !registry_->running()) {
        registry_ = std::make_unique<Child>(std::vector<std::string>{"/usr/libexec/at-spi2-registryd"}, "");
      }
      return registry_owned();
    });
  }
  ~AccessibilityBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
    restore("NO_AT_BRIDGE", saved_);
    restore("AT_SPI_BUS_ADDRESS", saved_address_);
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  [[nodiscard]] bool up() const { return up_; }

  // Every object of every application and page on the bus, read afresh. Plain calls on a connection of
  // its own: the AT-SPI client library, which handles the bus's events inside its own calls, deadlocked
  // on them.
  [[nodiscard]] std::vector<AccessibleNode> tree() const {
    std::vector<AccessibleNode> nodes;
    GDBusConnection* bus = connection();
    if (bus == nullptr) return nodes;
    std::vector<Reference> roots = children(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
    // The page, whose tree the web process serves on the bus under a name of its own, from its root.
    for (const std::string& name : bus_names(bus)) {
      if (name.find(".WebProcess-") == std::string::npos) continue;
      for (const std::string& path : object_paths(bus, name, "/org/a11y/webkit/accessible")) roots.push_back({name, path});
    }
    for (const Reference& root : roots) read(bus, root, nodes, 0);
    return nodes;
  }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  struct Reference {
    std::string name;
    std::string path;
  };

  // The accessibility bus, as the session bus's launcher gives its address; kept once reached.
  GDBusConnection* connection() const {
    if (connection_ != nullptr) return connection_;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    address_ = address;
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    return connection_;
  }

  bool registry_owned() const {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", "org.a11y.atspi.Registry"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned == TRUE;
  }

  // A call on an object; null when it fails (an object gone meanwhile, a busy application).
  static GVariant* call(GDBusConnection* bus, const Reference& object, const char* interface, const char* method,
                        GVariant* arguments, const char* reply_type) {
    return g_dbus_connection_call_sync(bus, object.name.c_str(), object.path.c_str(), interface, method, arguments,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  }

  static GVariant* property(GDBusConnection* bus, const Reference& object, const char* interface, const char* name) {
    GVariant* reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  static std::string text_of(GVariant* value) {
    if (value == nullptr) return {};
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    return text;
  }

  static std::vector<std::string> bus_names(GDBusConnection* bus) {
    std::vector<std::string> names;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return names;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return names;
  }

  // The objects that a process serves under `folder`, as the bus's introspection lists them.
  static std::vector<std::string> object_paths(GDBusConnection* bus, const std::string& name, const std::string& folder) {
    std::vector<std::string> paths;
    GVariant* reply = call(bus, {name, folder}, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (reply == nullptr) return paths;
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr); info != nullptr) {
      for (GDBusNodeInfo** node = info->nodes; node != nullptr && *node != nullptr; ++node) {
        if ((*node)->path != nullptr) paths.push_back(folder + "/" + (*node)->path);
      }
      g_dbus_node_info_unref(info);
    }
    g_variant_unref(reply);
    return paths;
  }

  static AtspiRole role_of(GDBusConnection* bus, const Reference& object) {
    GVariant* reply = call(bus, object, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    if (reply == nullptr) return ATSPI_ROLE_INVALID;
    guint32 role = 0;
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
    return static_cast<AtspiRole>(role);
  }

  static std::vector<Reference> children(GDBusConnection* bus, const Reference& object) {
    std::vector<Reference> found;
    GVariant* reply = call(bus, object, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (reply == nullptr) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) found.push_back({name, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }

  static void read(GDBusConnection* bus, const Reference& object, std::vector<AccessibleNode>& nodes, int depth) {
    // A bound against a cycle only; the window's tree is some twenty levels deep.
    if (depth > 80) return;
    AccessibleNode node;
    node.role = role_of(bus, object);
    node.name = text_of(property(bus, object, "org.a11y.atspi.Accessible", "Name"));
    if (GVariant* states = call(bus, object, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"); states != nullptr) {
      GVariant* words = g_variant_get_child_value(states, 0);
      gsize count = 0;
      const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
      const auto has = [&](AtspiStateType state) {
        const auto index = static_cast<gsize>(state);
        return index / 32 < count && (bits[index / 32] & (1U << (index % 32))) != 0;
      };
      node.enabled = has(ATSPI_STATE_ENABLED);
      node.sensitive = has(ATSPI_STATE_SENSITIVE);
      node.checkable = has(ATSPI_STATE_CHECKABLE);
      node.checked = has(ATSPI_STATE_CHECKED);
      node.indeterminate = has(ATSPI_STATE_INDETERMINATE);
      g_variant_unref(words);
      g_variant_unref(states);
    }
    if (GVariant* length = property(bus, object, "org.a11y.atspi.Text", "CharacterCount"); length != nullptr) {
      const gint32 characters = g_variant_is_of_type(length, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(length) : 0;
      g_variant_unref(length);
      if (characters > 0 && characters < 2000) {
        if (GVariant* text = call(bus, object, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, characters), "(s)");
            text != nullptr) {
          node.text = text_of(g_variant_get_child_value(text, 0));
          g_variant_unref(text);
        }
      }
    }
    nodes.push_back(std::move(node));
    for (const Reference& child : children(bus, object)) {
      // The null object stands for no child at all.
      if (child.path != "/org/a11y/atspi/null") read(bus, child, nodes, depth + 1);
    }
  }

  mutable GDBusConnection* connection_ = nullptr;
  mutable std::string address_;
  Child launcher_;
  std::unique_ptr<Child> registry_;
  std::optional<std::string> saved_;
  std::optional<std::string> saved_address_;
  bool up_ = false;
};

}  // namespace halvenor::testing
