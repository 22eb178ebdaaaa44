/*
 * Turns a takeover's MigrationState into the text of migration.json in the companion folder and
 * back, and decides from detection plus that record whether a takeover is still needed. Writing
 * uses ordered JSON so keys come out in the record's order, and the scheduler variant becomes an
 * object told apart by its "kind" key. Reading caps the file size, keeps the last of duplicate
 * keys, and requires version 1, a known phase and a scheduler entry detection could give.
 * look_up_migration_state keeps "no file" apart from "a file that gives no record", while
 * read_migration_state folds both into none.
 */
#include "legacy/migration_state.hpp"

#include <array>

#include "connection/utf8.hpp"
#include "legacy/legacy_detection.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace halvenor::legacy {

namespace {

// Passed to read_bounded; a larger file is reported as Io "too large" rather than parsed.
constexpr std::size_t kMaxMigrationStateBytes = 1 << 20;

// The one table for both directions, phase to name and name to phase; a new phase needs an entry
// here, or it is written as "adopted" and can never be read back.
constexpr std::array<std::pair<MigrationPhase, std::string_view>, 4> kPhases = {{
    {MigrationPhase::adopted, "adopted"},
    {MigrationPhase::disabled, "disabled"},
    {MigrationPhase::finalized, "finalized"},
    {MigrationPhase::rolled_back, "rolled_back"},
}};

// An unknown name gives nullopt, which makes parse_migration_state reject the whole record.
std::optional<MigrationPhase> phase_of(std::string_view name) {
  for (const auto& [phase, text] : kPhases) {
    if (text == name) return phase;
  }
  return std::nullopt;
}

// Each variant alternative gets its own key set under "kind"; an alternative that is neither a
// task nor a launchd job is written as "not_installed".
std::expected<support::OrderedJson, LegacyError> scheduler_json(const LegacyScheduler& scheduler) {
  support::OrderedJson out = support::OrderedJson::object();
  if (const auto* task = std::get_if<ScheduledTask>(&scheduler)) {
    out["kind"] = "task_scheduler";
    out["name"] = task->name;
  } else if (const auto* job = std::get_if<LaunchdJob>(&scheduler)) {
    const auto plist = job->plist.string();
    // The JSON text needs a valid UTF-8 path; utf16_length yields nothing for invalid input, which
    // is turned into Io before anything is written.
    if (!connection::utf8::utf16_length(plist)) {
      return std::unexpected(LegacyError::io("plist path is not valid Unicode"));
    }
    out["kind"] = "launchd";
    out["label"] = job->label;
    out["plist"] = plist;
  } else {
    out["kind"] = "not_installed";
  }
  return out;
}

// Inverse of scheduler_json: nullopt for an unknown kind, or for a task without a name string or a
// job without both label and plist strings.
std::optional<LegacyScheduler> read_scheduler(const support::Json& value) {
  support::RecordReader reader(value);
  const auto kind = reader.field<std::string>("kind");
  if (!reader.ok()) return std::nullopt;
  if (kind == "task_scheduler") {
    auto name = reader.field<std::string>("name");
    if (!reader.ok()) return std::nullopt;
    return LegacyScheduler{ScheduledTask{std::move(name)}};
  }
  if (kind == "launchd") {
    auto label = reader.field<std::string>("label");
    auto plist = reader.field<std::string>("plist");
    if (!reader.ok()) return std::nullopt;
    return LegacyScheduler{LaunchdJob{std::move(label), std::filesystem::path(plist)}};
  }
  if (kind == "not_installed") return LegacyScheduler{NoScheduler{}};
  return std::nullopt;
}

// An absent value becomes null, so the key is present in every written record.
support::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? support::OrderedJson(*text) : support::OrderedJson(nullptr);
}

}  // namespace

std::filesystem::path migration_state_path(const std::filesystem::path& profile_folder) {
  return support::DataFolder(profile_folder).companion() / "migration.json";
}

std::filesystem::path legacy_backup_dir(const std::filesystem::path& profile_folder) {
  return support::DataFolder(profile_folder).companion() / "legacy-backup";
}

// Linear lookup in kPhases; a value missing from the table falls back to "adopted".
std::string_view phase_name(MigrationPhase phase) {
  for (const auto& [value, text] : kPhases) {
    if (value == phase) return text;
  }
  return "adopted";
}

