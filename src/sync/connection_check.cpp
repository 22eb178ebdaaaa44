/*
 * Turns the sync client's connection-check output into a ConnectionCheck and writes it back as
 * JSON for the window. Members reads one JSON object member by member, each read_* function builds
 * one record type from it, and whole() drops the record when any member failed. Because nested
 * records are read through list and nullable, one bad value deep down also fails every record
 * above it. parse_connection_check picks the first line that starts with "{", reads it through
 * that chain and trims it with apply_limits. run_connection_check gets that text by running the
 * client after a capability self-check, and read_connection_check gets it from the file.
 */
#include "sync/connection_check.hpp"

#include <algorithm>
#include <utility>

#include "connection/utf8.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "runtime/runtime_paths.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "sync/client_launches.hpp"
#include "sync/consents.hpp"
#include "sync/status_files.hpp"

namespace halvenor::sync {

namespace {

using support::Json;
using support::OrderedJson;

// The members of one record object, read by the rules of the check record. Each getter gives the
// member's value or its default and marks the reader failed on a fault.
class Members {
 public:
  // A value that is not an object leaves object_ null and ok_ false from the start, so every
  // getter returns defaults and whole() refuses the record.
  explicit Members(const Json& value) : object_(value.is_object() ? &value : nullptr), ok_(object_ != nullptr) {}
  [[nodiscard]] bool ok() const noexcept { return ok_; }

  // An absent key gives an empty text and is no fault; a present value that is not a string also
  // gives empty text, but take marks the reader failed.
  std::string text(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return {};
    return take(support::json_as<std::string>(*value));
  }
  std::optional<std::string> nullable_text(std::string_view key) { return nullable(key, &support::json_as<std::string>); }
  // Absent means false; a present value that is not a bool fails the reader and also yields false.
  bool flag(std::string_view key) {
    const Json* value = find(key);
    return value != nullptr && take(support::json_as<bool>(*value));
  }
  std::optional<std::uint32_t> nullable_count(std::string_view key) {
    return nullable(key, &support::json_as<std::uint32_t>);
  }
  // Item is the value_type of the optional the reader returns, so read_app_check gives
  // std::vector<AppCheck>. An absent key gives an empty vector; a present value that json_array_of
  // cannot read fails the reader.
  template <class Read>
  auto list(std::string_view key, Read read) {
    using Item = typename std::invoke_result_t<Read&, const Json&>::value_type;
    const Json* value = find(key);
    if (value == nullptr) return std::vector<Item>{};
    return take(support::json_array_of(*value, read));
  }
  // Absent and JSON null both give nullopt without a fault. A present value the reader rejects
  // also gives nullopt, but it sets ok_ false, so it is never taken for a null.
  template <class Read>
  auto nullable(std::string_view key, Read read) -> std::invoke_result_t<Read&, const Json&> {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto item = read(*value);
    if (!item) ok_ = false;
    return item;
  }

 private:
  const Json* find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto found = object_->find(key);
    return found == object_->end() ? nullptr : &*found;
  }
  // On nothing, this fails the reader and returns a value-initialised T, so the record can still
  // be built in full before whole() discards it.
  template <class T>
  T take(std::optional<T>&& item) {
    if (item) return std::move(*item);
    ok_ = false;
    return T{};
  }

