#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::support {

// The complete environment of a child process, as "NAME=value" entries in order.
class Environment {
 public:
  // No variables at all.
  Environment() = default;
  // A copy of this process's environment at the time of the call.
  static Environment inherited();

  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Replaces the variable or adds it at the end.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Removes every variable whose name satisfies `matches`.
  template <class Predicate>
  void remove_if(Predicate matches) {
    std::erase_if(entries_, [&](const std::string& entry) { return matches(name_of(entry)); });
  }

  [[nodiscard]] const std::vector<std::string>& entries() const noexcept { return entries_; }

 private:
  static std::string_view name_of(std::string_view entry);

  std::vector<std::string> entries_;
};

// Python reads these to change where it finds modules and how it starts, so the runtime's interpreter
// must never inherit them: names of six or more bytes that begin with "PYTHON" (case-sensitive;
// "PYTHON" alone counts, "pythonpath" does not).
bool is_python_variable(std::string_view name);

enum class OutputMode {
  discard,  // the null device
  capture,  // read into ProcessResult
  inherit   // this process's own stream
};

struct ProcessCommand {
  // Searched along PATH when it holds no slash; otherwise used as given (a relative path is taken
  // from this process's working folder, not the child's).
  std::filesystem::path program{};
  // The arguments after the program name; argv[0] is the program as given.
  std::vector<std::string> arguments{};
  // The child's whole environment: start from Environment::inherited() to pass this one on.
  Environment environment{};
  // The child's working folder; this process's own when absent.
  std::optional<std::filesystem::path> working_folder{};
  OutputMode output = OutputMode::discard;
  OutputMode error_output = OutputMode::discard;
};

struct ProcessResult {
  // Exactly one of the two is set: the exit code of a child that exited, or the signal that ended it.
  std::optional<int> exit_code{};
  std::optional<int> signal{};
  // Filled only for streams in OutputMode::capture.
  std::string output{};
  std::string error_output{};

  [[nodiscard]] bool succeeded() const noexcept { return exit_code == 0; }
};

struct ProcessError {
  enum class Kind {
    spawn_failed,  // the program could not be started (missing, not executable, no resources)
    wait_failed    // it started, but its end could not be observed
  };
  Kind kind;
  int error_number;  // errno of the failing call
};

// Starts `command` directly (never through a shell) with standard input from the null device and no
// other inherited descriptor, drains both captured streams together so a child filling one pipe never
// stalls on it, and waits for the child's end, however long it takes. The child is never killed.
std::expected<ProcessResult, ProcessError> run_process(const ProcessCommand& command);

}  // namespace halvenor::support
