#pragma once
// A method that the private session bus refuses while a test holds it, as a desktop's own policy (a
// sandbox, a hardened keyring setup) may refuse it: every caller gets the bus's AccessDenied and the
// service never hears the call.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "testing/polling.hpp"
#include "testing/private_session.hpp"

namespace halvenor::testing {

// Whether the session bus's policy refuses calls of `interface`.`member`. Asked of the bus itself, which
// has no such method: a call it lets through comes back as an unknown method or interface.
inline bool bus_refuses(const std::string& interface, const std::string& member) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", interface.c_str(),
                                                member.c_str(), nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                &error);
  bool refused = false;
  if (error != nullptr) {
    gchar* name = g_dbus_error_get_remote_error(error);
    refused = name != nullptr && std::string(name) == "org.freedesktop.DBus.Error.AccessDenied";
    g_free(name);
    g_error_free(error);
  }
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
  return refused;
}

// Refuses `interface`.`member` on the session's bus from construction until destruction, whoever calls it.
// A mandatory policy, which overrides the session's allow-all; each change waits until the bus applies it.
class RefusedMethod {
 public:
  RefusedMethod(const PrivateSession& session, std::string interface, std::string member)
      : interface_(std::move(interface)),
        member_(std::move(member)),
        file_(session.policies() / ("refuse-" + interface_ + "." + member_ + ".conf")) {
    std::ofstream(file_) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><policy context=\"mandatory\"><deny send_interface=\""
                         << interface_ << "\" send_member=\"" << member_ << "\"/></policy></busconfig>\n";
    EXPECT_TRUE(reload(true)) << "the bus does not refuse " << interface_ << "." << member_;
  }
  ~RefusedMethod() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    EXPECT_TRUE(reload(false)) << "the bus still refuses " << interface_ << "." << member_;
  }
  RefusedMethod(const RefusedMethod&) = delete;
  RefusedMethod& operator=(const RefusedMethod&) = delete;

 private:
  bool reload(bool refused) {
    GVariant* reply = bus_call("ReloadConfig", nullptr, "()");
    if (reply != nullptr) g_variant_unref(reply);
    return wait_until([&] { return bus_refuses(interface_, member_) == refused; });
  }

  std::string interface_;
  std::string member_;
  std::filesystem::path file_;
};

}  // namespace halvenor::testing
