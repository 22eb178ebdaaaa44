/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem with a dbusmenu menu, and
 * registers it with the watcher each time one appears. Tray::create fills a State (connection,
 * icon pixmaps, exported object, menu items, menu server, name watch), and that State's address is
 * the user data of every bus, menu and watch callback, so it is heap-held and never moves. A tray
 * with no session bus is still returned, only reporting itself unavailable, while a failed export
 * is an error. The State destructor undoes the steps in an order that keeps callbacks from
 * reaching it once it is gone.
 */
#include "host/tray.hpp"

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace halvenor::host {
namespace {

// The watcher's well-known name and object path; the item is registered there whenever that name
// gains an owner.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// Introspection data for the exported item; kItemVTable serves its property reads and method
// calls, and it declares no writable property.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info() {
  // Parsed once, on the first call, and kept for the process's life, so the interface info looked
  // up in it stays valid for as long as the object is exported.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// The default window icons as the protocol's pixmaps: ARGB32 in network byte order, row by row.
GVariant* default_icon_pixmaps() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // Only the list container is freed below; the pixbufs in it are not released here.
  GList* icons = gtk_window_get_default_icon_list();
  for (GList* node = icons; node != nullptr; node = node->next) {
    auto* pixbuf = static_cast<GdkPixbuf*>(node->data);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // The byte shuffling below assumes 8 bits per sample and at least RGB; other layouts are left
    // out rather than misread.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) continue;
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guint8> argb;
    argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
      // Rows are stepped by the row stride, which may be larger than width times channels because
      // of padding.
      const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guint8* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
        // Pixbuf bytes run R, G, B and maybe A; the protocol wants A first, opaque when there is
        // no alpha. For example, RGBA (10, 20, 30, 128) becomes 128, 10, 20, 30, and RGB (10, 20,
        // 30) becomes 255, 10, 20, 30.
        argb.insert(argb.end(), {alpha ? pixel[3] : guint8{0xFF}, pixel[0], pixel[1], pixel[2]});
      }
    }
    // GLib copies the fixed array, so `argb` may be dropped at the end of the iteration.
    g_variant_builder_add(&builder, "(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  g_list_free(icons);
  // With no usable icon this is an empty array. Sinking gives State a full reference of its own,
  // which the destructor releases.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// What a menu item's signal carries: its id and the tray it belongs to.
struct MenuBinding {
  // Its address is a menu item's signal user data, so it lives inside State::bindings, whose
  // storage never moves.
  Tray::State* state;
  std::string_view id;
};

}  // namespace

struct Tray::State {
  State(TrayHandlers h, TrayOptions o, std::ostream& d)
      : handlers(std::move(h)), options(std::move(o)), diagnostics(d) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    // Stopping the watch first means no new registration call starts; cancelling next makes a
    // pending one end with CANCELLED, which on_registered ignores instead of touching this State.
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    // Unexporting the object stops method and property callbacks before the fields they read are
    // released.
    if (registration_id != 0) g_dbus_connection_unregister_object(connection, registration_id);
    // Menu signal handlers are disconnected before the menu is dropped, since they point into
    // `bindings`.
    for (auto& binding : bindings) {
      if (binding.second != nullptr) g_signal_handlers_disconnect_by_data(binding.second, &binding.first);
    }
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    // The connection goes last: the unregistration above still needs it.
    if (connection != nullptr) g_object_unref(connection);
  }

  // Said once per tray: the program runs on without an icon.
  void say_unavailable(std::string_view reason) {
    if (said_unavailable) return;
    said_unavailable = true;
    diagnostics << "Tray icon unavailable: " << reason << std::endl;
  }

  TrayHandlers handlers;
  TrayOptions options;
  std::ostream& diagnostics;
  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  GVariant* pixmaps = nullptr;
  guint registration_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  // One slot per menu entry, in a fixed array, so each binding's address stays the same for the
  // handler connected to it.
  std::array<std::pair<MenuBinding, DbusmenuMenuitem*>, kTrayMenu.size()> bindings{};
  bool said_unavailable = false;
};

