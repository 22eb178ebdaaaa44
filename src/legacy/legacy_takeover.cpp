#include "legacy/legacy_takeover.hpp"

#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "connection/utf8.hpp"
#include "legacy/legacy_detection.hpp"
#include "legacy/migration_state.hpp"
#include "runtime/sync_lock.hpp"

namespace halvenor::legacy {

namespace {

constexpr std::size_t kMaxReleaseTrustBytes = std::size_t{1} << 20;

// Puts the earlier stored text back when this takeover replaced it; a failure is passed over, as
// nothing better can be done with it here.
struct EarlierClient {
  const connection::SecretStore& store;
  std::optional<support::SecretString> text;
  bool replaced = false;

  void restore() {
    if (replaced && text) (void)store.write(text->view());
    replaced = false;
  }
};

}  // namespace

support::SecretString stored_client_text(const LegacyInstallation& installation, std::string_view client_token,
                                         const support::Json& release_trust) {
  using connection::append_json_string;
  support::SecretString out;
  out.append(R"({"client":{"clientToken":)");
  append_json_string(out, client_token);
  out.append(R"(,"displayName":)");
  append_json_string(out, installation.display_name);
  out.append(R"(,"id":)");
  append_json_string(out, installation.client_id);
  out.append(R"(,"providers":[)");
  for (std::size_t i = 0; i < installation.providers.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, installation.providers[i]);
  }
  out.append(R"(],"updatePolicy":)");
  append_json_string(out, installation.update_policy);
  out.append(R"(},"credentials":{},"releaseTrust":)");
  out.append(support::write_json(release_trust));  // Json keeps every object's keys in byte order
  out.append(R"(,"source":"legacy-takeover"})");
  return out;
}

std::optional<std::string> parse_stored_client_id(std::string_view text) {
  const auto parsed = support::parse_json(text, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto client = parsed->find("client");
  if (client == parsed->end() || !client->is_object()) return std::nullopt;
  const auto id = client->find("id");
  if (id == client->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::expected<MigrationState, LegacyError> take_over_legacy_installation(
    const std::filesystem::path& profile_folder, const LegacyInstallation& installation,
    std::string_view client_token, const connection::SecretStore& store, LegacySchedulerOps& operations,
    std::string_view started_at) {
  // The stored-client reader refuses such a client: adopting it would leave nothing able to sync.
  if (installation.client_id.empty() || installation.client_id.size() > connection::kMaxClientIdBytes ||
      connection::utf8::trim_white_space(installation.display_name).empty()) {
    return std::unexpected(LegacyError::invalid("receipt field"));
  }

  auto previous = store.read();
  if (!previous) return std::unexpected(LegacyError::credential());
  EarlierClient earlier{.store = store, .text = std::move(*previous)};

  const auto release_trust = read_legacy_json(installation.release_trust_file, kMaxReleaseTrustBytes);
  if (!release_trust) return std::unexpected(LegacyError::invalid("release trust"));
  const auto text = stored_client_text(installation, client_token, *release_trust);

  const auto previous_id = earlier.text ? parse_stored_client_id(earlier.text->view()) : std::nullopt;
  const bool names_other_client = previous_id && *previous_id != installation.client_id;

  auto state = read_migration_state(profile_folder);
  if (!state || state->phase != MigrationPhase::adopted || state->legacy_client_id != installation.client_id) {
    state = MigrationState{.version = 1,
                           .phase = MigrationPhase::adopted,
                           .legacy_client_id = installation.client_id,
                           .scheduler = installation.scheduler,
                           .replaced_client_id = names_other_client ? previous_id : std::nullopt,
                           .started_at = std::string(started_at),
                           .error = std::nullopt};
  }

  if (!earlier.text || !previous_id || names_other_client) {
    if (!store.write(text.view())) return std::unexpected(LegacyError::credential());
    earlier.replaced = true;
  }

  if (auto written = write_migration_state(profile_folder, *state); !written) {
    earlier.restore();
    return std::unexpected(written.error());
  }

  if (!runtime::sync_lock_available(profile_folder)) {
    earlier.restore();
    return std::move(*state);
  }

  const auto backup = legacy_backup_dir(profile_folder);
  const auto disabled = operations.disable_scheduler_entry(installation.scheduler, backup);
  if (disabled) {
    state->phase = MigrationPhase::disabled;
    if (auto written = write_migration_state(profile_folder, *state); !written) {
      earlier.restore();
      return std::unexpected(written.error());
    }
    return std::move(*state);
  }

  (void)operations.enable_scheduler_entry(installation.scheduler, backup);
  earlier.restore();
  state->phase = MigrationPhase::rolled_back;
  state->error = debug_form(disabled.error());
  if (auto written = write_migration_state(profile_folder, *state); !written) return std::unexpected(written.error());
  return std::unexpected(disabled.error());
}

}  // namespace halvenor::legacy