std::expected<std::string, LegacyError> migration_state_text(const MigrationState& state) {
  // The scheduler is converted first, so a plist path that is not valid UTF-8 fails before any
  // output is built.
  auto scheduler = scheduler_json(state.scheduler);
  if (!scheduler) return std::unexpected(scheduler.error());
  support::OrderedJson out = support::OrderedJson::object();
  out["version"] = state.version;
  out["phase"] = phase_name(state.phase);
  out["legacyClientId"] = state.legacy_client_id;
  out["scheduler"] = std::move(*scheduler);
  out["replacedClientId"] = optional_text(state.replaced_client_id);
  out["startedAt"] = state.started_at;
  out["error"] = optional_text(state.error);
  return support::write_json_indented(out);
}

std::optional<MigrationState> parse_migration_state(std::string_view text) {
  // With keep_last, a key given twice takes its later value instead of failing the parse.
  const auto parsed = support::parse_json(text, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  MigrationState state;
  // Every field is read before the single ok() check, so one missing or mistyped field anywhere
  // rejects the record; a version other than 1 is rejected the same way.
  state.version = reader.field<std::uint32_t>("version");
  const auto phase = reader.field<std::string>("phase");
  state.legacy_client_id = reader.field<std::string>("legacyClientId");
  auto scheduler = reader.field("scheduler", read_scheduler);
  state.replaced_client_id = reader.optional_field<std::string>("replacedClientId");
  state.started_at = reader.field<std::string>("startedAt");
  state.error = reader.optional_field<std::string>("error");
  if (!reader.ok() || state.version != 1) return std::nullopt;
  // The phase string is checked only after the reader succeeded; e.g. "phase": "finished" yields
  // nullopt.
  const auto known_phase = phase_of(phase);
  if (!known_phase) return std::nullopt;
  state.phase = *known_phase;
  state.scheduler = std::move(scheduler);
  return state;
}

std::expected<std::optional<MigrationState>, LegacyError> look_up_migration_state(
    const std::filesystem::path& profile_folder) {
  const auto text = support::read_bounded(migration_state_path(profile_folder), kMaxMigrationStateBytes);
  if (!text) {
    // Only a missing file means no record; every other read failure is an error, because the file
    // may belong to a takeover under way.
    if (text.error() == support::ReadFailure::missing) return std::nullopt;
    const bool too_large = text.error() == support::ReadFailure::too_large;
    return std::unexpected(LegacyError::io(too_large ? "too large" : "unreadable"));
  }
  auto state = parse_migration_state(*text);
  if (!state) return std::unexpected(LegacyError::invalid("no migration record"));
  // The finalisation deletes what the record names: a scheduler entry that detection would not have
  // given (a file outside the launch agents' folder, a foreign label) is no record to act on.
  if (!is_detectable_scheduler(profile_folder, state->scheduler)) {
    return std::unexpected(LegacyError::invalid("scheduler entry not detectable"));
  }
  return state;
}

std::optional<MigrationState> read_migration_state(const std::filesystem::path& profile_folder) {
  return look_up_migration_state(profile_folder).value_or(std::nullopt);
}

std::expected<void, LegacyError> write_migration_state(const std::filesystem::path& profile_folder,
                                                       const MigrationState& state) {
  // The companion folder may not exist yet; it is created before the write, and a failure there is
  // Io with the error's kind text.
  const auto folder = support::DataFolder(profile_folder).companion();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(LegacyError::io(error_kind_text(error)));
  const auto text = migration_state_text(state);
  if (!text) return std::unexpected(text.error());
  const auto target = migration_state_path(profile_folder);
  // The text goes to the partial sibling first, so the target changes only when the finished file
  // replaces it.
  const auto written = support::write_atomically(target, *text, support::partial_sibling(target));
  if (!written) return std::unexpected(LegacyError::io(error_kind_text(written.error())));
  return {};
}

// No installation: false. No usable record: true. Otherwise the takeover is needed unless the
// record is disabled or finalized for the same client; e.g. a finalized record for client A with
// client B now detected gives true.
bool legacy_takeover_needed(const std::filesystem::path& profile_folder) {
  const auto installation = detect_legacy_installation(profile_folder);
  if (!installation) return false;
  const auto state = read_migration_state(profile_folder);
  if (!state) return true;
  const bool settled = state->phase == MigrationPhase::disabled || state->phase == MigrationPhase::finalized;
  return !(settled && state->legacy_client_id == installation->client_id);
}

}  // namespace halvenor::legacy
