#pragma once
// The runtime's Python and the sync client's self-check: what every Python launch starts from, and
// what the installed client says it supports.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_pointer.hpp"
#include "support/process.hpp"

namespace halvenor::runtime {

// This process's environment less every variable that changes how Python starts ("PYTHON…").
[[nodiscard]] support::Environment python_environment();

// `python` "-E" "-s" `script` "--self-check" in the script's folder, input and error null, the output
// left to the caller (null by default).
[[nodiscard]] support::ProcessCommand self_check_command(const std::filesystem::path& python,
                                                         const std::filesystem::path& script);

// How long a self-check may take. It only prints what the client supports: one that runs this long is
// hung, and its process group is killed; the check then counts as failed.
inline constexpr std::chrono::seconds kSelfCheckTimeLimit{30};

// True only when the self-check started and exited with code 0 within `time_limit`.
[[nodiscard]] bool run_self_check(const std::filesystem::path& python, const std::filesystem::path& script,
                                  std::chrono::milliseconds time_limit = kSelfCheckTimeLimit);

// The strings of the "capabilities" array of the one JSON object that the self-check prints, in their
// order, read within kSelfCheckTimeLimit. Empty when the process does not start, runs out of time or
// exits otherwise than with 0, when its output is
// longer than the runner's capture limit, not one JSON document, not an object with that array, or
// when any element is not a string. Never fails.
[[nodiscard]] std::vector<std::string> read_runtime_capabilities(const RuntimePointer& pointer,
                                                                 const std::filesystem::path& script);
// The same reading of the self-check's whole output.
[[nodiscard]] std::vector<std::string> parse_runtime_capabilities(std::string_view output);
// The same with the self-check stopped after `time_limit`, or when `stop` is asked for, which then
// counts as a failure.
[[nodiscard]] std::vector<std::string> read_runtime_capabilities_within(const RuntimePointer& pointer,
                                                                        const std::filesystem::path& script,
                                                                        std::chrono::milliseconds time_limit,
                                                                        std::stop_token stop = {});

}  // namespace halvenor::runtime