  const Json* object_;
  bool ok_;
};

// Every getter has already run while the record was built; only here is a record with any recorded
// fault dropped.
template <class T>
std::optional<T> whole(Members& members, T record) {
  if (!members.ok()) return std::nullopt;
  return record;
}

std::optional<WorkSessionCheck> read_work_sessions(const Json& value) {
  Members m(value);
  WorkSessionCheck record{.status = m.text("status"), .code = m.nullable_text("code"), .at = m.nullable_text("at")};
  return whole(m, std::move(record));
}

std::optional<CheckedProject> read_checked_project(const Json& value) {
  Members m(value);
  CheckedProject record{.id = m.text("id"),
                        .name = m.text("name"),
                        .repository = m.nullable_text("repository"),
                        .shared = m.flag("shared")};
  return whole(m, std::move(record));
}

// Reached only through nullable, so a present array holding one bad project fails the whole
// service check and, through list, its app and the record.
std::optional<std::vector<CheckedProject>> read_checked_projects(const Json& value) {
  return support::json_array_of(value, read_checked_project);
}

std::optional<ServiceCheck> read_service_check(const Json& value) {
  Members m(value);
  ServiceCheck record{.service = m.text("service"),
                      .status = m.text("status"),
                      .reason = m.nullable_text("reason"),
                      .message = m.nullable_text("message"),
                      .tools = m.nullable_count("tools"),
                      .projects = m.nullable("projects", read_checked_projects)};
  return whole(m, std::move(record));
}

std::optional<FolderCheck> read_folder_check(const Json& value) {
  Members m(value);
  FolderCheck record{
      .project_id = m.nullable_text("projectId"), .status = m.text("status"), .reason = m.nullable_text("reason")};
  return whole(m, std::move(record));
}

std::optional<AppCheck> read_app_check(const Json& value) {
  Members m(value);
  AppCheck record{.provider = m.text("provider"),
                  .status = m.text("status"),
                  .reason = m.nullable_text("reason"),
                  .work_sessions = m.nullable("workSessions", read_work_sessions),
                  .services = m.list("services", read_service_check),
                  .projects = m.list("projects", read_folder_check)};
  return whole(m, std::move(record));
}

std::optional<ConnectionCheck> read_record(const Json& value) {
  Members m(value);
  ConnectionCheck record{
      .checked_at = m.text("checkedAt"), .status = m.text("status"), .apps = m.list("apps", read_app_check)};
  return whole(m, std::move(record));
}

// Absent texts are written as JSON null, never left out, so every key is always present in the
// output.
OrderedJson optional_value(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// --- Limits ------------------------------------------------------------------------------------------

constexpr std::size_t kMaxApps = 10;
constexpr std::size_t kMaxServices = 5;
constexpr std::size_t kMaxFolders = 100;
constexpr std::size_t kMaxServiceProjects = 20;
constexpr std::size_t kMaxCheckText = 600;

template <class T>
void keep_first(std::vector<T>& items, std::size_t count) {
  // resize is used only to shrink, so a list already at or under the limit is left as it is.
  if (items.size() > count) items.resize(count);
}

// The cut counts Unicode scalar values, not bytes, so a cut text of multibyte characters can be
// longer than 600 bytes.
void cut(std::string& text) { text = std::string(connection::utf8::first_scalar_values(text, kMaxCheckText)); }
void cut(std::optional<std::string>& text) {
  if (text) cut(*text);
}

// Trims in place to the first 10 apps, 100 folders and 5 services per app, and 20 projects per
// service. Only reasons, messages, work-session fields and folder project ids are cut to 600; ids,
// names, statuses, provider and checkedAt keep their full length.
void apply_limits(ConnectionCheck& record) {
  keep_first(record.apps, kMaxApps);
  for (auto& app : record.apps) {
    cut(app.reason);
    if (app.work_sessions) {
      cut(app.work_sessions->status);
      cut(app.work_sessions->code);
      cut(app.work_sessions->at);
    }
    keep_first(app.projects, kMaxFolders);
    for (auto& folder : app.projects) {
      cut(folder.project_id);
      cut(folder.reason);
    }
    keep_first(app.services, kMaxServices);
    for (auto& service : app.services) {
      cut(service.reason);
      cut(service.message);
      if (service.projects) keep_first(*service.projects, kMaxServiceProjects);
    }
  }
}

// The first non-white-space character of a well-formed UTF-8 line, or nothing.
std::optional<char32_t> first_visible(std::string_view line) {
  // Decoding stops at the first sequence that does not decode, so a line with ill-formed UTF-8
  // before any visible character has none and is skipped.
  while (const auto decoded = connection::utf8::decode_first(line)) {
    if (!connection::utf8::is_white_space(decoded->code_point)) return decoded->code_point;
    line.remove_prefix(decoded->length);
  }
  return std::nullopt;
}

}  // namespace

// Keys are set in the order the output shows, and absent members are written as null rather than
// left out.
void to_json(OrderedJson& json, const WorkSessionCheck& record) {
  json = OrderedJson::object();
  json["status"] = record.status;
  json["code"] = optional_value(record.code);
  json["at"] = optional_value(record.at);
}

void to_json(OrderedJson& json, const CheckedProject& record) {
  json = OrderedJson::object();
  json["id"] = record.id;
  json["name"] = record.name;
  json["repository"] = optional_value(record.repository);
  json["shared"] = record.shared;
}

void to_json(OrderedJson& json, const ServiceCheck& record) {
  json = OrderedJson::object();
  json["service"] = record.service;
  json["status"] = record.status;
  json["reason"] = optional_value(record.reason);
  json["message"] = optional_value(record.message);
  json["tools"] = record.tools ? OrderedJson(*record.tools) : OrderedJson(nullptr);
  // A null projects and an empty [] are written differently, keeping absent and empty apart in the
  // output.
  json["projects"] = record.projects ? OrderedJson(*record.projects) : OrderedJson(nullptr);
}

void to_json(OrderedJson& json, const FolderCheck& record) {
  json = OrderedJson::object();
  json["projectId"] = optional_value(record.project_id);
  json["status"] = record.status;
  json["reason"] = optional_value(record.reason);
}

void to_json(OrderedJson& json, const AppCheck& record) {
  json = OrderedJson::object();
  json["provider"] = record.provider;
  json["status"] = record.status;
  json["reason"] = optional_value(record.reason);
  json["workSessions"] = record.work_sessions ? OrderedJson(*record.work_sessions) : OrderedJson(nullptr);
  json["services"] = OrderedJson(record.services);
  json["projects"] = OrderedJson(record.projects);
}

void to_json(OrderedJson& json, const ConnectionCheck& record) {
  json = OrderedJson::object();
  json["checkedAt"] = record.checked_at;
  json["status"] = record.status;
  json["apps"] = OrderedJson(record.apps);
}

void to_json(OrderedJson& json, const ConnectionCheckResult& result) {
  json = OrderedJson::object();
  json["supported"] = result.supported;
  // An unsupported result writes "check": null.
  json["check"] = result.check ? OrderedJson(*result.check) : OrderedJson(nullptr);
}

// A text that is not JSON and a document that breaks the record rules both give nothing.
std::optional<ConnectionCheck> read_connection_check_document(std::string_view text) {
  const auto document = support::parse_json(text);
  if (!document) return std::nullopt;
  return read_record(*document);
}

// The bytes are first made into text by lossy_utf8 and then scanned line by line, split on '\n'.
std::optional<ConnectionCheck> parse_connection_check(std::string_view bytes) {
  const std::string text = runtime::lossy_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Only a line that ended with '\n' loses a trailing '\r'; the last, unterminated line keeps
    // it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto first = first_visible(line);
    // Blank lines and lines whose first visible character is not "{" are passed over, which is how
    // log lines ahead of the record are skipped.
    if (!first || *first != U'{') continue;
    // Only this line is tried: a record the client could not print whole is no record.
    auto record = read_connection_check_document(line);
    // A log line such as "{x}" ahead of the real record ends the search with nothing. A document
    // that reads but has an empty checkedAt is refused as well.
    if (!record || record->checked_at.empty()) return std::nullopt;
    apply_limits(*record);
    return record;
  }
  return std::nullopt;
}

