#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret.hpp"

namespace halvenor::support {

// The complete environment of a child process, as "NAME=value" entries in order.
//
// Every entry lives in zeroing memory until the child is started (the client token is one of them), so
// copying, replacing or removing a variable leaves no readable copy behind; a copy of an Environment is
// zeroing too.
class Environment {
 public:
  // No variables at all.
  Environment() = default;
  Environment(const Environment& other);
  Environment& operator=(const Environment& other);
  Environment(Environment&&) noexcept = default;
  Environment& operator=(Environment&&) noexcept = default;
  ~Environment() = default;
  // A copy of this process's environment at the time of the call.
  static Environment inherited();

  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Replaces the variable or adds it at the end.
  void set(std::string_view name, std::string_view value);
  // The same for a secret value: it is copied from zeroing memory into zeroing memory only.
  void set(std::string_view name, const SecretString& value) { set(name, value.view()); }
  void remove(std::string_view name);
  // Removes every variable whose name satisfies `matches`.
  template <class Predicate>
  void remove_if(Predicate matches) {
    std::erase_if(entries_, [&](const SecretString& entry) { return matches(name_of(entry.view())); });
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // Pointers to the entries, ending with a null pointer, as exec expects; valid while this is unchanged.
  [[nodiscard]] std::vector<char*> exec_pointers() const;

 private:
  static std::string_view name_of(std::string_view entry);

  // The vector's own block holds the entries' in-object buffers, so it is zeroed as well.
  std::vector<SecretString, ZeroingAllocator<SecretString>> entries_;
};

// Python reads these to change where it finds modules and how it starts, so the runtime's interpreter
// must never inherit them: names of six or more bytes that begin with "PYTHON" (case-sensitive;
// "PYTHON" alone counts, "pythonpath" does not).
bool is_python_variable(std::string_view name);

enum class OutputMode {
  discard,  // the null device
  capture,  // read into ProcessResult, up to ProcessCommand::capture_limit
  inherit   // this process's own stream
};

// How much of each captured stream is kept unless the command says otherwise.
inline constexpr std::size_t default_capture_limit = std::size_t{1} << 20;

struct ProcessCommand {
  // Searched along PATH when it holds no slash; otherwise used as given (a relative path is taken
  // from this process's working folder, not the child's).
  std::filesystem::path program{};
  // The arguments after the program name; argv[0] is the program as given. Never a secret: any user
  // may read a process's arguments.
  std::vector<std::string> arguments{};
  // The child's whole environment: start from Environment::inherited() to pass this one on.
  Environment environment{};
  // The child's working folder; this process's own when absent.
  std::optional<std::filesystem::path> working_folder{};
  OutputMode output = OutputMode::discard;
  OutputMode error_output = OutputMode::discard;
  // The most bytes kept of each captured stream; what comes after is read and dropped, so the child
  // never blocks on a full pipe.
  std::size_t capture_limit = default_capture_limit;
  // The child starts in a process group of its own. When this is set, the whole group is killed once this
  // much time has passed since the start: a hung child, or a descendant that left the group and still holds
  // an output pipe, cannot keep the caller waiting. Without it the run waits for as long as the child takes.
  std::optional<std::chrono::milliseconds> time_limit{};
  // A stop asked for while the child runs kills its process group, as the time limit does: the run's
  // owner has ended (its connection is gone) and nothing it would print or write is wanted. One asked for
  // while the child still waits at its start for the reaper ends that wait, and its program never runs.
  std::stop_token stop{};
  // The longest the child waits at its start for the reaper to take its record (a reaper held up, its
  // queue full), whatever the time limit: a run that cannot start soon fails to start, rather than hold
  // what its owner holds (a sync's running flag) for its whole limit, which for a sync is hours.
  std::chrono::milliseconds start_wait_limit = std::chrono::minutes(1);
};

template <class Text>
struct BasicProcessResult {
  // Exactly one of the two is set: the exit code of a child that exited, or the signal that ended it.
  std::optional<int> exit_code{};
  std::optional<int> signal{};
  // Filled only for streams in OutputMode::capture, with at most capture_limit bytes each.
  Text output{};
  Text error_output{};
  // The stream went on past capture_limit; what is above is its beginning.
  bool output_cut = false;
  bool error_output_cut = false;
  // The time limit passed and the child's process group was killed. The exit code or signal is then
  // the child's own (usually SIGKILL; an exit code when the child itself had ended and only a descendant
  // that left its group held the output open).
  bool timed_out = false;
  // A stop was asked for and the child's process group was killed.
  bool stopped = false;

  [[nodiscard]] bool succeeded() const noexcept { return exit_code == 0 && !timed_out && !stopped; }
};

using ProcessResult = BasicProcessResult<std::string>;
// Captured output that carries a secret (a decrypted credential) lives in zeroing memory from its
// first byte.
using SecretProcessResult = BasicProcessResult<SecretString>;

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
// stalls on it, and waits for the child's end: however long it takes, or until the command's time limit.
// What the child left in its process group is killed once it has ended, so that what still holds a captured
// stream there cannot hold the run, and the streams are read to their end; every way out of the call (an
// exception included) ends and reaps the child. While the reaper cannot take the child's record (its queue
// full), the child waits before its program starts; one still waiting at the time limit is a spawn failure
// (ETIMEDOUT) whose program never ran, one stopped meanwhile a spawn failure (ECANCELED), and one a quit
// found waiting never returns, as a run whose child the quit killed. A limit of the kernel's that other
// programs share (descriptors in flight) holds no run back.
std::expected<ProcessResult, ProcessError> run_process(const ProcessCommand& command);
// run_process with the captured streams read into zeroing memory.
std::expected<SecretProcessResult, ProcessError> run_process_secret(const ProcessCommand& command);

// Every child ends with this process, however it ends. Each child learns of the end of the thread that
// started it (which waits for it, so lives as long) and is killed; what it started in its process group
// is ended by the reaper: a small process that this starts ("halvenor-reaper" in a process list), which
// kills the groups of the children still running once this process has ended (a quit, a crash, a kill)
// or replaced itself, through the kernel's identity of each group's leader, never its number
// (child_groups.hpp). Call
// once, early, while no secret is in memory yet (the reaper is a copy of this process); until then only
// the children themselves end. False when the reaper could not be started.
bool start_child_reaper();

// Kills the process group of every child running now (at quit): none outlives the program, and none
// goes on writing what the next start reads. A run whose child it killed never returns: the program is
// ending, and its owner must not take the kill for a failure of the run (and act on it) in its last
// moments. A run whose child had already ended by itself returns its result as usual. A child waiting at
// its start for the reaper, then or later, gives up and its program never runs; its run never returns
// either.
void end_running_children();

}  // namespace halvenor::support
