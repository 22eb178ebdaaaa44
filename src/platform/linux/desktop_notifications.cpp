/*
 * Connects the program's notifications to a Linux desktop. It reads and updates the user's desktop
 * entry key file, and reports whether a notification server is reachable and what GNOME settings
 * and the screen saver say. A DbusToastServer keeps all its state in one Shared object, used under
 * its mutex from the caller's thread, the main loop's bus callbacks and the keeper that
 * claim_keeper and start_keeper hand the shown file to. show() builds a Notify call on the
 * caller's thread and queues it on the main loop. The reply records the server's id in the live
 * map, which the click, close and owner-vanished handlers consult and prune. Notifications named
 * by the file from an earlier run are kept apart, in the earlier map.
 */
#include "platform/linux/desktop_notifications.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/kept_notifications.hpp"
#include "platform/linux/notification_signals.hpp"
#include "platform/linux/running_executable.hpp"
#include "support/files.hpp"

namespace halvenor::platform::linux_impl {

namespace {

constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
// Upper bound, in milliseconds, for each synchronous bus call made here.
constexpr int kBusTimeoutMs = 1000;
constexpr const char* kNotificationsSchema = "org.gnome.desktop.notifications";
constexpr const char* kApplicationSchema = "org.gnome.desktop.notifications.application";
// Per-application GNOME settings live at this prefix plus the child's name and a slash.
constexpr const char* kApplicationPathPrefix = "/org/gnome/desktop/notifications/application/";

// Maps a GLib error to the codes callers check, keeping its message. An unknown encoding becomes
// kErrorNoUnicodeMapping. A missing file, key or group becomes kErrorFileNotFound. Anything else,
// or no error at all, becomes kErrorFailed.
DesktopError error_from(const GError* error) {
  if (error == nullptr) return {kErrorFailed, {}};
  if (error->domain == G_KEY_FILE_ERROR && error->code == G_KEY_FILE_ERROR_UNKNOWN_ENCODING) {
    return {kErrorNoUnicodeMapping, error->message};
  }
  if ((error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT) ||
      (error->domain == G_KEY_FILE_ERROR &&
       (error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND || error->code == G_KEY_FILE_ERROR_GROUP_NOT_FOUND))) {
    return {kErrorFileNotFound, error->message};
  }
  return {kErrorFailed, error->message};
}

// Owns one GKeyFile, created empty with the struct; copying is deleted so that the file is
// unreferenced exactly once.
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() { g_key_file_unref(file); }
};

// The regular-file check makes a missing path or a folder report kErrorFileNotFound without a
// message. Comments and translations are kept so that a rewrite by write_activator leaves the rest
// of the entry as it was.
std::expected<void, DesktopError> load(KeyFile& key_file, const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) return std::unexpected(DesktopError{kErrorFileNotFound, {}});
  GError* error = nullptr;
  if (!g_key_file_load_from_file(key_file.file, path.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &error)) {
    auto failure = error_from(error);
    g_error_free(error);
    return std::unexpected(std::move(failure));
  }
  return {};
}

// A string value; nothing when the key is absent.
std::expected<std::optional<std::string>, DesktopError> string_value(KeyFile& key_file, const char* key) {
  GError* error = nullptr;
  gchar* value = g_key_file_get_string(key_file.file, kEntryGroup, key, &error);
  if (value == nullptr) {
    auto failure = error_from(error);
    if (error != nullptr) g_error_free(error);
    // A missing key and a missing group both map to kErrorFileNotFound, so either one reads as an
    // absent value rather than a failure.
    if (failure.code == kErrorFileNotFound) return std::nullopt;
    return std::unexpected(std::move(failure));
  }
  std::string text(value);
  g_free(value);
  return text;
}

// The session bus connection, null when there is none; the reference taken here is dropped with
// the struct.
struct Bus {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (connection != nullptr) g_object_unref(connection);
  }
};

