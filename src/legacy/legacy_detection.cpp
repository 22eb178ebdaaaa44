/*
 * Recognises a legacy installation from its files in the data folder's client part without
 * changing anything. detect_legacy_installation prefers the scheduled-task receipt: it validates
 * version, client id, providers and launcher kind, derives the scheduler entry, credential file
 * and launcher script for the wscript.exe or launchd launcher, then requires the credential and
 * release-trust files. Without a receipt it falls back to the terminal configuration plus
 * credential.dpapi and no scheduler. All JSON passes through read_legacy_json with a byte cap and
 * last-wins duplicate keys, and string fields through a length-checked reader; the update policy
 * comes from a matching terminal configuration, else from the launcher script's tokens.
 */
#include "legacy/legacy_detection.hpp"

#include "connection/provider_ids.hpp"
#include "connection/utf8.hpp"
#include "support/files.hpp"

namespace halvenor::legacy {

namespace {

// Far above any receipt or launcher script the legacy installer wrote.
constexpr std::size_t kMaxLegacyFileBytes = std::size_t{1} << 20;
// Terminal configuration ids are capped at 64 bytes, below the 300 allowed for receipt fields.
constexpr std::size_t kMaxTerminalClientIdBytes = 64;

// is_regular_file follows symbolic links, so a link to a regular file counts; a missing path, a
// folder or any error gives false.
bool is_plain_file(const std::filesystem::path& file) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(file, ignored);
}

// True only for a present value that json_as reads as the unsigned 32-bit 1.
bool is_integer_one(const support::Json* value) {
  return value != nullptr && support::json_as<std::uint32_t>(*value) == 1u;
}

// The result points into `object` and is valid only while it lives; nullptr for a non-object or a
// missing key.
const support::Json* member(const support::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Empty text and text over max_bytes are both rejected, e.g. a 301-byte displayName under the
// 300-byte cap.
std::optional<std::string> string_of(const support::Json& object, std::string_view key, std::size_t max_bytes) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > max_bytes) return std::nullopt;
  return text;
}

// The string elements of an array that are known provider ids; other elements are skipped.
std::vector<std::string> known_providers(const support::Json& object) {
  // A missing or non-array providers member gives an empty list, which both callers reject.
  std::vector<std::string> texts;
  if (const auto* value = member(object, "providers"); value != nullptr && value->is_array()) {
    for (const auto& element : *value) {
      if (element.is_string()) texts.push_back(element.get<std::string>());
    }
  }
  return connection::retain_known_providers(texts);
}

// The label names a file that the finalisation deletes: it must not lead out of its folder.
bool is_safe_label(std::string_view label) {
  // Any "..", even inside a name such as "a..b", is refused, as are both slash kinds.
  return label.find('/') == std::string_view::npos && label.find('\\') == std::string_view::npos &&
         label.find("..") == std::string_view::npos;
}

bool is_launchd_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxReceiptFieldBytes && label.starts_with(kLaunchdLabelPrefix) &&
         is_safe_label(label);
}

// Example: label "com.zentrik.zentrik-sync.x" gives
// <profile>/Library/LaunchAgents/com.zentrik.zentrik-sync.x.plist.
std::filesystem::path launchd_plist(const std::filesystem::path& profile_folder, std::string_view label) {
  return profile_folder / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
}

}  // namespace

