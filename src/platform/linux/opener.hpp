#pragma once
// Opening pages in the user's default browser through GIO: the desktop's handler for the URL's scheme
// is started directly with the URL as one argument, never through a shell.

#include <expected>
#include <string>
#include <string_view>

#include "platform/opener.hpp"

namespace halvenor::platform::linux_impl {

class GioOpener final : public Opener {
 public:
  // Callable from any thread. Fails when the URL holds a NUL byte, no handler is registered for its
  // scheme, or the handler cannot be started.
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
};

}  // namespace halvenor::platform::linux_impl