// One call that never starts a service; nothing when it fails or the reply has another type.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
  // Errors are discarded and GDBus checks the reply type, so every kind of failure comes back as
  // null. With NO_AUTO_START, a name nobody owns fails at once.
  return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
}

// True when the server's name has an owner now or, failing that, when the bus lists it as
// activatable; a failed NameHasOwner call falls through to the list.
bool server_owned_or_activatable(GDBusConnection* bus) {
  if (GVariant* owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", kServerName), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;
  }
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", nullptr, "(as)");
  if (names == nullptr) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) found = found || std::string_view(name) == kServerName;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// Looked up first: g_settings_new aborts on a schema that is not installed.
GSettingsSchema* find_schema(GSettingsSchemaSource* source, const char* id) {
  // A null source means the default one; when there is no default source either, no schema is
  // found.
  if (source == nullptr) source = g_settings_schema_source_get_default();
  return source == nullptr ? nullptr : g_settings_schema_source_lookup(source, id, TRUE);
}

GSettings* open_settings(GSettingsSchema* schema, const char* path = nullptr) {
  return g_settings_new_full(schema, nullptr, path);
}

// True only when a per-application child whose application-id equals kToastEntryName has enable
// set to false. With the schemas or their keys missing, as on desktops other than GNOME, the
// answer is false.
bool disabled_by_gnome(GSettingsSchemaSource* source) {
  GSettingsSchema* schema = find_schema(source, kNotificationsSchema);
  if (schema == nullptr) return false;
  GSettingsSchema* child_schema = find_schema(source, kApplicationSchema);
  bool disabled = false;
  if (child_schema != nullptr && g_settings_schema_has_key(schema, "application-children") &&
      g_settings_schema_has_key(child_schema, "application-id") && g_settings_schema_has_key(child_schema, "enable")) {
    GSettings* settings = open_settings(schema);
    gchar** children = g_settings_get_strv(settings, "application-children");
    // The loop ends at the first child found disabled.
    for (gchar** child = children; *child != nullptr && !disabled; ++child) {
      const std::string_view name(*child);
      // A name that is empty or holds a slash would not form one path segment and is skipped; a
      // child "abc" gives the prefix followed by "abc/".
      if (name.empty() || name.find('/') != std::string_view::npos) continue;
      const std::string path = std::string(kApplicationPathPrefix) + *child + "/";
      GSettings* application = open_settings(child_schema, path.c_str());
      gchar* id = g_settings_get_string(application, "application-id");
      disabled = std::string_view(id) == kToastEntryName && !g_settings_get_boolean(application, "enable");
      g_free(id);
      g_object_unref(application);
    }
    g_strfreev(children);
    g_object_unref(settings);
  }
  if (child_schema != nullptr) g_settings_schema_unref(child_schema);
  g_settings_schema_unref(schema);
  return disabled;
}

}  // namespace

// XDG_DATA_HOME is used only when absolute, otherwise HOME/.local/share. With neither, the folder
// stays empty and every read or write reports kErrorFileNotFound.
DesktopEntryStore DesktopEntryStore::for_current_user() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && std::filesystem::path(data).is_absolute()) return DesktopEntryStore(data);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return DesktopEntryStore(std::filesystem::path(home) / ".local" / "share");
  return DesktopEntryStore({});
}

std::filesystem::path DesktopEntryStore::entry_path() const {
  if (data_home_.empty()) return {};
  return data_home_ / "applications" / kToastEntryName;
}

// Exec must be present for the entry to count, and its absence reads like a missing file. The
// activator is optional and comes back as nullopt when absent.
std::expected<ToastEntry, DesktopError> DesktopEntryStore::read_entry() {
  if (data_home_.empty()) return std::unexpected(DesktopError{kErrorFileNotFound, {}});
  KeyFile key_file;
  if (auto loaded = load(key_file, entry_path()); !loaded) return std::unexpected(std::move(loaded.error()));
  auto exec = string_value(key_file, "Exec");
  if (!exec) return std::unexpected(std::move(exec.error()));
  if (!*exec) return std::unexpected(DesktopError{kErrorFileNotFound, {}});
  auto activator = string_value(key_file, kActivatorKey.data());
  if (!activator) return std::unexpected(std::move(activator.error()));
  return ToastEntry{std::string(kToastEntryName), std::move(**exec), std::move(*activator)};
}

