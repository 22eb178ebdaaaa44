#pragma once
// The sync client's connection check: the record it prints with --check-connection and leaves in
// connection-check.json, read strictly, cut to fixed limits and passed to the window in a fixed shape.
// Halvenor interprets none of its values.

#include <stop_token>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/command_failure.hpp"
#include "runtime/runtime_health.hpp"
#include "runtime/runtime_pointer.hpp"
#include "support/json.hpp"

namespace halvenor::sync {

struct WorkSessionCheck {
  std::string status;
  std::optional<std::string> code{};
  std::optional<std::string> at{};
  friend bool operator==(const WorkSessionCheck&, const WorkSessionCheck&) = default;
};

struct CheckedProject {
  std::string id;
  std::string name;
  std::optional<std::string> repository{};
  bool shared = false;
  friend bool operator==(const CheckedProject&, const CheckedProject&) = default;
};

struct ServiceCheck {
  std::string service;
  std::string status;
  std::optional<std::string> reason{};
  std::optional<std::string> message{};
  std::optional<std::uint32_t> tools{};
  // Absent and empty stay apart: the client says different things with them.
  std::optional<std::vector<CheckedProject>> projects{};
  friend bool operator==(const ServiceCheck&, const ServiceCheck&) = default;
};

struct FolderCheck {
  std::optional<std::string> project_id{};
  std::string status;
  std::optional<std::string> reason{};
  friend bool operator==(const FolderCheck&, const FolderCheck&) = default;
};

struct AppCheck {
  std::string provider;
  std::string status;
  std::optional<std::string> reason{};
  std::optional<WorkSessionCheck> work_sessions{};
  std::vector<ServiceCheck> services{};
  std::vector<FolderCheck> projects{};
  friend bool operator==(const AppCheck&, const AppCheck&) = default;
};

struct ConnectionCheck {
  std::string checked_at;
  std::string status;
  std::vector<AppCheck> apps{};
  friend bool operator==(const ConnectionCheck&, const ConnectionCheck&) = default;
};

// `supported` false goes with no record, true with one.
struct ConnectionCheckResult {
  bool supported = false;
  std::optional<ConnectionCheck> check{};
  friend bool operator==(const ConnectionCheckResult&, const ConnectionCheckResult&) = default;
};

// Every member of every record in its fixed order, absent values as null, empty arrays as [].
void to_json(support::OrderedJson& json, const WorkSessionCheck& record);
void to_json(support::OrderedJson& json, const CheckedProject& record);
void to_json(support::OrderedJson& json, const ServiceCheck& record);
void to_json(support::OrderedJson& json, const FolderCheck& record);
void to_json(support::OrderedJson& json, const AppCheck& record);
void to_json(support::OrderedJson& json, const ConnectionCheck& record);
void to_json(support::OrderedJson& json, const ConnectionCheckResult& result);

// One JSON document as a record. Missing members take their defaults, unknown ones are skipped, null
// only where the record allows it, types exact; any fault (a key twice anywhere included) refuses the
// whole document. Records as positional arrays are refused: the client writes objects.
[[nodiscard]] std::optional<ConnectionCheck> read_connection_check_document(std::string_view text);

// connection-check.json larger than this is not read.
inline constexpr std::size_t kMaxConnectionCheckFileBytes = 262144;

// The record on the first line of `bytes` that begins with "{" after white space (log lines may come
// before it), read whole; nothing when that line does not read or its `checkedAt` is empty. Over-long
// arrays and texts are cut to fixed limits.
[[nodiscard]] std::optional<ConnectionCheck> parse_connection_check(std::string_view bytes);

// The record in the client folder's connection-check.json, or nothing.
[[nodiscard]] std::optional<ConnectionCheck> read_connection_check(const std::filesystem::path& home);

// The capability names of the client's self-check, which ends (with none) when `stop` is asked for.
using CheckCapabilitiesReader = std::function<std::vector<std::string>(
    const runtime::RuntimePointer& pointer, const std::filesystem::path& script, std::stop_token stop)>;
// The self-check within its own bound.
[[nodiscard]] std::vector<std::string> read_check_capabilities(const runtime::RuntimePointer& pointer,
                                                               const std::filesystem::path& script,
                                                               std::stop_token stop);

// The blocking job of check_connection: not supported without a script or its connectionCheck
// capability; otherwise the record the check prints, whatever its exit code. The self-check or the check
// still running at its bound, or when `stop` is asked for, is killed with its process group; a check
// stopped gives no result. Of output past the capture limit, only the lines kept whole are read.
[[nodiscard]] std::expected<ConnectionCheckResult, app::CommandFailure> run_connection_check(
    const std::filesystem::path& home, const runtime::RuntimePointer& pointer,
    const CheckCapabilitiesReader& read_capabilities, std::chrono::milliseconds time_limit,
    std::stop_token stop = {});

}  // namespace halvenor::sync
