#pragma once

// Starting the program when the user logs in.

#include <expected>
#include <string>

namespace halvenor::platform {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // Errors are diagnostic texts, never shown in the window.
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;

 protected:
  LaunchAtLogin() = default;
  LaunchAtLogin(const LaunchAtLogin&) = default;
  LaunchAtLogin& operator=(const LaunchAtLogin&) = default;
};

}  // namespace halvenor::platform