// Only updates an entry that exists, since load reports kErrorFileNotFound otherwise. The
// activator is set together with X-GNOME-UsesNotifications, and the whole file is serialized and
// replaced through write_atomically with a partial sibling path.
std::expected<void, DesktopError> DesktopEntryStore::write_activator(std::string_view activator) {
  if (data_home_.empty()) return std::unexpected(DesktopError{kErrorFileNotFound, {}});
  const auto path = entry_path();
  KeyFile key_file;
  if (auto loaded = load(key_file, path); !loaded) return std::unexpected(std::move(loaded.error()));
  g_key_file_set_string(key_file.file, kEntryGroup, kActivatorKey.data(), std::string(activator).c_str());
  g_key_file_set_boolean(key_file.file, kEntryGroup, "X-GNOME-UsesNotifications", TRUE);
  gsize length = 0;
  gchar* data = g_key_file_to_data(key_file.file, &length, nullptr);
  const std::string text(data, length);
  g_free(data);
  if (auto written = support::write_atomically(path, text, support::partial_sibling(path)); !written) {
    // Only the write error's message text is kept.
    return std::unexpected(DesktopError{kErrorFailed, written.error().message()});
  }
  return {};
}

std::filesystem::path LinuxProcessIdentity::running_executable() const {
  // By its path even after a new program was renamed into its place: the entry names that path.
  return linux_impl::running_executable();
}

// Only records the id for desktop_entry_hint and registers nothing, so it always succeeds.
std::expected<void, DesktopError> LinuxProcessIdentity::set_application_id(std::string_view desktop_id) {
  const std::lock_guard lock(mutex_);
  desktop_id_ = std::string(desktop_id);
  return {};
}

// The hint drops the ".desktop" suffix: "app.desktop" gives "app". An id without the suffix comes
// back unchanged. An unset id gives an empty hint, which post_notify leaves out.
std::string LinuxProcessIdentity::desktop_entry_hint() const {
  const std::lock_guard lock(mutex_);
  constexpr std::string_view suffix = ".desktop";
  std::string hint = desktop_id_;
  if (hint.ends_with(suffix)) hint.resize(hint.size() - suffix.size());
  return hint;
}

// kErrorFailed without a session bus, or without a server that runs or can be started. Otherwise 1
// when GNOME settings disable this program's notifications, else 0.
DesktopReading LinuxNotificationEnvironment::setting() {
  const Bus bus;
  if (bus.connection == nullptr || !server_owned_or_activatable(bus.connection)) {
    return std::unexpected(kErrorFailed);
  }
  return disabled_by_gnome(schemas_) ? 1 : 0;
}

// Takes its own reference to the source, released by the destructor; null means the default source
// is looked up on every use.
LinuxNotificationEnvironment::LinuxNotificationEnvironment(GSettingsSchemaSource* schemas)
    : schemas_(schemas == nullptr ? nullptr : g_settings_schema_source_ref(schemas)) {}

LinuxNotificationEnvironment::~LinuxNotificationEnvironment() {
  if (schemas_ != nullptr) g_settings_schema_source_unref(schemas_);
}

