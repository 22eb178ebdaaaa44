/*
 * Launches the runtime's Python on the sync client's script in self-check mode and reads its
 * answer. Every launch is built by self_check_command on a scrubbed environment. run_self_check
 * looks only at the exit. The capability readers capture the output and hand it to
 * parse_runtime_capabilities, turning each failure into an empty list.
 */
#include "runtime/runtime_capabilities.hpp"

#include <utility>

#include "support/json.hpp"

namespace halvenor::runtime {

support::Environment python_environment() {
  auto environment = support::Environment::inherited();
  environment.remove_if(support::is_python_variable);
  return environment;
}

support::ProcessCommand self_check_command(const std::filesystem::path& python, const std::filesystem::path& script) {
  support::ProcessCommand command;
  command.program = python;
  // On top of the scrubbed environment, -E makes Python ignore PYTHON* variables and -s leaves out
  // the user site-packages folder.
  command.arguments = {"-E", "-s", script.string(), "--self-check"};
  command.environment = python_environment();
  if (script.has_parent_path()) command.working_folder = script.parent_path();
  return command;
}

bool run_self_check(const std::filesystem::path& python, const std::filesystem::path& script,
                    std::chrono::milliseconds time_limit) {
  auto command = self_check_command(python, script);
  command.time_limit = time_limit;
  const auto result = support::run_process(command);
  // A process that could not be started gives no result and counts as failed.
  return result && result->succeeded();
}

std::vector<std::string> parse_runtime_capabilities(std::string_view output) {
  const auto document = support::parse_json(output);
  if (!document || !document->is_object()) return {};
  const auto found = document->find("capabilities");
  if (found == document->end()) return {};
  // One element that is not a string empties the whole list; no partial list is returned.
  return support::json_as<std::vector<std::string>>(*found).value_or(std::vector<std::string>{});
}

std::vector<std::string> read_runtime_capabilities(const RuntimePointer& pointer, const std::filesystem::path& script) {
  return read_runtime_capabilities_within(pointer, script, kSelfCheckTimeLimit);
}

std::vector<std::string> read_runtime_capabilities_within(const RuntimePointer& pointer,
                                                          const std::filesystem::path& script,
                                                          std::chrono::milliseconds time_limit,
                                                          std::stop_token stop) {
  // A stop asked for before the start launches nothing.
  if (stop.stop_requested()) return {};
  auto command = self_check_command(pointer.executable, script);
  command.output = support::OutputMode::capture;
  command.time_limit = time_limit;
  command.stop = std::move(stop);
  const auto result = support::run_process(command);
  // Output past the capture limit was drained unread: it is not one whole document. succeeded() is
  // false for a run cut at its limit.
  if (!result || !result->succeeded() || result->output_cut) return {};
  return parse_runtime_capabilities(result->output);
}

}  // namespace halvenor::runtime
