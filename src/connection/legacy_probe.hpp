#pragma once

// How connecting asks about an installation made from a terminal. While one waits to be taken over, a
// browser connection would create a second identity for the computer, so the start hands the computer
// to the takeover instead.

#include <filesystem>

namespace halvenor::connection {

class LegacyProbe {
 public:
  virtual ~LegacyProbe() = default;
  // Whether an installation made from a terminal in `profile_folder` waits to be taken over.
  [[nodiscard]] virtual bool takeover_needed(const std::filesystem::path& profile_folder) = 0;
  // Starts the sync run that takes it over, without launching the sync client; returns at once.
  virtual void start_takeover_sync() = 0;

 protected:
  LegacyProbe() = default;
  LegacyProbe(const LegacyProbe&) = default;
  LegacyProbe& operator=(const LegacyProbe&) = default;
};

// Until the takeover exists: no terminal installation ever waits.
class NoLegacyInstallation final : public LegacyProbe {
 public:
  [[nodiscard]] bool takeover_needed(const std::filesystem::path&) override { return false; }
  void start_takeover_sync() override {}
};

}  // namespace halvenor::connection