// 1 when show-banners is false; 0 when it is true or when the schema or key is missing.
DesktopReading LinuxNotificationEnvironment::mode() {
  GSettingsSchema* schema = find_schema(schemas_, kNotificationsSchema);
  if (schema == nullptr) return 0;
  int mode = 0;
  if (g_settings_schema_has_key(schema, "show-banners")) {
    GSettings* settings = open_settings(schema);
    mode = g_settings_get_boolean(settings, "show-banners") ? 0 : 1;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return mode;
}

// The freedesktop screen saver is asked first, then GNOME's, and the first to answer decides: 1
// when active, 5 when not. With no bus, or no answer from either, the result is 5.
DesktopReading LinuxNotificationEnvironment::session() {
  const Bus bus;
  if (bus.connection == nullptr) return 5;
  const std::pair<const char*, const char*> savers[] = {{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                                                         {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}};
  for (const auto& [name, path] : savers) {
    if (GVariant* reply = call(bus.connection, name, path, name, "GetActive", nullptr, "(b)")) {
      gboolean active = FALSE;
      g_variant_get(reply, "(b)", &active);
      g_variant_unref(reply);
      return active ? 1 : 5;
    }
  }
  return 5;
}

namespace {

using Shared = DbusToastServer::Shared;

// One Notify call on its way: made on the caller's thread, sent and answered on the main loop.
struct PendingNotify {
  std::shared_ptr<Shared> shared;
  // Null for a probe, whose failure nobody hears.
  std::shared_ptr<ToastFailures> failures;
  // Goes into the live map under the server's id once the reply arrives.
  Shared::Live entry;
  // Owned here until send_notify hands it to the call; still set afterwards only when the call
  // never went out.
  GVariant* parameters = nullptr;
};

// Takes back ownership of the pending call, so it is freed on every path. A failed call tells the
// failure sink, if there is one. A reply stores the entry under the returned id and then asks for
// the shown file to be saved.
void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotify> pending(static_cast<PendingNotify*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) {
    if (pending->failures) pending->failures->send({});
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  {
    const std::lock_guard lock(pending->shared->mutex);
    pending->shared->live[id] = std::move(pending->entry);
  }
  save_shown(pending->shared);
}

// Runs on the main loop. Clearing the parameters marks them as handed over, so the destroy
// callback in post_notify leaves the pending call to on_notify_reply; a timeout of -1 is the bus
// default.
gboolean send_notify(gpointer data) {
  auto* pending = static_cast<PendingNotify*>(data);
  GVariant* parameters = std::exchange(pending->parameters, nullptr);
  g_dbus_connection_call(pending->shared->bus, kServerName, kServerPath, kServerName, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_reply, pending);
  return G_SOURCE_REMOVE;
}

// A blocking call on the caller's thread, made for each notification. When it fails or times out,
// the plain body is used.
bool server_reads_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kServerName, kServerPath, kServerName, "GetCapabilities",
                                                nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                kBusTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  bool markup = false;
  GVariantIter* iter = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &capability)) markup = markup || std::string_view(capability) == "body-markup";
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return markup;
}

// Builds the Notify parameters on the caller's thread and queues the call on the default main
// context. An existing notification with the same tag and group passes its id as replaces_id, so
// the server updates that one instead of adding another.
void post_notify(const std::shared_ptr<Shared>& shared, const ToastRequest& toast,
                 std::shared_ptr<ToastFailures> failures, bool probe) {
  const std::string body = server_reads_markup(shared->bus) ? toast.body_markup : toast.body;
  const std::string hint = shared->process->desktop_entry_hint();
  guint32 replaces = 0;
  {
    // The old notification of the same pair leaves the history now, so that only the server's answer
    // to this one can confirm it.
    const std::lock_guard lock(shared->mutex);
    const auto old = std::find_if(shared->live.begin(), shared->live.end(), [&](const auto& item) {
      return item.second.key == ToastKey{toast.tag, toast.group};
    });
    if (old != shared->live.end()) {
      replaces = old->first;
      shared->live.erase(old);
    }
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // A probe has no actions and asks to be transient, silent and low-urgency. A regular
  // notification gets the default action, which on_action_invoked turns into a click.
  if (!probe) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Открыть");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!hint.empty()) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(hint.c_str()));
  if (probe) {
    g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(0));
  }
  // Freed either by on_notify_reply or, when the call never went out, by the destroy callback
  // below. The icon is empty, the summary is the title, and an expiry of -1 leaves the timeout to
  // the server.
  auto* pending = new PendingNotify{shared, std::move(failures), {{toast.tag, toast.group}, toast.link}, nullptr};
  pending->parameters = g_variant_ref_sink(g_variant_new("(susssasa{sv}i)", "Halvenor", replaces, "",
                                                         toast.title.c_str(), body.c_str(), &actions, &hints, -1));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_notify, pending, [](gpointer data) {
    // Runs after send_notify; the parameters were handed over there, unless the call never went out.
    auto* left = static_cast<PendingNotify*>(data);
    if (left->parameters != nullptr) {
      g_variant_unref(left->parameters);
      delete left;
    }
  });
}