namespace {

// The arguments each method of the item takes; any peer on the bus may call, in any shape.
const GVariantType* item_method_arguments(std::string_view method) {
  // The tuple each known method takes; any other name gets null, which the caller answers with an
  // error.
  if (method == "Activate" || method == "SecondaryActivate" || method == "ContextMenu") return G_VARIANT_TYPE("(ii)");
  if (method == "Scroll") return G_VARIANT_TYPE("(is)");
  return nullptr;
}

void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* state = static_cast<Tray::State*>(user_data);
  const GVariantType* expected = method != nullptr ? item_method_arguments(method) : nullptr;
  // Calls come from any peer, so the name and argument shape are checked before anything runs.
  if (expected == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, expected)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Not a method of this item, or not its arguments");
    return;
  }
  // The empty reply goes out first; only then does Activate act.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The menu is the host's to open on a right click; middle clicks and scrolling mean nothing here.
  if (std::string_view(method) == "Activate") state->handlers.show_main_window();
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer user_data) {
  const auto* state = static_cast<const Tray::State*>(user_data);
  const std::string_view name = property;
  // Builds a fresh floating empty array on each call, so each returned value is a new one.
  const auto empty_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(state->options.id.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string(state->options.icon_theme_path.c_str());
  if (name == "IconName") return g_variant_new_string(state->options.icon_name.c_str());
  // GDBus drops one reference of a value that is not floating.
  if (name == "IconPixmap") return g_variant_ref(state->pixmaps);
  if (name == "Title" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // The path where the dbusmenu server made in Tray::create serves the menu.
  if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath.data());
  // Any property outside the list above is refused with an unknown-property error.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// No set_property handler: every property is read-only.
constexpr GDBusInterfaceVTable kItemVTable = {on_item_method, on_item_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer user_data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // A cancelled call belongs to a tray that no longer exists.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    static_cast<Tray::State*>(user_data)->say_unavailable(std::string("the watcher refused the item: ") +
                                                          error->message);
  }
  g_error_free(error);
}

void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer user_data) {
  auto* state = static_cast<Tray::State*>(user_data);
  // Registers by this connection's unique name; it runs again each time the watcher reappears, and
  // the State's cancellable lets the destructor abort a call still in flight.
  g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable, on_registered, state);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
  // Also called at start when no watcher exists; the once-only report means a later loss after an
  // earlier failure stays silent.
  static_cast<Tray::State*>(user_data)->say_unavailable("no StatusNotifierWatcher on the session bus");
}

void on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer user_data) {
  const auto* binding = static_cast<const MenuBinding*>(user_data);
  on_tray_menu_event(binding->state->handlers, binding->id);
}

}  // namespace

// Any id other than these three does nothing.
void on_tray_menu_event(const TrayHandlers& handlers, std::string_view item_id) {
  if (item_id == "show") {
    handlers.show_main_window();
  } else if (item_id == "sync") {
    handlers.sync_now();
  } else if (item_id == "quit") {
    handlers.quit();
  }
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayHandlers handlers, TrayOptions options,
                                                               std::ostream& diagnostics) {
  // D-Bus strings are UTF-8; a theme folder that is not (an odd XDG_DATA_HOME) is left out.
  if (!g_utf8_validate(options.icon_theme_path.data(), static_cast<gssize>(options.icon_theme_path.size()), nullptr)) {
    options.icon_theme_path.clear();
  }
  auto state = std::make_unique<State>(std::move(handlers), std::move(options), diagnostics);
  GError* error = nullptr;
  // Without a session bus nothing else is set up; the returned tray holds only null and zero
  // fields, which the destructor skips.
  state->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state->connection == nullptr) {
    state->say_unavailable(std::string("no session bus: ") + error->message);
    g_error_free(error);
    return std::unique_ptr<Tray>(new Tray(std::move(state)));
  }

  // Built before the export, because property reads hand out references to it as soon as the
  // object is on the bus.
  state->pixmaps = default_icon_pixmaps();
  state->registration_id = g_dbus_connection_register_object(state->connection, kTrayItemPath.data(),
                                                             item_interface_info(), &kItemVTable, state.get(),
                                                             nullptr, &error);
  // Returning here destroys the State, whose destructor releases the pixmaps and the connection.
  if (state->registration_id == 0) {
    std::string message = std::string("cannot export the tray item: ") + error->message;
    g_error_free(error);
    return std::unexpected(std::move(message));
  }

  state->menu_root = dbusmenu_menuitem_new();
  for (std::size_t i = 0; i < kTrayMenu.size(); ++i) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(kTrayMenu[i].label).c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    auto& binding = state->bindings[i];
    // The binding is stored in its final slot before the signal is connected, so the handler's
    // pointer refers to that slot.
    binding = {MenuBinding{state.get(), kTrayMenu[i].id}, item};
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated),
                     &binding.first);
    dbusmenu_menuitem_child_append(state->menu_root, item);
    g_object_unref(item);  // the root holds it
  }
  state->menu_server = dbusmenu_server_new(kTrayMenuPath.data());
  dbusmenu_server_set_root(state->menu_server, state->menu_root);

  // Created before the watch, so every registration call the watch triggers can be cancelled.
  state->cancellable = g_cancellable_new();
  // No destroy notify is given: the State's life belongs to the Tray, and the destructor unwatches
  // first.
  state->watch_id = g_bus_watch_name_on_connection(state->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   on_watcher_appeared, on_watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

// Only create builds a Tray, which then owns the State for the tray's whole life.
Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tray::~Tray() = default;

}  // namespace halvenor::host
