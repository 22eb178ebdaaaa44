#pragma once

// Opening a page in the user's default browser.

#include <expected>
#include <string>
#include <string_view>

namespace halvenor::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Asks the desktop to open `url`; success means the request was accepted, not that a page loaded.
  // The error is a diagnostic text, never shown in the window.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

 protected:
  Opener() = default;
  Opener(const Opener&) = default;
  Opener& operator=(const Opener&) = default;
};

}  // namespace halvenor::platform