// Only the server itself speaks for its notifications, and only in the signal's own shape: a body of
// another type, from another sender or about an id that is not ours is ignored.
void on_action_invoked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  const auto invoked = read_action_invoked(parameters);
  // A click on any action other than the default one is ignored.
  if (!invoked || invoked->action != "default") return;
  std::string link;
  bool start = false;
  {
    const std::lock_guard lock(shared->mutex);
    // owner is the unique name reported by the name watch; while it is empty, no click is trusted.
    if (sender == nullptr || shared->owner.empty() || shared->owner != sender) return;
    if (const auto found = shared->live.find(invoked->id); found != shared->live.end()) {
      link = found->second.link;
    } else if (!shared->shown_read) {
      // Perhaps one the file names: looked up once the keeper has read it.
      shared->clicks_before_read.emplace_back(invoked->id, sender);
      // claim_keeper tells whether this caller must start the keeper, which happens only after the
      // lock is released.
      start = claim_keeper(*shared);
    } else if (const auto earlier = shared->earlier.find(invoked->id);
               earlier != shared->earlier.end() && shared->earlier_server == sender) {
      // Shown by the program before a restart, and still on the screen of the same server.
      link = earlier->second;
    }
  }
  // The keeper start and the click handler both run outside the lock, so the handler is called
  // without shared->mutex held.
  if (start) start_keeper(shared->shared_from_this());
  if (!link.empty() && shared->on_click) shared->on_click(link);
}

void on_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  const auto id = read_notification_closed(parameters);
  if (!id) return;
  bool start = false;
  {
    const std::lock_guard lock(shared->mutex);
    if (sender == nullptr || shared->owner.empty() || shared->owner != sender) return;
    // The server tells of every program's notifications: only one of ours changes the kept file.
    const bool live = shared->live.erase(*id) > 0;
    if (shared->shown_read) {
      // An id in neither map belongs to another program and changes nothing; without a shown file
      // there is nothing to save either.
      if (!live && shared->earlier.erase(*id) == 0) return;
      if (shared->shown_file.empty()) return;
      shared->save_wanted = true;
    } else {
      // Perhaps one the file names: the keeper leaves it out once it has read the file.
      shared->closed_before_read.insert(*id);
      // Only a live id raises save_wanted here; an id from the file is left to the keeper through
      // closed_before_read.
      shared->save_wanted = shared->save_wanted || live;
    }
    start = claim_keeper(*shared);
  }
  if (start) start_keeper(shared->shared_from_this());
}

void on_owner_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  const std::lock_guard lock(shared->mutex);
  shared->owner = owner;
}

void on_owner_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  {
    const std::lock_guard lock(shared->mutex);
    shared->owner.clear();
    // A new server knows nothing of the old one's notifications, nor of those the file names.
    if (shared->live.empty() && shared->earlier.empty() && shared->shown_read) return;
    // Tells the keeper that the server went away while the file was still unread.
    shared->server_gone_before_read = !shared->shown_read;
    shared->live.clear();
    shared->earlier.clear();
  }
  // Saved after the lock is released, with a strong reference taken from the shared state.
  save_shown(shared->shared_from_this());
}

}  // namespace

