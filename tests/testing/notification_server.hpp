#pragma once
// python-dbusmock's notification server on this process's session bus, as tests drive and read it: the
// Notify calls it got, and a click on one of its notifications, sent by the server itself.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/private_session.hpp"

namespace halvenor::testing::notification_server {

inline constexpr char kName[] = "org.freedesktop.Notifications";
inline constexpr char kPath[] = "/org/freedesktop/Notifications";

// A call on the server's object; null (and a test failure) when it fails.
inline GVariant* call(const char* interface, const char* method, GVariant* parameters) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return reply;
}

// The template's server with `capabilities` (space-separated), output in `log`; ended with this object.
class Server {
 public:
  Server(const std::string& capabilities, const std::filesystem::path& log) {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                 R"({"capabilities": ")" + capabilities + R"("})"},
        log);
    EXPECT_TRUE(wait_until([] { return name_has_owner(kName); }));
  }
  ~Server() {
    child_->stop();
    wait_until([] { return !name_has_owner(kName); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  std::unique_ptr<Child> child_;
};

struct NotifyCall {
  std::string application;
  guint32 replaces = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::string desktop_entry;  // the hint
};

// The Notify calls the server got, in order.
inline std::vector<NotifyCall> notify_calls() {
  std::vector<NotifyCall> calls;
  GVariant* reply = call("org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (reply == nullptr) return calls;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    guint64 when = 0;
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    g_variant_get_child(list, i, "(t&s@av)", &when, &method, &args);
    if (std::string_view(method) == "Notify") {
      const auto arg = [&](gsize index) {
        GVariant* boxed = g_variant_get_child_value(args, index);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      const auto text = [&](gsize index) {
        GVariant* value = arg(index);
        std::string copy = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return copy;
      };
      NotifyCall notify;
      notify.application = text(0);
      notify.summary = text(3);
      notify.body = text(4);
      GVariant* value = arg(1);
      notify.replaces = g_variant_get_uint32(value);
      g_variant_unref(value);
      value = arg(5);
      for (gsize a = 0; a < g_variant_n_children(value); ++a) {
        const gchar* action = nullptr;
        g_variant_get_child(value, a, "&s", &action);
        notify.actions.emplace_back(action);
      }
      g_variant_unref(value);
      value = arg(6);
      const gchar* hint = nullptr;
      if (g_variant_lookup(value, "desktop-entry", "&s", &hint)) notify.desktop_entry = hint;
      g_variant_unref(value);
      calls.push_back(std::move(notify));
    }
    g_variant_unref(args);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

// The server itself sends `signal` of its interface with the body `arguments` (floating references,
// taken) under `signature`, whatever the signal should carry.
inline void emit(const char* signal, const char* signature, std::initializer_list<GVariant*> arguments) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  for (GVariant* argument : arguments) g_variant_builder_add(&args, "v", argument);
  GVariant* reply =
      call("org.freedesktop.DBus.Mock", "EmitSignal", g_variant_new("(sssav)", kName, signal, signature, &args));
  if (reply != nullptr) g_variant_unref(reply);
}

// The server says that the user chose `action` on its notification `id` ("default": a click on it).
inline void emit_action(guint32 id, const char* action) {
  emit("ActionInvoked", "us", {g_variant_new_uint32(id), g_variant_new_string(action)});
}

}  // namespace halvenor::testing::notification_server
