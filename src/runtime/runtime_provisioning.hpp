#pragma once
// Provisioning: every call fetches the signed runtime index, verifies the envelope for this
// computer's target, keeps the installed runtime when it is the signed one (or newer), and otherwise
// downloads the archive to a file of its own in the runtime folder and has it installed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "connection/test_settings.hpp"
#include "runtime/client_runtime.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/runtime_pointer.hpp"
#include "support/http_client.hpp"

namespace halvenor::runtime {

// The service's origin for downloads, the console's built-in origin; the origin variables of the
// service API never move it.
inline constexpr std::string_view kRuntimeDownloadOrigin = "https://console.zentrik.example";
inline constexpr std::string_view kRuntimeIndexPath = "/downloads/client-runtime/latest.json";
inline constexpr std::size_t kRuntimeIndexLimit = 262'144;
// An archive download ends by the caller's whole-request bound (its ceiling: 600 s for the sync run's
// client, 20 s for the shared one) and is cut sooner once no byte has arrived for this long. The index
// keeps the shared client's bound (support::shared_request_timeout).
inline constexpr std::chrono::seconds kArchiveIdleLimit{30};

// Where provisioning looks and whom it trusts.
struct ProvisioningSettings {
  std::string download_origin;  // "https://host[:port]", no trailing slash
  std::vector<connection::ReleaseKey> release_keys;
  std::string target;  // "linux-x86_64"
};

// The program's own: the built-in origin, the pinned release key and this build's target.
[[nodiscard]] ProvisioningSettings production_provisioning_settings();
// The program's own with what an automation build's environment replaces (origin, release key).
[[nodiscard]] ProvisioningSettings provisioning_settings(const connection::TestOverrides& overrides);

// GET `url` with no headers of our own: the body, or Transport (not sent, no answer, body cut),
// HttpStatus (outside 200..299, decided before any length is looked at, body unread) or TooLarge
// "too large" (declared or actual length over `limit`; exactly `limit` is accepted).
[[nodiscard]] std::expected<std::string, RuntimeError> bounded_get(const support::HttpClient& client,
                                                                   std::string_view url, std::size_t limit);

// bounded_get with the body streamed to `file` (complete or not there at all). A file that cannot be
// written is LocalFilesystem.
[[nodiscard]] std::expected<support::DownloadedFile, RuntimeError> bounded_download(
    const support::HttpClient& client, std::string_view url, const std::filesystem::path& file, std::size_t limit);

// The runtime to use for the profile folder `home`, fetched with `client`'s trust and connect bound:
// the index within the shared client's 20 s (or `client`'s bound when shorter), the archive within
// `client`'s whole-request bound and while it keeps coming (kArchiveIdleLimit). A client with a
// deadline (HttpClient::ending_by) bounds the whole call but the installation of an archive that
// arrived in time: the requests and the wait for another installation's lock; a wait that runs out
// returns the installed runtime (Transport without one). Failures of the index, its parsing and its
// verification always end the call. Once the index has verified, a failed download or installation
// leaves an installed runtime in use and its pointer is returned; an archive that is not the signed
// one (ArchiveMismatch) never does. A download and its installation run under the RuntimeFolderLock,
// after what earlier installations left when they were cut short has been removed.
[[nodiscard]] std::expected<RuntimePointer, RuntimeError> ensure_client_runtime(const ProvisioningSettings& settings,
                                                                                const support::HttpClient& client,
                                                                                const std::filesystem::path& home);

// The client runtime of the program.
class RuntimeProvisioning final : public ClientRuntime {
 public:
  explicit RuntimeProvisioning(ProvisioningSettings settings) : settings_(std::move(settings)) {}

  [[nodiscard]] std::expected<RuntimePointer, RuntimeError> ensure_client_runtime(
      const support::HttpClient& client, const std::filesystem::path& home) override;
  void check_runtime_health(const std::filesystem::path& home, bool legacy_takeover_pending) override;

  [[nodiscard]] const ProvisioningSettings& settings() const noexcept { return settings_; }

 private:
  ProvisioningSettings settings_;
};

}  // namespace halvenor::runtime