// A refused read and a parse failure both give nullopt, so callers cannot tell a missing file from
// a broken one.
std::optional<support::Json> read_legacy_json(const std::filesystem::path& file, std::size_t max_bytes) {
  const auto text = support::read_bounded(file, max_bytes);
  if (!text) return std::nullopt;
  auto parsed = support::parse_json(*text, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<std::string, LegacyError> receipt_string_field(const support::Json& receipt, std::string_view key) {
  auto text = string_of(receipt, key, kMaxReceiptFieldBytes);
  // Every failure, whatever the key, gives the same Invalid "receipt field" error.
  if (!text) return std::unexpected(LegacyError::invalid("receipt field"));
  return std::move(*text);
}

bool is_detectable_scheduler(const std::filesystem::path& profile_folder, const LegacyScheduler& scheduler) {
  if (const auto* task = std::get_if<ScheduledTask>(&scheduler)) {
    return !task->name.empty() && task->name.size() <= kMaxReceiptFieldBytes;
  }
  if (const auto* job = std::get_if<LaunchdJob>(&scheduler)) {
    // The stored plist must equal the computed path, so a record naming any other file is refused.
    return is_launchd_label(job->label) && job->plist == launchd_plist(profile_folder, job->label);
  }
  // Any other scheduler kind, such as NoScheduler, names nothing to delete and passes.
  return true;
}

// The checks run in order: providers must be an array holding at least one known id, then four
// strings must be present within their caps, then version must be 1 and updatePolicy "manual" or
// "automatic"; any failure gives nullopt.
std::optional<TerminalConfig> parse_terminal_config(const std::filesystem::path& file) {
  const auto parsed = read_legacy_json(file, kMaxTerminalConfigBytes);
  if (!parsed) return std::nullopt;
  const auto* providers = member(*parsed, "providers");
  if (providers == nullptr || !providers->is_array()) return std::nullopt;
  TerminalConfig config;
  config.providers = known_providers(*parsed);
  if (config.providers.empty()) return std::nullopt;
  auto client_id = string_of(*parsed, "clientId", kMaxTerminalClientIdBytes);
  auto display_name = string_of(*parsed, "displayName", kMaxReceiptFieldBytes);
  auto update_policy = string_of(*parsed, "updatePolicy", kMaxReceiptFieldBytes);
  auto control_plane_url = string_of(*parsed, "controlPlaneUrl", kMaxReceiptFieldBytes);
  if (!client_id || !display_name || !update_policy || !control_plane_url) return std::nullopt;
  if (!is_integer_one(member(*parsed, "version"))) return std::nullopt;
  if (*update_policy != "manual" && *update_policy != "automatic") return std::nullopt;
  config.client_id = std::move(*client_id);
  config.display_name = std::move(*display_name);
  config.update_policy = std::move(*update_policy);
  config.control_plane_url = std::move(*control_plane_url);
  return config;
}

std::optional<TerminalConfig> read_terminal_config(const std::filesystem::path& profile_folder) {
  const auto client = support::DataFolder(profile_folder).client();
  // A valid .partial never overrides a valid terminal.json; it is read when terminal.json is
  // missing, unreadable or invalid alike.
  if (auto config = parse_terminal_config(client / "terminal.json")) return config;
  return parse_terminal_config(client / "terminal.json.partial");
}

bool terminal_config_names_client(const std::filesystem::path& profile_folder, std::string_view client_id,
                                  const std::optional<std::string>& other_client_id) {
  // No stored client, or a stored client equal to client_id, gives false without reading any file.
  if (!other_client_id || *other_client_id == client_id) return false;
  const auto config = read_terminal_config(profile_folder);
  return config && config->client_id == client_id;
}

std::vector<std::string_view> launcher_tokens(std::string_view script) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t at = 0;
  // Only a non-empty run between separators becomes a token, so repeated separators give no empty
  // tokens.
  const auto close = [&](std::size_t end) {
    if (end > start) tokens.push_back(script.substr(start, end - start));
  };
  while (at < script.size()) {
    const auto decoded = connection::utf8::decode_first(script.substr(at));
    // A byte that does not decode advances by one and stays inside the current token, so the loop
    // always progresses.
    const std::size_t length = decoded ? decoded->length : 1;
    const bool separator = decoded && (connection::utf8::is_white_space(decoded->code_point) ||
                                       decoded->code_point == '"' || decoded->code_point == '\'');
    if (separator) {
      close(at);
      start = at + length;
    }
    at += length;
  }
  // Flushes a trailing token that no separator ended.
  close(at);
  return tokens;
}

std::string launcher_update_policy(const std::filesystem::path& script) {
  // An unreadable or refused script is read as empty and so yields "automatic".
  auto text = support::read_bounded(script, kMaxLegacyFileBytes).value_or(std::string());
  if (!connection::utf8::utf16_length(text)) text.clear();  // not UTF-8: read as empty
  const auto tokens = launcher_tokens(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Only the first "--update-policy" counts; `--update-policy "manual"` gives "manual" since
    // quotes separate, while `--update-policy=manual` is a single other token and gives
    // "automatic".
    if (tokens[i] == "--update-policy") {
      return i + 1 < tokens.size() && tokens[i + 1] == "manual" ? "manual" : "automatic";
    }
  }
  return "automatic";
}

std::expected<LegacyInstallation, LegacyError> detect_legacy_installation(
    const std::filesystem::path& profile_folder) {
  const auto client = support::DataFolder(profile_folder).client();
  const auto release_trust = client / "release-trust.json";
  const auto receipt = read_legacy_json(client / "scheduled-task.json", kMaxLegacyFileBytes);

  // Without a receipt, no usable configuration or no credential.dpapi means no installation, but a
  // missing release-trust file makes it invalid.
  if (!receipt) {
    // Known only from its terminal configuration.
    auto config = read_terminal_config(profile_folder);
    if (!config) return std::unexpected(LegacyError::not_found());
    if (!is_plain_file(client / "credential.dpapi")) return std::unexpected(LegacyError::not_found());
    if (!is_plain_file(release_trust)) return std::unexpected(LegacyError::invalid("release trust"));
    // This path always has NoScheduler and the credential.dpapi file.
    return LegacyInstallation{.client_id = std::move(config->client_id),
                              .display_name = std::move(config->display_name),
                              .providers = std::move(config->providers),
                              .update_policy = std::move(config->update_policy),
                              .control_plane_url = std::move(config->control_plane_url),
                              .credential_file = client / "credential.dpapi",
                              .release_trust_file = release_trust,
                              .scheduler = NoScheduler{}};
  }

  // Version is checked first, then clientId, providers and launcher; the first failing check
  // decides the error.
  if (!is_integer_one(member(*receipt, "version"))) return std::unexpected(LegacyError::invalid("receipt version"));
  auto client_id = receipt_string_field(*receipt, "clientId");
  if (!client_id) return std::unexpected(client_id.error());
  auto providers = known_providers(*receipt);
  if (providers.empty()) return std::unexpected(LegacyError::invalid("providers"));
  const auto launcher = receipt_string_field(*receipt, "launcher");
  if (!launcher) return std::unexpected(launcher.error());

  LegacyScheduler scheduler;
  std::filesystem::path credential_file;
  std::filesystem::path script;
  // The wscript.exe launcher keeps its task name as given; only launchd labels get the prefix and
  // path checks.
  if (*launcher == "wscript.exe") {
    auto name = receipt_string_field(*receipt, "taskName");
    if (!name) return std::unexpected(name.error());
    scheduler = ScheduledTask{std::move(*name)};
    credential_file = client / "credential.dpapi";
    script = client / "sync-client.ps1";
  } else if (*launcher == "launchd") {
    auto label = receipt_string_field(*receipt, "taskName");
    if (!label) return std::unexpected(label.error());
    if (!is_launchd_label(*label)) return std::unexpected(LegacyError::invalid("launchd label"));
    auto plist = launchd_plist(profile_folder, *label);
    scheduler = LaunchdJob{std::move(*label), std::move(plist)};
    // The two launchers use different credential and script files, which the checks below rely on.
    credential_file = client / "credential";
    script = client / "sync-client.sh";
  } else {
    return std::unexpected(LegacyError::invalid("launcher"));
  }

  // File checks come before displayName and controlPlaneUrl are read, so a receipt lacking both
  // the credential and displayName reports the credential fault.
  if (!is_plain_file(credential_file)) return std::unexpected(LegacyError::credential());
  if (!is_plain_file(release_trust)) return std::unexpected(LegacyError::invalid("release trust"));

  const auto config = read_terminal_config(profile_folder);
  // The configuration's policy counts only when its clientId matches the receipt's; otherwise the
  // launcher script is scanned.
  auto update_policy = config && config->client_id == *client_id ? config->update_policy
                                                                 : launcher_update_policy(script);
  auto display_name = receipt_string_field(*receipt, "displayName");
  if (!display_name) return std::unexpected(display_name.error());
  auto control_plane_url = receipt_string_field(*receipt, "controlPlaneUrl");
  if (!control_plane_url) return std::unexpected(control_plane_url.error());

  return LegacyInstallation{.client_id = std::move(*client_id),
                            .display_name = std::move(*display_name),
                            .providers = std::move(providers),
                            .update_policy = std::move(update_policy),
                            .control_plane_url = std::move(*control_plane_url),
                            .credential_file = std::move(credential_file),
                            .release_trust_file = release_trust,
                            .scheduler = std::move(scheduler)};
}

}  // namespace halvenor::legacy
