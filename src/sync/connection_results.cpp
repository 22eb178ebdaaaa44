/*
 * Clears what a connection leaves behind, on disk and in the supervisor, and keeps a small JSON
 * mark naming a replaced client. forget_connection_results does its clearing inside the callback
 * it passes to client_runs.end_connection. The three mark functions share the one path that
 * replaced_connection_path builds.
 */
#include "sync/connection_results.hpp"

#include <optional>
#include <system_error>

#include "support/files.hpp"
#include "support/json.hpp"
#include "sync/status_files.hpp"

namespace halvenor::sync {

namespace {

std::filesystem::path replaced_connection_path(const std::filesystem::path& home) {
  return support::DataFolder(home).companion() / "replaced-connection.json";
}

}  // namespace

void forget_connection_results(SyncSupervisor& supervisor, const std::filesystem::path& home) {
  // Once the client's checks and grants under way are over: one would write its file again after this.
  supervisor.client_runs.end_connection([&] {
    // A poisoned lock already counts as no failure.
    (void)supervisor.last_failure.with([](std::optional<CompanionFailureCode>& failure) { failure.reset(); });
    for (const auto& path : {companion_failure_path(home), last_success_path(home), connection_check_path(home),
                             pending_consents_path(home), replaced_connection_path(home)}) {
      // Each remove's error is ignored, so a file that is missing or cannot be removed does not
      // stop the others.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  });
}

bool mark_replaced_connection(const std::filesystem::path& home, std::string_view client_id) {
  const auto path = replaced_connection_path(home);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  support::OrderedJson record = support::OrderedJson::object();
  record["clientId"] = client_id;
  record["version"] = 1;
  // True only when write_atomically, writing through a partial sibling file, reports success.
  return support::write_atomically(path, support::write_json(record), support::partial_sibling(path)).has_value();
}

std::optional<std::string> read_replaced_connection_mark(const std::filesystem::path& home) {
  const auto path = replaced_connection_path(home);
  if (!is_present_file(path)) return std::nullopt;
  const auto record = read_small_json(path);
  // A mark that exists but does not parse, or lacks a valid clientId, gives "" through value_or,
  // so callers still see that a mark is there.
  return (record ? valid_text(*record, "clientId", is_valid_client_id) : std::nullopt).value_or("");
}

void clear_replaced_connection_mark(const std::filesystem::path& home) {
  std::error_code ignored;
  std::filesystem::remove(replaced_connection_path(home), ignored);
}

}  // namespace halvenor::sync