// Null without a session bus. The signal handlers and the name watch get the shared state as a raw
// pointer with no destroy notify; the destructor removes them.
std::shared_ptr<DbusToastServer> DbusToastServer::create(std::shared_ptr<LinuxProcessIdentity> process,
                                                         ClickHandler on_click, std::filesystem::path shown_file,
                                                         ShownFileWriter write_shown) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->bus = bus;
  shared->process = std::move(process);
  shared->on_click = std::move(on_click);
  shared->shown_file = std::move(shown_file);
  // With no shown file there is nothing to read, so the state counts as read from the start.
  shared->shown_read = shared->shown_file.empty();
  shared->write_shown = write_shown ? std::move(write_shown) : [](const std::filesystem::path& file,
                                                                 std::string_view document) {
    return support::write_atomically_unique(file, document);
  };
  const gchar* bus_id = g_dbus_connection_get_guid(bus);
  shared->bus_id = bus_id != nullptr ? bus_id : "";
  // Signals are matched on the server's name, path and interface; the handlers also compare the
  // sender with the owner from the name watch.
  shared->action_subscription = g_dbus_connection_signal_subscribe(
      bus, kServerName, kServerName, "ActionInvoked", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_action_invoked, shared.get(), nullptr);
  shared->closed_subscription = g_dbus_connection_signal_subscribe(
      bus, kServerName, kServerName, "NotificationClosed", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed,
      shared.get(), nullptr);
  shared->watch = g_bus_watch_name_on_connection(bus, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner_appeared,
                                                 on_owner_vanished, shared.get(), nullptr);
  // Read at the start rather than at the first change, so that what an earlier run left half-written
  // goes even in a run that shows nothing.
  bool start = false;
  {
    const std::lock_guard lock(shared->mutex);
    start = !shared->shown_read && claim_keeper(*shared);
  }
  if (start) start_keeper(shared);
  return std::shared_ptr<DbusToastServer>(new DbusToastServer(std::move(shared)));
}

// Marks the shared state as ended before the subscriptions and the watch go; the state itself
// lives on wherever another owner still holds it.
DbusToastServer::~DbusToastServer() {
  shared_->ended = true;
  g_dbus_connection_signal_unsubscribe(shared_->bus, shared_->action_subscription);
  g_dbus_connection_signal_unsubscribe(shared_->bus, shared_->closed_subscription);
  g_bus_unwatch_name(shared_->watch);
}

// Waits up to `limit` for the keeper to stop: true when it is idle by then, false when the time
// runs out.
bool DbusToastServer::finish_keeping(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->keeper_idle.wait_for(lock, limit, [&] { return !shared_->keeper_running; });
}

std::expected<void, DesktopError> DbusToastServer::show(const ToastRequest& toast,
                                                        std::shared_ptr<ToastFailures> failures) {
  post_notify(shared_, toast, std::move(failures), false);
  return {};
}

// Only notifications the server has confirmed and not yet closed. One posted but not yet answered
// is absent, and one being replaced leaves as soon as its successor is posted.
std::expected<std::vector<ToastKey>, DesktopError> DbusToastServer::history() {
  const std::lock_guard lock(shared_->mutex);
  std::vector<ToastKey> keys;
  keys.reserve(shared_->live.size());
  for (const auto& [id, entry] : shared_->live) keys.push_back(entry.key);
  return keys;
}

// The ids leave the live map at once, and each CloseNotification goes out after the lock is
// released without waiting for a reply. A NotificationClosed that follows then finds no live id.
void DbusToastServer::remove(std::string_view tag, std::string_view group) {
  std::vector<guint32> ids;
  {
    const std::lock_guard lock(shared_->mutex);
    for (auto it = shared_->live.begin(); it != shared_->live.end();) {
      if (it->second.key.tag == tag && it->second.key.group == group) {
        ids.push_back(it->first);
        it = shared_->live.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const guint32 id : ids) {
    g_dbus_connection_call(shared_->bus, kServerName, kServerPath, kServerName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr,
                           nullptr);
  }
}

// Like show, but with no failure sink, so a failed probe goes unreported, and with no click
// action.
std::expected<void, DesktopError> DbusToastServer::show_probe(const ToastRequest& probe) {
  post_notify(shared_, probe, nullptr, true);
  return {};
}

}  // namespace halvenor::platform::linux_impl
