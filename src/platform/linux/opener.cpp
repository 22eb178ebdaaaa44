/*
 * Implements Opener by handing the URL to GIO, which launches the default handler for the URL's
 * scheme.
 */
#include "platform/linux/opener.hpp"

#include <gio/gio.h>

namespace halvenor::platform::linux_impl {

std::expected<void, std::string> GioOpener::open_url(std::string_view url) {
  // An embedded NUL would silently cut the URL short once it is passed on as a C string.
  if (url.find('\0') != std::string_view::npos) return std::unexpected(std::string("URL holds a NUL byte"));
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // The message is copied out before g_clear_error frees the GError that owns it.
    std::string message = error != nullptr ? error->message : "the default browser could not be started";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace halvenor::platform::linux_impl
