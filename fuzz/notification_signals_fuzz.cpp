// sources: platform/linux/notification_signals.cpp
// packages: glib-2.0
// Any bytes as the body of a notification server's signal, of any type: the input is a GVariant type
// string, a zero byte and the serialised body (untrusted, as a peer on the bus could send it); without a
// valid type the bytes are read as the body of each signal's own type. The readers never crash and read
// only bodies of their signal's own type, giving exactly what the body holds.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/notification_signals.hpp"

namespace {

using namespace halvenor::platform::linux_impl;

void check(GVariant* body) {
  const auto invoked = read_action_invoked(body);
  if (invoked) {
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(us)"))) std::abort();
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(body, "(u&s)", &id, &action);
    if (id != invoked->id || action == nullptr || invoked->action != action) std::abort();
  } else if (g_variant_is_of_type(body, G_VARIANT_TYPE("(us)"))) {
    std::abort();
  }
  const auto closed = read_notification_closed(body);
  if (closed.has_value() != static_cast<bool>(g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)")))) std::abort();
  if (closed) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(body, "(uu)", &id, &reason);
    if (id != *closed) std::abort();
  }
}

// The body read from untrusted bytes, as GLib reads a message's body.
void check_as(const char* type, const std::uint8_t* data, std::size_t size) {
  gpointer copy = g_memdup2(data, size);
  GVariant* body = g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE(type), copy, size, FALSE, g_free, copy));
  check(body);
  g_variant_unref(body);
}

}  // namespace

// A GLib assertion that fails inside a reader (a value read as another type) is a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (read_action_invoked(nullptr) || read_notification_closed(nullptr)) std::abort();
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size < 64 ? size : 64));
  if (end != nullptr) {
    const std::string type(reinterpret_cast<const char*>(data), static_cast<std::size_t>(end - data));
    // A definite type only: a value is always of one.
    if (g_variant_type_string_is_valid(type.c_str()) && g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) {
      check_as(type.c_str(), end + 1, size - static_cast<std::size_t>(end + 1 - data));
      return 0;
    }
  }
  for (const char* type : {"(us)", "(uu)", "(s)", "(u)", "()"}) check_as(type, data, size);
  return 0;
}
