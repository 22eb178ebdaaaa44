// sources: legacy/*.cpp runtime/*.cpp connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson zlib
// Any bytes as the files of an installation made from a terminal, split at NUL bytes into the receipt
// (scheduled-task.json), the terminal record (terminal.json), the launcher script, the credential file
// and the notice of an ended terminal connection: the readers never crash; a detected installation
// has its fields within their rules, and a launch agent's property list lies in the launch-agent
// folder and is named by its label; a token has no white space; the launcher removal deletes only a
// task that the legacy installer named; a notice's client id written back is read again the same.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "connection/provider_ids.hpp"
#include "fuzz_home.hpp"
#include "legacy/legacy_cleanup.hpp"
#include "legacy/legacy_detection.hpp"
#include "legacy/scheduler_ops.hpp"
#include "support/files.hpp"

namespace {

using namespace halvenor;
using namespace halvenor::legacy;

// Runs nothing; remembers what it was asked to delete.
class RecordingOps final : public LegacySchedulerOps {
 public:
  std::optional<LegacyScheduler> deleted;

  std::expected<void, LegacyError> disable_scheduler_entry(const LegacyScheduler&,
                                                           const std::filesystem::path&) override {
    return {};
  }
  std::expected<void, LegacyError> enable_scheduler_entry(const LegacyScheduler&,
                                                          const std::filesystem::path&) override {
    return {};
  }
  std::expected<void, LegacyError> delete_scheduler_entry(const LegacyScheduler& scheduler,
                                                          const std::filesystem::path&) override {
    deleted = scheduler;
    return {};
  }
  std::expected<support::SecretString, LegacyError> decrypt_credential_file(const std::filesystem::path&) override {
    return support::SecretString::copy_of("token");
  }
};

bool has_white_space(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

void check_installation(const std::filesystem::path& home, const LegacyInstallation& installation) {
  for (const auto* text : {&installation.client_id, &installation.display_name, &installation.control_plane_url}) {
    if (text->empty() || text->size() > kMaxReceiptFieldBytes) std::abort();
  }
  if (installation.providers.empty() || connection::retain_known_providers(installation.providers) != installation.providers) {
    std::abort();
  }
  if (installation.update_policy != "manual" && installation.update_policy != "automatic") std::abort();
  if (const auto* job = std::get_if<LaunchdJob>(&installation.scheduler)) {
    if (!job->label.starts_with(kLaunchdLabelPrefix)) std::abort();
    if (job->plist.parent_path() != home / "Library" / "LaunchAgents" || job->plist.filename() != job->label + ".plist") {
      std::abort();
    }
  } else if (const auto* task = std::get_if<ScheduledTask>(&installation.scheduler)) {
    if (task->name.empty()) std::abort();
  }
}

void check_token(const LegacyInstallation& installation) {
  RecordingOps operations;
  const auto token = read_legacy_client_token(installation, operations);
  if (!token) return;
  const auto text = token->view();
  if (text.empty() || text.size() > kMaxLegacyTokenBytes || has_white_space(text)) std::abort();
}

void check_launcher_removal(const std::filesystem::path& home) {
  const auto client = support::DataFolder(home).client();
  fuzzing::remove_file(client / "credential.dpapi");
  RecordingOps operations;
  (void)remove_legacy_launcher(home, operations);
  if (operations.deleted) {
    const auto* task = std::get_if<ScheduledTask>(&*operations.deleted);
    if (task == nullptr || task->name.size() > kMaxReceiptFieldBytes ||
        !(task->name.starts_with("Halvenor Sync (") || task->name.starts_with("Zentrik Sync ("))) {
      std::abort();
    }
  }
}

void check_notice(const std::filesystem::path& home) {
  const auto id = read_ended_terminal_connection(home);
  if (!id) return;
  if (id->empty() || id->size() > 64) std::abort();
  fuzzing::write_file(ended_terminal_connection_path(home), ended_connection_text("2026-03-01T12:00:00Z", *id));
  if (read_ended_terminal_connection(home) != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& home = fuzzing::fuzz_home();
  const support::DataFolder folder(home);
  const auto client = folder.client();
  const std::array parts = {client / "scheduled-task.json", client / "terminal.json", client / "sync-client.sh",
                            client / "credential", ended_terminal_connection_path(home)};
  fuzzing::write_parts(input, parts);
  // The same launcher script for either scheduler.
  std::error_code ignored;
  std::filesystem::remove(client / "sync-client.ps1", ignored);
  std::filesystem::copy_file(client / "sync-client.sh", client / "sync-client.ps1", ignored);
  fuzzing::write_file(client / "credential.dpapi", "protected");
  fuzzing::write_file(client / "release-trust.json", R"({"keys":{},"version":1})");

  if (const auto config = read_terminal_config(home)) {
    if (config->client_id.empty() || config->client_id.size() > 64 || config->providers.empty()) std::abort();
  }
  const auto installation = detect_legacy_installation(home);
  if (installation) {
    check_installation(home, *installation);
    check_token(*installation);
  } else if (installation.error().kind != connection::LegacyErrorKind::NotFound &&
             installation.error().kind != connection::LegacyErrorKind::Invalid &&
             installation.error().kind != connection::LegacyErrorKind::Credential) {
    std::abort();  // detection only reads
  }
  check_launcher_removal(home);
  check_notice(home);
  return 0;
}
