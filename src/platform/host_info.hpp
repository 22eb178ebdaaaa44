#pragma once

// What the program tells the service about the computer it runs on: the host name and the name of the
// user running it, and where that user's profile folder is. Plain POSIX lookups; the callers decide
// what an unusable answer is replaced with.

#include <filesystem>
#include <optional>
#include <string>

namespace halvenor::platform {

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // The host name as the system reports it, unchecked; nullopt when the lookup fails.
  [[nodiscard]] virtual std::optional<std::string> host_name() const = 0;
  // The login name of the user running the program, unchecked; nullopt when it cannot be found.
  [[nodiscard]] virtual std::optional<std::string> user_name() const = 0;
  // The user's home folder (absolute); nullopt when it cannot be found.
  [[nodiscard]] virtual std::optional<std::filesystem::path> profile_folder() const = 0;

 protected:
  HostInfo() = default;
  HostInfo(const HostInfo&) = default;
  HostInfo& operator=(const HostInfo&) = default;
};

// gethostname(2), the passwd entry of the real user id, and $HOME (else the passwd entry's folder).
class SystemHostInfo final : public HostInfo {
 public:
  [[nodiscard]] std::optional<std::string> host_name() const override;
  [[nodiscard]] std::optional<std::string> user_name() const override;
  [[nodiscard]] std::optional<std::filesystem::path> profile_folder() const override;
};

}  // namespace halvenor::platform
