#pragma once
// Watching the private session bus as a monitor (org.freedesktop.DBus.Monitoring), from a connection of the
// test's own: the test sees the calls a program sends, and the bus's answers, without being in their way.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::testing {

// Hands each message that one of `rules` (match rules; none: every message) matches to `seen`, on the
// connection's own thread, from construction until destruction.
class BusMonitor {
 public:
  using Seen = std::function<void(GDBusMessage*)>;

  BusMonitor(const std::vector<std::string>& rules, Seen seen) : state_(std::make_shared<State>()) {
    state_->seen = std::move(seen);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection_ == nullptr) return;
    // The filter may still run once it is removed: it holds the state until GLib lets it go.
    filter_ = g_dbus_connection_add_filter(connection_, &BusMonitor::filter, new std::shared_ptr<State>(state_),
                                           [](gpointer state) { delete static_cast<std::shared_ptr<State>*>(state); });
    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("as"));
    for (const auto& rule : rules) g_variant_builder_add(&wanted, "s", rule.c_str());
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                  g_variant_new("(asu)", &wanted, 0U), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  -1, nullptr, nullptr);
    monitoring_ = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~BusMonitor() {
    {
      const std::lock_guard held(state_->lock);
      state_->seen = nullptr;
    }
    if (connection_ == nullptr) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  [[nodiscard]] bool monitoring() const { return monitoring_; }

 private:
  struct State {
    std::mutex lock;
    Seen seen;
  };

  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
    // What the bus sends this connection itself (its answer to BecomeMonitor) goes on as usual.
    const char* destination = g_dbus_message_get_destination(message);
    const char* own = g_dbus_connection_get_unique_name(connection);
    if (!incoming || (destination != nullptr && own != nullptr && std::string_view(destination) == own)) {
      return message;
    }
    const auto& state = *static_cast<std::shared_ptr<State>*>(data);
    {
      const std::lock_guard held(state->lock);
      if (state->seen) state->seen(message);
    }
    // A monitor never answers what it watches.
    g_object_unref(message);
    return nullptr;
  }

  std::shared_ptr<State> state_;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  bool monitoring_ = false;
};

// A method call as the bus carried it.
struct BusCall {
  std::string sender;
  std::uint32_t serial = 0;
  std::string path;
  std::string interface;
  std::string member;
  // When the monitor saw it: no earlier than the caller sent it.
  std::chrono::steady_clock::time_point seen;
  // The bus's policy refused it: the bus answered AccessDenied itself and the destination never heard it.
  bool refused = false;
};

// Every method call on the bus from construction on.
class BusCalls {
 public:
  BusCalls()
      : monitor_({"type='method_call'", "type='error',sender='org.freedesktop.DBus'"},
                 [this](GDBusMessage* message) { record(message); }) {}

  [[nodiscard]] bool monitoring() const { return monitor_.monitoring(); }

  [[nodiscard]] std::vector<BusCall> calls() const {
    const std::lock_guard held(lock_);
    return calls_;
  }

 private:
  void record(GDBusMessage* message) {
    const auto text = [](const char* value) { return value != nullptr ? std::string(value) : std::string(); };
    const std::lock_guard held(lock_);
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      calls_.push_back({.sender = text(g_dbus_message_get_sender(message)),
                        .serial = g_dbus_message_get_serial(message),
                        .path = text(g_dbus_message_get_path(message)),
                        .interface = text(g_dbus_message_get_interface(message)),
                        .member = text(g_dbus_message_get_member(message)),
                        .seen = std::chrono::steady_clock::now()});
      return;
    }
    if (text(g_dbus_message_get_error_name(message)) != "org.freedesktop.DBus.Error.AccessDenied") return;
    // The bus refuses a call as it comes, so the call is among the last seen.
    const std::string caller = text(g_dbus_message_get_destination(message));
    const std::uint32_t serial = g_dbus_message_get_reply_serial(message);
    const auto refused = std::ranges::find_if(calls_.rbegin(), calls_.rend(), [&](const BusCall& call) {
      return call.serial == serial && call.sender == caller;
    });
    if (refused != calls_.rend()) refused->refused = true;
  }

  mutable std::mutex lock_;
  std::vector<BusCall> calls_;
  // Last: it calls record() until it is destroyed, before the records are.
  BusMonitor monitor_;
};

}  // namespace halvenor::testing