std::optional<ConnectionCheck> read_connection_check(const std::filesystem::path& home) {
  // Nothing when read_bounded returns nothing, as for a file over kMaxConnectionCheckFileBytes.
  const auto bytes = support::read_bounded(connection_check_path(home), kMaxConnectionCheckFileBytes);
  if (!bytes) return std::nullopt;
  return parse_connection_check(*bytes);
}

std::vector<std::string> read_check_capabilities(const runtime::RuntimePointer& pointer,
                                                 const std::filesystem::path& script, std::stop_token stop) {
  // The self-check runs under runtime::kSelfCheckTimeLimit, not under the time_limit given to
  // run_connection_check.
  return runtime::read_runtime_capabilities_within(pointer, script, runtime::kSelfCheckTimeLimit, std::move(stop));
}

std::expected<ConnectionCheckResult, app::CommandFailure> run_connection_check(
    const std::filesystem::path& home, const runtime::RuntimePointer& pointer,
    const CheckCapabilitiesReader& read_capabilities, std::chrono::milliseconds time_limit,
    std::stop_token stop) {
  const auto script = client_script_path(home);
  // Without a client script there is no check to run: this is a plain unsupported result, not a
  // failure.
  if (!script) return ConnectionCheckResult{};
  const auto capabilities = read_capabilities(pointer, *script, stop);
  // Stopped during the self-check, whose answer then says nothing: the check never starts.
  if (stop.stop_requested()) return std::unexpected(app::CommandFailure::check_without_result());
  // A capability list without connectionCheck, the empty list included, counts as unsupported
  // rather than as a failure.
  if (std::ranges::find(capabilities, "connectionCheck") == capabilities.end()) return ConnectionCheckResult{};
  auto command = prepare_sync_client_process(pointer.executable, check_connection_command(*script), home);
  // The output is captured because the record is read from it; the exit code is never looked at.
  command.output = support::OutputMode::capture;
  command.time_limit = time_limit;
  command.stop = std::move(stop);
  const auto result = support::run_process(command);
  // No result from run_process counts as the check not starting, which is kept apart from a check
  // that ran without a record.
  if (!result) return std::unexpected(app::CommandFailure::check_not_started());
  // Cut short, the check ran but may not have printed all it found.
  if (result->timed_out || result->stopped) return std::unexpected(app::CommandFailure::check_without_result());
  // Output past the capture limit was dropped, but the check ran: the lines kept whole are what it printed,
  // and the record is looked for among them as always. The line the limit cut may have gone on.
  std::string_view output = result->output;
  // For example, cut output "log\n{partial" becomes "log\n", and cut output with no newline at all
  // becomes empty and so gives no record.
  if (result->output_cut) {
    const auto last_line_end = output.rfind('\n');
    output = last_line_end == std::string_view::npos ? std::string_view{} : output.substr(0, last_line_end + 1);
  }
  auto record = parse_connection_check(output);
  if (!record) return std::unexpected(app::CommandFailure::check_without_result());
  return ConnectionCheckResult{.supported = true, .check = std::move(record)};
}

}  // namespace halvenor::sync
