#include "runtime/runtime_provisioning.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "connection/authorization_api.hpp"
#include "runtime/release_key.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "runtime/runtime_feed.hpp"
#include "runtime/runtime_health.hpp"
#include "runtime/runtime_installation.hpp"
#include "runtime/runtime_order.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/task_pool.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;

RuntimeError too_large() { return RuntimeError{.kind = RuntimeErrorKind::TooLarge, .detail = "too large"}; }

// The client's failure as provisioning names it. Only `file` (a download's own file) is local.
RuntimeError from_http_error(const support::HttpError& error) {
  switch (error.kind) {
    case support::HttpErrorKind::too_large:
      return too_large();
    case support::HttpErrorKind::file:
      return RuntimeError{.kind = RuntimeErrorKind::LocalFilesystem, .detail = error.detail};
    case support::HttpErrorKind::transport:
    case support::HttpErrorKind::setup:
      break;
  }
  return RuntimeError{.kind = RuntimeErrorKind::Transport, .detail = error.detail};
}

RuntimeError status_error(int status) {
  return RuntimeError{.kind = RuntimeErrorKind::HttpStatus,
                      .detail = {},
                      .http_status = static_cast<std::uint16_t>(status)};
}

// A name of our own beside the runtimes for one download; the installation's clean-up removes only
// folders, and this file goes once the installation has read it.
fs::path download_file(const fs::path& runtime_folder) {
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  std::array<char, random.size() * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  return runtime_folder / (std::string(".download-") + hex.data());
}

// Removes the downloaded archive whatever happens to the installation.
struct RemovedOnExit {
  explicit RemovedOnExit(fs::path file) : path(std::move(file)) {}
  fs::path path;
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

std::expected<RuntimePointer, RuntimeError> download_and_install(const ProvisioningSettings& settings,
                                                                 const support::HttpClient& client,
                                                                 const fs::path& runtime_folder,
                                                                 const VerifiedRuntime& verified) {
  std::error_code error;
  fs::create_directories(runtime_folder, error);
  if (error) return std::unexpected(filesystem_error(error));
  const RemovedOnExit archive{download_file(runtime_folder)};
  auto downloaded = bounded_download(client, settings.download_origin + verified.archive_path, archive.path,
                                     static_cast<std::size_t>(verified.manifest.archive_size));
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));

  // The download measured the bytes as it wrote them: the archive is read once more, to unpack it.
  auto job = support::blocking_pool().run_blocking(
      [&runtime_folder, &verified, path = archive.path,
       measured = MeasuredArchive{.size = downloaded->size, .sha256 = downloaded->sha256}] {
        return install_client_runtime_from_file(runtime_folder, verified.manifest, path, measured);
      });
  auto installed = job.get();
  if (!installed) {
    return std::unexpected(
        RuntimeError{.kind = RuntimeErrorKind::LocalFilesystem, .detail = "the installation did not complete"});
  }
  return std::move(*installed);
}

}  // namespace

ProvisioningSettings production_provisioning_settings() {
  ProvisioningSettings settings{.download_origin = std::string(kRuntimeDownloadOrigin),
                                .release_keys = {},
                                .target = std::string(connection::kRuntimeTarget)};
  for (const auto& key : pinned_release_keys) {
    settings.release_keys.push_back({std::string(key.key_id), std::string(key.public_key)});
  }
  return settings;
}

ProvisioningSettings provisioning_settings(const connection::TestOverrides& overrides) {
  auto settings = production_provisioning_settings();
  if (overrides.download_origin) settings.download_origin = *overrides.download_origin;
  if (overrides.release_key) settings.release_keys = {*overrides.release_key};
  return settings;
}

std::expected<std::string, RuntimeError> bounded_get(const support::HttpClient& client, std::string_view url,
                                                     std::size_t limit) {
  auto response = client.get(url, limit);
  if (!response) return std::unexpected(from_http_error(response.error()));
  if (!response->success()) return std::unexpected(status_error(response->status));
  return std::move(response->body);
}

std::expected<support::DownloadedFile, RuntimeError> bounded_download(const support::HttpClient& client,
                                                                      std::string_view url, const fs::path& file,
                                                                      std::size_t limit) {
  auto response = client.download(url, file, limit);
  if (!response) return std::unexpected(from_http_error(response.error()));
  if (!response->success()) return std::unexpected(status_error(response->status));
  return std::move(response->body);
}

std::expected<RuntimePointer, RuntimeError> ensure_client_runtime(const ProvisioningSettings& settings,
                                                                  const support::HttpClient& client,
                                                                  const fs::path& home) {
  const fs::path runtime_folder = support::DataFolder(home).runtime();

  auto body = bounded_get(client, settings.download_origin + std::string(kRuntimeIndexPath), kRuntimeIndexLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  // The signed manifest is read as a generic value too, so repeated names keep their last value
  // there as everywhere in the index; the reader refuses nesting deeper than 127.
  const auto index = support::parse_json(*body, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!index) return std::unexpected(RuntimeError{.kind = RuntimeErrorKind::InvalidFeed, .detail = index.error()});

  std::vector<PinnedReleaseKey> keys;
  keys.reserve(settings.release_keys.size());
  for (const auto& key : settings.release_keys) keys.push_back({key.key_id, key.public_key});
  auto verified = verify_runtime_index(*index, keys, settings.target);
  if (!verified) return std::unexpected(std::move(verified.error()));

  std::optional<RuntimePointer> installed = read_runtime_pointer(runtime_folder, kCurrentPointerFile);
  if (installed && (installed->runtime_id == verified->manifest.runtime_id ||
                    manifest_is_older(verified->manifest, *installed))) {
    return std::move(*installed);
  }

  auto result = download_and_install(settings, client, runtime_folder, *verified);
  // A runtime that works stays in use when its successor cannot be fetched or installed: a release
  // failing its self-test must not stop every sync.
  if (!result && installed) return std::move(*installed);
  return result;
}

std::expected<RuntimePointer, RuntimeError> RuntimeProvisioning::ensure_client_runtime(
    const support::HttpClient& client, const fs::path& home) {
  return runtime::ensure_client_runtime(settings_, client, home);
}

void RuntimeProvisioning::check_runtime_health(const fs::path& home, bool legacy_takeover_pending) {
  runtime::check_runtime_health(home, legacy_takeover_pending, read_runtime_capabilities);
}

}  // namespace halvenor::runtime
