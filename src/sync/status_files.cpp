/*
 * Reads and checks the small JSON status files that other processes write, and writes Halvenor's
 * own last-success and companion-failure records. read_small_json yields objects only. json_member
 * and valid_text pick members out through the is_valid_* rules, so a value that breaks its rule
 * reads as missing. The writers keep keys in insertion order and write through a partial file and
 * a rename, ignoring every error.
 */
#include "sync/status_files.hpp"

#include <cstdint>
#include <system_error>

#include "runtime/runtime_pointer.hpp"
#include "support/files.hpp"
#include "support/time.hpp"

namespace halvenor::sync {

namespace {

using support::Json;

// These are byte limits; kMaxIdBytes bounds both client ids and stages.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxTimeBytes = 40;
constexpr std::size_t kMaxLauncherBytes = 80;

// These are plain ASCII ranges, unaffected by locale. Any byte above 0x7F, as in UTF-8 text, fails
// every test.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a pointer into `value`, valid only while `value` lives, or nullptr for anything but
// text.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Writes `content` to `target` through its ".json.partial" sibling, after creating `folder`.
void write_record(const std::filesystem::path& folder, const std::filesystem::path& target,
                  const support::OrderedJson& record) {
  // A folder that cannot be made leaves the write to fail, and that result is dropped too.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  (void)support::write_atomically(target, support::write_json(record), support::partial_sibling(target));
}

}  // namespace

std::optional<Json> read_small_json(const std::filesystem::path& path) {
  auto text = support::read_bounded(path, kMaxStatusFileBytes);
  if (!text) return std::nullopt;
  auto value = support::parse_json(*text);
  // Arrays and scalars are refused so that every caller can look members up without a type check.
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

bool is_valid_version(const Json& value) { return support::json_as<std::int64_t>(value) == 1; }

// Accepts 1 to 64 bytes of lowercase letters, digits, '-', '.' and '_', beginning and ending with
// a letter or digit. So "a" and "run-2.b" pass, while "-a", "a_" and "Ab" fail.
bool is_valid_client_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdBytes) return false;
  if (!is_lower_or_digit(text.front()) || !is_lower_or_digit(text.back())) return false;
  for (const char c : text) {
    if (!is_lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_valid_client_id(const Json& value) {
  const auto* text = text_of(value);
  return text != nullptr && is_valid_client_id(std::string_view(*text));
}

bool is_valid_status_time(const Json& value) {
  const auto* text = text_of(value);
  // The length bound is tested before the text is parsed.
  return text != nullptr && text->size() <= kMaxTimeBytes && support::parse_rfc3339(*text).has_value();
}

// Accepts an ASCII letter of either case, then letters, digits or '_', up to 64 bytes. So "Sync_2"
// passes, while "2sync" and "sync-x" fail.
bool is_valid_stage(const Json& value) {
  const auto* text = text_of(value);
  if (text == nullptr || text->empty() || text->size() > kMaxIdBytes || !is_ascii_letter(text->front())) return false;
  for (const char c : *text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

bool is_valid_pid(const Json& value) {
  const auto pid = support::json_as<std::int64_t>(value);
  // Zero, negatives and values that json_as cannot read as a 64-bit integer fail.
  return pid && *pid > 0;
}

bool is_valid_launcher(const Json& value) {
  const auto* text = text_of(value);
  // Only the length is checked: any non-empty text up to 80 bytes passes.
  return text != nullptr && !text->empty() && text->size() <= kMaxLauncherBytes;
}

std::optional<CompanionFailureCode> valid_failure_code(const Json& value) {
  const auto* text = text_of(value);
  return text != nullptr ? parse_failure_code(*text) : std::nullopt;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// `rule` must accept text alone, since the value is then read as a string. The version and pid
// rules accept numbers, so they do not fit here.
std::optional<std::string> valid_text(const Json& object, std::string_view key, bool (*rule)(const Json&)) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !rule(*value)) return std::nullopt;
  return value->get<std::string>();
}

bool client_id_matches(const std::optional<std::string>& expected, const Json& record) {
  const auto id = valid_text(record, "clientId", is_valid_client_id);
  // Without `expected`, any valid id matches. A missing or invalid clientId never matches, even
  // then.
  return id && (!expected || *expected == *id);
}

// last-success.json sits in the companion folder; every other record here is in the client folder.
std::filesystem::path last_success_path(const std::filesystem::path& home) {
  return support::DataFolder(home).companion() / "last-success.json";
}
std::filesystem::path companion_failure_path(const std::filesystem::path& home) {
  return support::DataFolder(home).client() / "companion-failure.json";
}
std::filesystem::path scheduled_task_path(const std::filesystem::path& home) {
  return support::DataFolder(home).client() / "scheduled-task.json";
}
std::filesystem::path current_run_path(const std::filesystem::path& home) {
  return support::DataFolder(home).client() / "current-run.json";
}
std::filesystem::path last_run_path(const std::filesystem::path& home) {
  return support::DataFolder(home).client() / "last-run.json";
}
std::filesystem::path connection_check_path(const std::filesystem::path& home) {
  return support::DataFolder(home).client() / "connection-check.json";
}
std::filesystem::path pending_consents_path(const std::filesystem::path& home) {
  return support::DataFolder(home).client() / "pending-consents.json";
}

bool is_present_file(const std::filesystem::path& path) {
  std::error_code error;
  // A missing path, a dangling link or any error reading the metadata counts as absent.
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

bool companion_client_installed(const std::filesystem::path& home) {
  const support::DataFolder data(home);
  return runtime::read_runtime_pointer(data.runtime(), "current.json").has_value() &&
         is_present_file(data.client() / "sync_client.py");
}

std::optional<LaunchCommand> sync_client_launch_command(const std::filesystem::path& home) {
  const auto client = support::DataFolder(home).client();
  const auto launcher = client / "sync-client.vbs";
  if (!is_present_file(launcher) || !is_present_file(client / "sync_client.py")) return std::nullopt;
  // //B runs the script in batch mode, without its error prompts, and //Nologo drops the banner.
  return LaunchCommand{"wscript.exe", {"//B", "//Nologo", launcher.string()}};
}

void write_last_success(const std::filesystem::path& home, std::string_view client_id, std::string_view completed_at) {
  // Keys keep their insertion order, so the record reads clientId, completedAt, version.
  support::OrderedJson record = support::OrderedJson::object();
  record["clientId"] = client_id;
  record["completedAt"] = completed_at;
  record["version"] = 1;
  write_record(support::DataFolder(home).companion(), last_success_path(home), record);
}

void write_companion_failure(const std::filesystem::path& home, CompanionFailureCode code, std::string_view at,
                             const std::optional<std::string>& client_id) {
  support::OrderedJson record = support::OrderedJson::object();
  record["at"] = at;
  // Without a client, the clientId key is left out entirely.
  if (client_id) record["clientId"] = *client_id;
  record["code"] = failure_code_name(code);
  record["version"] = 1;
  write_record(support::DataFolder(home).client(), companion_failure_path(home), record);
}

}  // namespace halvenor::sync
