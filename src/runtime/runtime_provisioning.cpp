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
#include "runtime/runtime_folders.hpp"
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

// A name of our own beside the runtimes for one download; no runtime id can take it. What a download
// cut short leaves under such a name goes with the next provisioning (remove_installation_leftovers).
fs::path download_file(const fs::path& runtime_folder) {
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  std::array<char, random.size() * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  return runtime_folder / (std::string(kDownloadPrefix) + hex.data());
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

// Under the runtime folder's lock, so that no other installation (of this process or another) can
// sweep the file away or unpack beside it.
std::expected<RuntimePointer, RuntimeError> download_and_install(const ProvisioningSettings& settings,
                                                                 const support::HttpClient& client,
                                                                 const RuntimeFolderLock& held,
                                                                 const fs::path& runtime_folder,
                                                                 const VerifiedRuntime& verified) {
  const RemovedOnExit archive{download_file(runtime_folder)};
  // A large archive on a slow link may take up to the client's whole-request bound, its ceiling, while
  // it keeps coming; a link that goes quiet is given up long before.
  auto downloaded = bounded_download(client.cut_when_idle(kArchiveIdleLimit),
                                     settings.download_origin + verified.archive_path, archive.path,
                                     static_cast<std::size_t>(verified.manifest.archive_size));
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));

  // The download measured the bytes as it wrote them: the archive is read once more, to unpack it.
  auto job = support::blocking_pool().run_blocking(
      [&held, &runtime_folder, &verified, path = archive.path,
       measured = MeasuredArchive{.size = downloaded->size, .sha256 = downloaded->sha256}] {
        return install_client_runtime_from_file(held, runtime_folder, verified.manifest, path, measured);
      });
  auto installed = job.get();
  if (!installed) {
    return std::unexpected(
        RuntimeError{.kind = RuntimeErrorKind::LocalFilesystem, .detail = "the installation did not complete"});
  }
  return std::move(*installed);
}

// The installed runtime can serve: the signed runtime itself, or a newer one.
bool serves(const std::optional<RuntimePointer>& installed, const RuntimeManifest& manifest) {
  return installed && (installed->runtime_id == manifest.runtime_id || manifest_is_older(manifest, *installed));
}

// Failures after which an installed runtime stays in use: the archive could not be fetched, or the
// release could not be installed (a release failing its self-test must not stop every sync). An archive
// that arrived but is not the signed one is a failed verification, and the user has to learn of it.
bool installed_runtime_stays(RuntimeErrorKind kind) {
  return kind != RuntimeErrorKind::ArchiveMismatch;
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

  // The index is small: the shared client's bound applies to it whichever client the caller has.
  auto body = bounded_get(client.bounded_to(support::shared_request_timeout),
                          settings.download_origin + std::string(kRuntimeIndexPath), kRuntimeIndexLimit);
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
  if (serves(installed, verified->manifest)) {
    // What an installation cut short left behind goes now, unless an installation runs.
    if (const auto held = RuntimeFolderLock::try_acquire(runtime_folder)) remove_installation_leftovers(runtime_folder);
    return std::move(*installed);
  }

  std::error_code error;
  fs::create_directories(runtime_folder, error);
  if (error) return std::unexpected(filesystem_error(error));
  // A caller with a bound in all waits for another installation only that long, then goes on with
  // what is installed: that installation may be a download of its own taking minutes.
  const auto deadline = client.deadline();
  auto held = deadline ? RuntimeFolderLock::acquire_until(runtime_folder, *deadline)
                       : std::optional(RuntimeFolderLock::acquire(runtime_folder));
  if (!held) {
    if (installed) return std::move(*installed);
    return std::unexpected(RuntimeError{.kind = RuntimeErrorKind::Transport,
                                        .detail = "no time left while another installation held the runtime folder"});
  }
  remove_installation_leftovers(runtime_folder);
  // Another installation may have put it in place while this one waited for the lock.
  installed = read_runtime_pointer(runtime_folder, kCurrentPointerFile);
  if (serves(installed, verified->manifest)) return std::move(*installed);

  auto result = download_and_install(settings, client, *held, runtime_folder, *verified);
  if (!result && installed && installed_runtime_stays(result.error().kind)) return std::move(*installed);
  return result;
}

std::expected<RuntimePointer, RuntimeError> RuntimeProvisioning::ensure_client_runtime(
    const support::HttpClient& client, const fs::path& home) {
  return runtime::ensure_client_runtime(settings_, client, home);
}

void RuntimeProvisioning::check_runtime_health(const fs::path& home, bool legacy_takeover_pending) {
  runtime::check_runtime_health(home, legacy_takeover_pending, [](const RuntimePointer& pointer, const fs::path& script) {
    // A hung self-check must not hold up the restore that waits for this check.
    return read_runtime_capabilities_within(pointer, script, kRuntimeCheckTimeLimit);
  });
}

}  // namespace halvenor::runtime
