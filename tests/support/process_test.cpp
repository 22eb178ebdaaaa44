#include "support/process.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "support/child_groups.hpp"
#include "testing/polling.hpp"
#include "testing/released_blocks.hpp"

namespace halvenor::support {
namespace {

ProcessCommand shell(const std::string& script, Environment environment = Environment::inherited()) {
  return ProcessCommand{.program = "/bin/sh",
                        .arguments = {"-c", script},
                        .environment = std::move(environment),
                        .output = OutputMode::capture,
                        .error_output = OutputMode::capture};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Shell text that starts a process holding the shell's output in a session of its own, out of the reach of
// a kill of the shell's group, and waits until it has left the group; its id is then in `file`.
std::string start_holder(const std::filesystem::path& file) {
  const std::string partial = "'" + file.string() + ".partial'";
  const std::string whole = "'" + file.string() + "'";
  return "setsid sh -c 'echo $$ > \"$0\" && mv \"$0\" \"$1\" && exec sleep 1000' " + partial + " " + whole +
         " & while [ ! -e " + whole + " ]; do sleep 0.05; done; ";
}

TEST(RunProcess, MegabytesOnBothStreamsInAnyOrderDoNotStall) {
  // Pipes hold 64 KiB; a reader that finished one stream before looking at the other would stall
  // the child on the stream it ignores.
  for (const std::string script : {
           "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2",
           "head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero",
           "i=0; while [ $i -lt 40 ]; do head -c 75000 /dev/zero; head -c 50000 /dev/zero >&2; i=$((i+1)); done",
       }) {
    SCOPED_TRACE(script);
    ProcessCommand command = shell(script);
    command.capture_limit = 4'000'000;
    const auto result = run_process(command);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->output.size(), 3000000u);
    EXPECT_EQ(result->error_output.size(), 2000000u);
    EXPECT_FALSE(result->output_cut);
    EXPECT_FALSE(result->error_output_cut);
  }
}

TEST(RunProcess, EachCapturedStreamIsCutAtTheLimitAndTheRestDrained) {
  // 2 MiB on each stream against the default 1 MiB limit: the child must still run to its end (exit
  // 7 proves it was not stalled or killed), and each stream keeps its beginning.
  constexpr std::size_t two_mib = 2 * 1024 * 1024;
  const std::string both = "printf out; head -c 2097152 /dev/zero; printf err >&2; head -c 2097152 /dev/zero >&2; exit 7";
  const std::string error_first =
      "printf err >&2; head -c 2097152 /dev/zero >&2; printf out; head -c 2097152 /dev/zero; exit 7";
  for (const std::string& script : {both, error_first}) {
    SCOPED_TRACE(script);
    const auto result = run_process(shell(script));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 7);
    EXPECT_EQ(result->output.size(), default_capture_limit);
    EXPECT_EQ(result->error_output.size(), default_capture_limit);
    EXPECT_TRUE(result->output.starts_with("out"));
    EXPECT_TRUE(result->error_output.starts_with("err"));
    EXPECT_TRUE(result->output_cut);
    EXPECT_TRUE(result->error_output_cut);

    const auto secret = run_process_secret(shell(script));
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->exit_code, 7);
    EXPECT_EQ(secret->output.size(), default_capture_limit);
    EXPECT_TRUE(secret->output.view().starts_with("out"));
    EXPECT_TRUE(secret->output_cut);
    EXPECT_TRUE(secret->error_output_cut);
  }
  static_assert(default_capture_limit * 2 == two_mib);

  // Exactly the limit is whole; one byte more is cut.
  struct Case {
    std::size_t bytes;
    bool cut;
  };
  for (const Case& c : {Case{4096, false}, Case{4097, true}, Case{0, false}}) {
    ProcessCommand command = shell("head -c " + std::to_string(c.bytes) + " /dev/zero");
    command.capture_limit = 4096;
    const auto result = run_process(command);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output.size(), std::min<std::size_t>(c.bytes, 4096)) << c.bytes;
    EXPECT_EQ(result->output_cut, c.cut) << c.bytes;
  }
}

TEST(RunProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  ProcessCommand command{.program = "printf",  // found along PATH
                         .arguments = {"[%s]", "two words", "$HOME", "a;b", "'q'", "*", ""},
                         .environment = Environment::inherited(),
                         .output = OutputMode::capture};
  const auto result = run_process(command);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "[two words][$HOME][a;b]['q'][*][]");
}

TEST(RunProcess, TheTimeLimitKillsTheWholeProcessGroup) {
  // Long enough for a busy machine to start the shell and its grandchild; the grandchild would live
  // for over sixteen minutes if nobody killed it.
  constexpr std::chrono::seconds limit{3};
  const auto holder = std::filesystem::temp_directory_path() / ("halvenor-holder-" + std::to_string(::getpid()));
  std::filesystem::remove(holder);
  struct Case {
    const char* name;
    std::string script;
    OutputMode output;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  for (const Case& c : {
           Case{"hung child whose grandchild holds the pipe", "sleep 1000 & echo $!; wait", OutputMode::capture,
                std::nullopt, SIGKILL},
           Case{"child that ended, a process that left its group holding the pipe",
                start_holder(holder) + "cat '" + holder.string() + "'; exit 3", OutputMode::capture, 3, std::nullopt},
           Case{"hung child with nothing captured", "sleep 1000 & echo $! >&2; wait", OutputMode::discard,
                std::nullopt, SIGKILL},
       }) {
    SCOPED_TRACE(c.name);
    ProcessCommand command = shell(c.script);
    command.output = c.output;
    command.time_limit = limit;
    const auto result = run_process(command);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->succeeded());
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->signal, c.signal);
    const std::string& printed = c.output == OutputMode::capture ? result->output : result->error_output;
    ASSERT_FALSE(printed.empty());
    const pid_t grandchild = std::stoi(printed);
    if (c.exit_code) {
      // Out of the run's reach: it only stops reading.
      ::kill(grandchild, SIGKILL);
      std::filesystem::remove(holder);
    } else {
      EXPECT_TRUE(halvenor::testing::process_dies(grandchild)) << grandchild;
    }
  }

  // A child that ends in time is not touched.
  ProcessCommand quick = shell("echo done");
  quick.time_limit = std::chrono::minutes(5);
  const auto result = run_process(quick);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->timed_out);
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->output, "done\n");
}

// Once the leader has ended, what it left in its group is ended too, so a leftover holding the output open
// keeps the run waiting no longer; the output is read to its end and the run has the leader's own result.
TEST(RunProcess, ALeadersEndEndsTheLeftoversHoldingItsOutput) {
  struct Case {
    const char* name;
    const char* script;
  };
  // The leader's last 300 KB are still in the pipe when it ends: more than the pipe holds.
  for (const Case& c : {
           Case{"standard output", "sleep 1000 & echo $!; head -c 300000 /dev/zero | tr '\\0' x; exit 3"},
           Case{"standard error", "sleep 1000 >/dev/null & echo $!; head -c 300000 /dev/zero | tr '\\0' x >&2; exit 3"},
       }) {
    SCOPED_TRACE(c.name);
    ProcessCommand command = shell(c.script);
    // Only so that a run that waits for the leftover fails instead of hanging.
    command.time_limit = std::chrono::seconds(60);
    const auto result = run_process(command);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, 3);
    const std::string& printed = result->output;
    ASSERT_FALSE(printed.empty());
    const pid_t leftover = std::stoi(printed);
    const std::size_t written = printed.size() - printed.find('\n') - 1 + result->error_output.size();
    EXPECT_EQ(written, 300000U);
    EXPECT_TRUE(halvenor::testing::process_dies(leftover)) << leftover;
    ::kill(leftover, SIGKILL);
  }
}

// A process's state letter ('Z' for a zombie); '\0' when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  const auto end_of_name = text.rfind(") ");
  return end_of_name == std::string::npos ? '\0' : text[end_of_name + 2];
}

// Where a run below writes the ids of its child and grandchild: a folder named after the test process,
// which the death-test process (a new start of this one) finds as its parent.
std::filesystem::path ids_folder(pid_t test_process) {
  return std::filesystem::temp_directory_path() / ("halvenor-children-" + std::to_string(test_process));
}

// A shell that starts a grandchild in its group, writes both ids (the child's last, whole) and waits.
ProcessCommand hanging_family(const std::filesystem::path& folder) {
  const std::string script = "sleep 1000 & echo $! > '" + (folder / "grandchild").string() + "'; echo $$ > '" +
                             (folder / "child.partial").string() + "' && mv '" + (folder / "child.partial").string() +
                             "' '" + (folder / "child").string() + "'; wait";
  ProcessCommand command = shell(script);
  command.time_limit = std::chrono::hours(1);
  return command;
}

pid_t read_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Every child ends with the program, with what it started in its group: at a quit, and when the
// program is killed (then the child learns that its parent died, and the reaper ends its group). One
// test per case: the death test's process runs its test again, up to the statement.
struct ProgramEnd {
  const char* name;
  bool quit;        // else killed
  bool reaper;      // the reaper was started
  bool group_ends;  // the grandchild ends too
};

class ChildrenWithTheProgram : public ::testing::TestWithParam<ProgramEnd> {};

TEST_P(ChildrenWithTheProgram, EndWithIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ProgramEnd c = GetParam();
  const auto folder = ids_folder(::getpid());
  const auto program = [&c] {
    const auto ids = ids_folder(::getppid());
    if (c.reaper && !start_child_reaper()) std::_Exit(3);
    std::thread([ids] { (void)run_process(hanging_family(ids)); }).detach();
    if (!halvenor::testing::wait_until([&] { return std::filesystem::exists(ids / "child"); },
                                       std::chrono::seconds(60))) {
      std::_Exit(4);
    }
    if (c.quit) {
      end_running_children();
      std::_Exit(0);
    }
    ::kill(::getpid(), SIGKILL);
  };
  if (!::testing::internal::InDeathTestChild()) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  if (c.quit) {
    EXPECT_EXIT(program(), ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EXIT(program(), ::testing::KilledBySignal(SIGKILL), "");
  }
  const pid_t child = read_id(folder / "child");
  const pid_t grandchild = read_id(folder / "grandchild");
  std::filesystem::remove_all(folder);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(halvenor::testing::process_dies(child)) << child;
  if (c.group_ends) {
    EXPECT_TRUE(halvenor::testing::process_dies(grandchild)) << grandchild;
  } else {
    ::kill(grandchild, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(RunProcess, ChildrenWithTheProgram,
                         ::testing::Values(ProgramEnd{"quit", true, false, true}, ProgramEnd{"kill", false, true, true},
                                           ProgramEnd{"kill_before_the_reaper_started", false, false, false}),
                         [](const ::testing::TestParamInfo<ProgramEnd>& end) { return std::string(end.param.name); });

// A run that a quit ended returns to no one: its owner must not take the kill for a failure of the run and
// act on it (remove a runtime, record a failed sync) while the program ends. A run whose child had already
// ended by itself returns its result (a success to record), even when the quit comes before the run has
// seen that end: here a process that left the child's group holds its output until after the quit.
TEST(RunProcess, AQuitHoldsBackOnlyTheRunsItEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto program = [] {
    const auto ids = ids_folder(::getppid());
    std::atomic<pid_t> thread{0};
    std::atomic<bool> returned{false};
    std::thread([&, ids] {
      thread = static_cast<pid_t>(::syscall(SYS_gettid));
      (void)run_process(hanging_family(ids));
      returned = true;
    }).detach();
    std::atomic<bool> finished_returned{false};
    std::atomic<bool> finished_succeeded{false};
    std::thread([&, ids] {
      const auto result = run_process(shell(start_holder(ids / "holder") + "echo $$ > '" + (ids / "finished.partial").string() +
                                            "' && mv '" + (ids / "finished.partial").string() + "' '" +
                                            (ids / "finished").string() + "'"));
      finished_succeeded = result && result->succeeded();
      finished_returned = true;
    }).detach();
    if (!halvenor::testing::wait_until([&] {
          return std::filesystem::exists(ids / "child") && std::filesystem::exists(ids / "finished");
        })) {
      std::_Exit(4);
    }
    const pid_t finished = read_id(ids / "finished");
    if (!halvenor::testing::wait_until([finished] { return process_state(finished) == 'Z'; })) std::_Exit(7);
    end_running_children();
    if (!halvenor::testing::process_dies(read_id(ids / "child"))) std::_Exit(5);
    ::kill(read_id(ids / "holder"), SIGKILL);
    if (!halvenor::testing::wait_until([&] { return finished_returned.load(); })) std::_Exit(8);
    if (!finished_succeeded) std::_Exit(9);
    // Parked in a wait for signals that never ends it.
    const std::string parked = std::to_string(SYS_rt_sigsuspend) + " ";
    const bool waits = halvenor::testing::wait_until([&] {
      std::ifstream call("/proc/self/task/" + std::to_string(thread.load()) + "/syscall");
      std::string text;
      return std::getline(call, text) && text.starts_with(parked);
    });
    std::_Exit(waits && !returned ? 0 : 6);
  };
  const auto folder = ids_folder(::getpid());
  if (!::testing::internal::InDeathTestChild()) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  EXPECT_EXIT(program(), ::testing::ExitedWithCode(0), "");
  ::kill(read_id(folder / "grandchild"), SIGKILL);
  ::kill(read_id(folder / "holder"), SIGKILL);
  std::filesystem::remove_all(folder);
}

// A stop asked for while the child runs ends its whole group at once, and the run says so.
TEST(RunProcess, AStopEndsTheChildsGroup) {
  const auto folder = ids_folder(::getpid()) / "stop";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::stop_source stop;
  ProcessCommand command = hanging_family(folder);
  command.stop = stop.get_token();
  std::thread stopper([&] {
    (void)halvenor::testing::wait_until([&] { return std::filesystem::exists(folder / "child"); });
    stop.request_stop();
  });
  const auto result = run_process(command);
  stopper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->stopped);
  EXPECT_FALSE(result->timed_out);
  EXPECT_FALSE(result->succeeded());
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_TRUE(halvenor::testing::process_dies(read_id(folder / "grandchild")));

  // A run that ends by itself is not stopped by a later request.
  std::stop_source later;
  ProcessCommand quick = shell("echo done");
  quick.stop = later.get_token();
  const auto done = run_process(quick);
  later.request_stop();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->succeeded());
  EXPECT_FALSE(done->stopped);
  std::filesystem::remove_all(ids_folder(::getpid()));
}

// What a run leaves behind in its group ends with the run, as a service manager ends what a finished unit
// left.
TEST(RunProcess, WhatARunLeftInItsGroupEndsWithIt) {
  const auto result = run_process(shell("sleep 1000 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
  ASSERT_FALSE(result->output.empty());
  const pid_t left_behind = std::stoi(result->output);
  EXPECT_TRUE(halvenor::testing::process_dies(left_behind)) << left_behind;
}

// The processes whose parent is this process, the ended ones not yet reaped included.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) children.insert(child);
  }
  return children;
}

// A run left by an exception (here memory running short for the drain's buffer, right after the start)
// kills its child and reaps it on the way out.
TEST(RunProcess, AnExceptionInARunEndsAndReapsItsChild) {
  const auto before = children_of_this_process();
  bool thrown = false;
  try {
    halvenor::testing::refusing_allocation_of(64 * 1024, [] { (void)run_process(shell("exec sleep 1000")); });
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  ASSERT_TRUE(thrown);
  EXPECT_EQ(children_of_this_process(), before);
}

// This process's reaper: its child of that name, once it has taken the name; 0 when none does.
pid_t reaper_of_this_process() {
  pid_t reaper = 0;
  (void)halvenor::testing::wait_until([&reaper] {
    for (const pid_t child : children_of_this_process()) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "halvenor-reaper") reaper = child;
    }
    return reaper != 0;
  });
  return reaper;
}

bool process_is_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The reaper shows under its own name in a process list; one that has died is reaped rather than left a
// zombie, and the runs after it still end and are reaped.
TEST(Reaper, ShowsUnderItsOwnNameAndIsReapedWhenItDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto program = [] {
    if (!start_child_reaper()) std::_Exit(3);
    const pid_t reaper = reaper_of_this_process();
    if (reaper == 0) std::_Exit(4);
    std::ifstream cmdline("/proc/" + std::to_string(reaper) + "/cmdline");
    std::string arguments;
    std::getline(cmdline, arguments, '\0');
    if (arguments != "halvenor-reaper") std::_Exit(5);
    ::kill(reaper, SIGKILL);
    if (!halvenor::testing::wait_until([reaper] { return process_is_gone(reaper); })) std::_Exit(6);
    const auto after = run_process(shell("echo $$"));
    if (!after || after->exit_code != 0) std::_Exit(7);
    if (!process_is_gone(std::stoi(after->output))) std::_Exit(8);
    std::_Exit(0);
  };
  EXPECT_EXIT(program(), ::testing::ExitedWithCode(0), "");
}

// --- The reaper never ends a group that is no longer a run of the program -----------------------------
//
// A private process-id namespace lets the test give a number the program has let go to a process of its
// choice (through ns_last_pid), which the system does by chance only after a full turn of the numbers.

// Fills the reaper's socket with records it ignores, until it takes no more: as a reaper that has been
// stopped long finds it.
void fill_the_reapers_queue() {
  const std::int32_t ignored = 0;
  while (::send(child_groups::reaper_socket(), &ignored, sizeof ignored, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof ignored) {
  }
}

// Starts this process's reaper, stops it and fills its queue, as a reaper held up long finds it: its id, or
// (negated) an exit code that says what went wrong.
pid_t held_up_reaper() {
  if (!start_child_reaper()) return -3;
  const pid_t reaper = reaper_of_this_process();
  if (reaper == 0) return -4;
  ::kill(reaper, SIGSTOP);
  if (!halvenor::testing::wait_until([reaper] { return process_state(reaper) == 'T'; })) {
    ::kill(reaper, SIGCONT);
    return -5;
  }
  fill_the_reapers_queue();
  return reaper;
}

bool private_pid_namespaces_work() {
  const pid_t probe = ::fork();
  if (probe < 0) return false;
  if (probe == 0) std::_Exit(::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` as the first process (the init) of a private process-id namespace with its own /proc, and
// ends this process with its exit code.
template <class Body>
[[noreturn]] void as_init_of_a_private_pid_namespace(Body body) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) std::_Exit(90);
  const pid_t init = ::fork();
  if (init < 0) std::_Exit(91);
  if (init == 0) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::_Exit(92);
    }
    std::_Exit(body());
  }
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 93);
}

// Waits for `pid`, a child of the calling process, to end; its wait status.
int status_of_end(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The signal `pid` (a child of the calling process) dies of when sent `signal`: one that was killed before
// died of that, whatever comes after.
int dies_of(pid_t pid, int signal) {
  ::kill(pid, signal);
  const int status = status_of_end(pid);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Forks `program`, which is handed the write end of a pipe and returns its exit code, and reads the ids it
// reports there: its process and those ids; when it reported none, its exit code (11 when it did not exit).
template <class Ids, class Program>
std::expected<std::pair<pid_t, Ids>, int> start_reporting_program(Program program) {
  std::array<int, 2> report{};
  if (::pipe(report.data()) != 0) return std::unexpected(10);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::_Exit(program(report[1]));
  }
  ::close(report[1]);
  Ids ids;
  const bool told = ::read(report[0], &ids, sizeof ids) == sizeof ids;
  ::close(report[0]);
  if (told) return std::pair{child, ids};
  const int status = status_of_end(child);
  return std::unexpected(WIFEXITED(status) ? WEXITSTATUS(status) : 11);
}

// What the program reports to the init: its reaper, a helper a running run left in its group, and the
// unrelated process that was given a number one of its runs had.
struct ScenarioIds {
  pid_t reaper = 0;
  pid_t leftover = 0;
  pid_t unrelated = 0;
};

// The program: its reaper stopped and its queue filled while a run is held, so that the run's end cannot be
// told at once; the reaper let go; the held run's number then given to an unrelated process in a session of
// its own; a run left running with a helper in its group; then the program ends (a quit or a kill). Its exit
// code says what went wrong before the end.
int program_with_a_stopped_reaper(bool quit, int report) {
  if (!start_child_reaper()) return 20;
  const pid_t reaper = reaper_of_this_process();
  if (reaper == 0) return 21;
  ::kill(reaper, SIGSTOP);
  if (!halvenor::testing::wait_until([reaper] { return process_state(reaper) == 'T'; })) return 22;

  // Process ids say nothing here: every such test's program has the same one in its namespace.
  std::string template_name = (std::filesystem::temp_directory_path() / "halvenor-reaper-XXXXXX").string();
  if (::mkdtemp(template_name.data()) == nullptr) return 23;
  const std::filesystem::path folder = template_name;
  const std::string fifo = (folder / "release").string();
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 23;
  std::optional<std::expected<ProcessResult, ProcessError>> held;
  std::thread held_run([&] {
    held = run_process(shell("echo $$ > '" + (folder / "held").string() + "'; read line < '" + fifo + "'"));
  });
  if (!halvenor::testing::wait_until([&] { return read_id(folder / "held") > 0; })) return 24;
  fill_the_reapers_queue();
  {
    std::ofstream release(fifo);
    release << "go\n";
  }
  held_run.join();
  if (!held || !*held || (*held)->exit_code != 0) return 26;
  const pid_t number = read_id(folder / "held");

  ::kill(reaper, SIGCONT);
  // The program lets the number go once the reaper can no longer act on it.
  if (!halvenor::testing::wait_until([number] { return process_is_gone(number); })) return 27;

  std::thread([folder] { (void)run_process(hanging_family(folder)); }).detach();
  if (!halvenor::testing::wait_until([&] { return std::filesystem::exists(folder / "child"); })) return 28;
  const pid_t leftover = read_id(folder / "grandchild");

  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << number - 1;
  }
  const pid_t unrelated = ::fork();
  if (unrelated == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (unrelated != number) return 29;
  if (!halvenor::testing::wait_until([unrelated] {
        std::ifstream comm("/proc/" + std::to_string(unrelated) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
      })) {
    return 30;
  }
  std::filesystem::remove_all(folder);

  const ScenarioIds ids{reaper, leftover, unrelated};
  if (::write(report, &ids, sizeof ids) != sizeof ids) return 31;
  if (quit) {
    end_running_children();
    std::_Exit(0);
  }
  ::kill(::getpid(), SIGKILL);
  return 32;
}

// The init: reaps every process that ends until the program, its reaper and the leftover helper have
// ended; the unrelated process must not be among them. 0 when it outlived them all.
int init_watching_the_program(bool quit) {
  const auto started =
      start_reporting_program<ScenarioIds>([quit](int report) { return program_with_a_stopped_reaper(quit, report); });
  if (!started) return started.error();
  const auto [program, ids] = *started;
  std::set<pid_t> awaited{program, ids.reaper, ids.leftover};
  while (!awaited.empty()) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return 12;
    if (ended == ids.unrelated) return 13;
    awaited.erase(ended);
  }
  return dies_of(ids.unrelated, SIGTERM) == SIGTERM ? 0 : 14;
}

class ReaperWithLostRecords : public ::testing::TestWithParam<bool> {};

TEST_P(ReaperWithLostRecords, EndsOnlyTheProgramsOwnGroups) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!private_pid_namespaces_work()) GTEST_SKIP() << "private process-id namespaces are not available here";
  const bool quit = GetParam();
  EXPECT_EXIT(as_init_of_a_private_pid_namespace([quit] { return init_watching_the_program(quit); }),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Reaper, ReaperWithLostRecords, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& end) { return end.param ? "quit" : "kill"; });

// Runs `program`, which starts a hanging family whose ids go to `folder` and then kills itself, and expects
// what the run left in its group to end with the program. `open_to_all` lets a program that became another
// user write its ids.
template <typename Program>
void expect_its_kill_ends_the_runs_group(const std::filesystem::path& folder, const Program& program,
                                         bool open_to_all = false) {
  if (!::testing::internal::InDeathTestChild()) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (open_to_all) std::filesystem::permissions(folder, std::filesystem::perms::all);
  }
  EXPECT_EXIT(program(), ::testing::KilledBySignal(SIGKILL), "");
  const pid_t grandchild = read_id(folder / "grandchild");
  std::filesystem::remove_all(ids_folder(::getpid()));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(halvenor::testing::process_dies(grandchild)) << grandchild;
  ::kill(grandchild, SIGKILL);
}

// A run does not begin before the reaper has its record: while the reaper's queue is full, a run waits at
// its start (here past its time limit, and then fails with its program never run), and begins once the
// queue takes the record, so that a kill of the program then ends what the run left in its group.
TEST(Reaper, ARunBeginsOnlyOnceTheReaperHasItsRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto program = [] {
    const auto ids = ids_folder(::getppid()) / "queue";
    const pid_t reaper = held_up_reaper();
    if (reaper < 0) std::_Exit(-reaper);
    // Bounded by its time limit, or by its start's own bound where that comes first (a sync's limit is
    // hours; a run with no limit would wait for good).
    const std::optional<std::chrono::milliseconds> limits[] = {std::chrono::seconds(2), std::chrono::hours(2),
                                                               std::nullopt};
    for (const auto& limit : limits) {
      ProcessCommand bounded = shell("echo ran > '" + (ids / "bounded").string() + "'");
      bounded.time_limit = limit;
      if (limit != std::chrono::seconds(2)) bounded.start_wait_limit = std::chrono::seconds(1);
      const auto refused = run_process(bounded);
      if (refused || refused.error().kind != ProcessError::Kind::spawn_failed ||
          refused.error().error_number != ETIMEDOUT) {
        std::_Exit(6);
      }
      if (std::filesystem::exists(ids / "bounded")) std::_Exit(7);
    }
    std::thread([ids] { (void)run_process(hanging_family(ids)); }).detach();
    ::kill(reaper, SIGCONT);
    if (!halvenor::testing::wait_until([&] { return std::filesystem::exists(ids / "child"); })) std::_Exit(8);
    ::kill(::getpid(), SIGKILL);
  };
  expect_its_kill_ends_the_runs_group(ids_folder(::getpid()) / "queue", program);
}

// A run waiting at its start for the reaper to take its record does not wait out its time limit once its
// owner stops it or the program quits: its program never runs, a stopped run returns at once as one that
// could not start, and a run the quit ended returns to no one (as one whose child the quit killed).
class ARunWaitingForTheReaper : public ::testing::TestWithParam<bool> {};

TEST_P(ARunWaitingForTheReaper, EndsThereAtAStopOrAQuit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool quit = GetParam();
  const auto program = [quit] {
    const auto ran = ids_folder(::getppid()) / "waiting" / "ran";
    const pid_t reaper = held_up_reaper();
    if (reaper < 0) std::_Exit(-reaper);
    // The reaper let go first, or a reaper stopped before it closed what it inherited would hold the test's
    // output open.
    const auto end = [reaper](int code) {
      ::kill(reaper, SIGCONT);
      std::_Exit(code);
    };

    std::stop_source stop;
    ProcessCommand command = shell("echo ran > '" + ran.string() + "'");
    // Far beyond the test: only a stop or the quit can end the wait.
    command.time_limit = std::chrono::hours(2);
    command.stop = stop.get_token();
    std::atomic<pid_t> thread{0};
    std::atomic<bool> returned{false};
    std::optional<std::expected<ProcessResult, ProcessError>> result;
    std::thread run([&] {
      thread = static_cast<pid_t>(::syscall(SYS_gettid));
      result = run_process(command);
      returned = true;
    });
    run.detach();
    // The run's child, waiting for room on the reaper's socket.
    pid_t child = 0;
    if (!halvenor::testing::wait_until([&] {
          std::ifstream in("/proc/self/task/" + std::to_string(thread.load()) + "/children");
          return thread.load() != 0 && (in >> child) && child > 0;
        })) {
      end(6);
    }
    if (quit) {
      end_running_children();
    } else {
      stop.request_stop();
    }
    if (!halvenor::testing::process_dies(child)) end(7);
    if (quit) {
      const std::string parked = std::to_string(SYS_rt_sigsuspend) + " ";
      if (!halvenor::testing::wait_until([&] {
            std::ifstream call("/proc/self/task/" + std::to_string(thread.load()) + "/syscall");
            std::string text;
            return std::getline(call, text) && text.starts_with(parked);
          })) {
        end(8);
      }
      if (returned) end(9);
    } else {
      if (!halvenor::testing::wait_until([&] { return returned.load(); })) end(10);
      if (!result || *result || result->error().kind != ProcessError::Kind::spawn_failed ||
          result->error().error_number != ECANCELED) {
        end(11);
      }
    }
    end(std::filesystem::exists(ran) ? 12 : 0);
  };
  const auto folder = ids_folder(::getpid()) / "waiting";
  if (!::testing::internal::InDeathTestChild()) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  EXPECT_EXIT(program(), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(ids_folder(::getpid()));
}

INSTANTIATE_TEST_SUITE_P(Reaper, ARunWaitingForTheReaper, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& end) { return end.param ? "quit" : "stop"; });

// Sends `descriptor` over `socket`, to lie there unread; the errno when the kernel refuses it.
int leave_in_flight(int socket, int descriptor) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 ? 0 : errno;
}

// Whether `pid` holds a pidfd.
bool holds_a_pidfd(pid_t pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == "anon_inode:[pidfd]") return true;
  }
  return false;
}

double processor_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// The kernel refuses a user more descriptors in flight than its descriptor limit allows, counting those of
// every program of the user. A run does not wait on that (another program may hold them for good) and
// nothing spins meanwhile; the reaper gets the run's record once the kernel takes it, and then ends what
// the run left in its group when the program is killed.
TEST(Reaper, DescriptorsInFlightAtTheUsersLimitHoldNoRunBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without the capabilities that lift the limit needs root";
  const auto program = [] {
    const auto ids = ids_folder(::getppid()) / "in-flight";
    // A user no other process has: the kernel counts descriptors in flight per user, and this test run
    // beside another (another build's suite) would otherwise share that count and see it fall.
    const auto user = static_cast<uid_t>(200000 + ::getpid());
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) std::_Exit(3);
    // Its own /proc entries, and its reaper's, stay readable to it.
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::_Exit(4);
    if (!start_child_reaper()) std::_Exit(5);
    const pid_t reaper = reaper_of_this_process();
    if (reaper == 0) std::_Exit(6);

    std::array<int, 2> filler{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, filler.data()) != 0) std::_Exit(7);
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int refused = 0;
    for (int sent = 0; sent < 1000 && refused == 0; ++sent) refused = leave_in_flight(filler[0], held);
    if (refused != ETOOMANYREFS) std::_Exit(8);

    ProcessCommand quick = shell("echo ran");
    // Far above what the run takes: only so that a run held back fails instead of hanging.
    quick.time_limit = std::chrono::seconds(60);
    const auto ran = run_process(quick);
    if (!ran || ran->exit_code != 0 || ran->output != "ran\n") std::_Exit(9);

    std::thread([ids] { (void)run_process(hanging_family(ids)); }).detach();
    if (!halvenor::testing::wait_until([&] { return std::filesystem::exists(ids / "child"); })) std::_Exit(10);
    // Its record waits in the program while a run takes a few seconds: no thread spins on it meanwhile.
    const double before = processor_seconds();
    const auto slept = run_process(shell("sleep 3"));
    if (!slept || slept->exit_code != 0) std::_Exit(11);
    if (processor_seconds() - before > 1.0) std::_Exit(12);
    if (holds_a_pidfd(reaper)) std::_Exit(13);

    ::close(filler[0]);
    ::close(filler[1]);
    if (!halvenor::testing::wait_until([reaper] { return holds_a_pidfd(reaper); })) std::_Exit(14);
    ::kill(::getpid(), SIGKILL);
  };
  expect_its_kill_ends_the_runs_group(ids_folder(::getpid()) / "in-flight", program, /*open_to_all=*/true);
}

// --- The reaper held up past the program's end ---------------------------------------------------------
//
// The program is killed while its reaper is stopped; a run's leader, alone in its group, dies with it and
// is reaped, and its number goes to an unrelated process that makes a group of its own and ends, leaving a
// member there. That member must outlive the reaper; the helper another run left in its group must not.

// pidfd_send_signal refuses the process-group flag with EINVAL, as a kernel before 6.9 does: for the calling
// thread and every process and thread it starts from now on.
bool refuse_group_signals() {
  constexpr std::uint32_t process_group_flag = 1U << 2;
  std::array<sock_filter, 6> filter{{
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, SYS_pidfd_send_signal},
      // The low half of the fourth argument (the flags) on a little-endian machine.
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 3 * sizeof(std::uint64_t))},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, process_group_flag},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | EINVAL},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  }};
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct HeldUpIds {
  pid_t reaper = 0;
  pid_t leader = 0;    // of a run that left a helper in its group
  pid_t leftover = 0;  // that helper
  pid_t lone = 0;      // the leader of a run alone in its group
};

// The program: two runs under way, its reaper stopped, then killed. Its exit code says what went wrong
// before the kill.
int program_killed_with_its_reaper_stopped(bool without_group_signal, int report) {
  if (without_group_signal && !refuse_group_signals()) return 20;
  if (!start_child_reaper()) return 21;
  const pid_t reaper = reaper_of_this_process();
  if (reaper == 0) return 22;
  std::string template_name = (std::filesystem::temp_directory_path() / "halvenor-held-up-XXXXXX").string();
  if (::mkdtemp(template_name.data()) == nullptr) return 23;
  const std::filesystem::path folder = template_name;
  std::thread([folder] { (void)run_process(hanging_family(folder)); }).detach();
  std::thread([folder] {
    (void)run_process(shell("echo $$ > '" + (folder / "lone.partial").string() + "' && mv '" +
                            (folder / "lone.partial").string() + "' '" + (folder / "lone").string() +
                            "' && exec sleep 1000"));
  }).detach();
  if (!halvenor::testing::wait_until([&] {
        return std::filesystem::exists(folder / "child") && std::filesystem::exists(folder / "lone");
      })) {
    return 24;
  }
  const HeldUpIds ids{reaper, read_id(folder / "child"), read_id(folder / "grandchild"), read_id(folder / "lone")};
  std::filesystem::remove_all(folder);
  ::kill(reaper, SIGSTOP);
  if (!halvenor::testing::wait_until([reaper] { return process_state(reaper) == 'T'; })) return 25;
  if (::write(report, &ids, sizeof ids) != sizeof ids) return 26;
  ::kill(::getpid(), SIGKILL);
  return 27;
}

// The init: lets the program die; reaps the lone run's leader (and, where the kernel signals whole groups,
// the other run's leader too: its group then lives on only in its helper); gives the lone leader's number
// to an unrelated process that makes its own group and ends, leaving a member; lets the reaper go and waits
// for its end. 0 when the helper was killed by it and the unrelated member was not.
int init_holding_up_the_reaper(bool without_group_signal) {
  const auto started = start_reporting_program<HeldUpIds>(
      [without_group_signal](int report) { return program_killed_with_its_reaper_stopped(without_group_signal, report); });
  if (!started) return started.error();
  const auto [program, ids] = *started;
  // Both leaders die with the program (their parent-death signal) and are left to this init.
  if (status_of_end(program) < 0 || status_of_end(ids.lone) < 0) return 12;
  // Without the kernel's group signal, the reaper can reach a group only while its leader is unreaped.
  if (!without_group_signal && status_of_end(ids.leader) < 0) return 13;

  std::array<int, 2> member_report{};
  if (::pipe(member_report.data()) != 0) return 14;
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << ids.lone - 1;
  }
  const pid_t unrelated = ::fork();
  if (unrelated == 0) {
    ::setsid();
    const pid_t member = ::fork();
    if (member == 0) {
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    std::_Exit(::write(member_report[1], &member, sizeof member) == sizeof member ? 0 : 1);
  }
  ::close(member_report[1]);
  pid_t member = 0;
  const bool member_told = ::read(member_report[0], &member, sizeof member) == sizeof member;
  ::close(member_report[0]);
  if (unrelated != ids.lone || !member_told || status_of_end(unrelated) < 0) return 15;

  ::kill(ids.reaper, SIGCONT);
  if (status_of_end(ids.reaper) < 0) return 16;
  const int leftover_signal = dies_of(ids.leftover, SIGTERM);
  const int member_signal = dies_of(member, SIGTERM);
  if (member_signal != SIGTERM) return 17;
  if (leftover_signal != SIGKILL) return 18;
  return 0;
}

class ReaperHeldUp : public ::testing::TestWithParam<bool> {};

TEST_P(ReaperHeldUp, EndsTheProgramsGroupsAndNoGroupThatReusedANumber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!private_pid_namespaces_work()) GTEST_SKIP() << "private process-id namespaces are not available here";
  const bool without_group_signal = GetParam();
  EXPECT_EXIT(as_init_of_a_private_pid_namespace(
                  [without_group_signal] { return init_holding_up_the_reaper(without_group_signal); }),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Reaper, ReaperHeldUp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& kernel) {
                           return kernel.param ? "without_the_kernels_group_signal" : "with_the_kernels_group_signal";
                         });

TEST(Environment, PythonVariablesAreRecognisedByTheirCaseSensitivePrefix) {
  struct Case {
    const char* name;
    bool python;
  };
  for (const Case& c : {Case{"PYTHONPATH", true}, Case{"PYTHONHOME", true}, Case{"PYTHON", true},
                        Case{"PYTHONSTARTUP", true}, Case{"pythonpath", false}, Case{"PythonPath", false},
                        Case{"PYTHO", false}, Case{"MY_PYTHONPATH", false}, Case{"", false}}) {
    EXPECT_EQ(is_python_variable(c.name), c.python) << c.name;
  }
}

TEST(RunProcess, TheChildSeesExactlyTheGivenEnvironment) {
  Environment environment = Environment::inherited();
  environment.set("PYTHONPATH", "/evil");
  environment.set("PYTHON", "1");
  environment.set("pythonpath", "/kept");
  environment.set("ZENTRIK_CLIENT_TOKEN", "first");
  environment.set("ZENTRIK_CLIENT_TOKEN", "replaced");

  const auto unfiltered = run_process(shell("env", environment));
  ASSERT_TRUE(unfiltered.has_value());
  EXPECT_TRUE(has_line(unfiltered->output, "PYTHONPATH=/evil"));

  environment.remove_if(is_python_variable);
  const auto filtered = run_process(shell("env", environment));
  ASSERT_TRUE(filtered.has_value());
  EXPECT_FALSE(has_line(filtered->output, "PYTHONPATH=/evil"));
  EXPECT_FALSE(has_line(filtered->output, "PYTHON=1"));
  EXPECT_TRUE(has_line(filtered->output, "pythonpath=/kept"));
  EXPECT_TRUE(has_line(filtered->output, "ZENTRIK_CLIENT_TOKEN=replaced"));
  EXPECT_FALSE(has_line(filtered->output, "ZENTRIK_CLIENT_TOKEN=first"));

  Environment only_one;
  only_one.set("ONLY", "this");
  const auto bare = run_process(ProcessCommand{
      .program = "/usr/bin/env", .environment = only_one, .output = OutputMode::capture});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->output, "ONLY=this\n");
}

TEST(RunProcess, ASecretValueReachesTheChildOnlyThroughItsEnvironment) {
  const std::string token_text = "zk-secret-7f3a9c1e";
  const SecretString token = SecretString::copy_of(token_text);
  Environment environment = Environment::inherited();
  environment.set("ZENTRIK_CLIENT_TOKEN", token);
  // Copies keep the value (and keep it in zeroing memory).
  const Environment copy = environment;
  EXPECT_EQ(copy.get("ZENTRIK_CLIENT_TOKEN"), token_text);

  // The child prints the variable, then its own argv as the kernel keeps it.
  ProcessCommand command = shell(R"(printf '%s' "$ZENTRIK_CLIENT_TOKEN"; tr '\0' ' ' < /proc/$$/cmdline >&2)", copy);
  const auto result = run_process_secret(command);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output.view(), token_text);
  EXPECT_THAT(std::string(result->error_output.view()), ::testing::HasSubstr("/bin/sh -c"));
  EXPECT_THAT(std::string(result->error_output.view()), ::testing::Not(::testing::HasSubstr(token_text)));
}

TEST(RunProcess, ReportsTheExitCodeOrTheEndingSignal) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  for (const Case& c : {Case{"exit 0", 0, std::nullopt}, Case{"exit 7", 7, std::nullopt},
                        Case{"kill -TERM $$", std::nullopt, SIGTERM}, Case{"kill -KILL $$", std::nullopt, SIGKILL}}) {
    SCOPED_TRACE(c.script);
    const auto result = run_process(shell(c.script));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(result->succeeded(), c.exit_code == 0);
  }
}

TEST(RunProcess, AProgramThatCannotStartIsASpawnFailure) {
  const std::string missing_folder = "/nonexistent-halvenor-folder";
  for (ProcessCommand command : {
           ProcessCommand{.program = "/nonexistent-halvenor/program"},
           ProcessCommand{.program = "no-such-halvenor-program"},
           ProcessCommand{.program = "/bin/true", .working_folder = missing_folder},
       }) {
    SCOPED_TRACE(command.program.string());
    command.environment = Environment::inherited();
    const auto result = run_process(command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessError::Kind::spawn_failed);
    EXPECT_EQ(result.error().error_number, ENOENT);
  }
}

TEST(RunProcess, StandardInputIsNullAndTheWorkingFolderIsApplied) {
  // `cat` would wait forever on an inherited terminal or pipe.
  const auto input = run_process(shell("cat; echo end"));
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->output, "end\n");

  const std::filesystem::path folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ProcessCommand pwd = shell("pwd");
  pwd.working_folder = folder;
  const auto result = run_process(pwd);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, folder.string() + "\n");
}

TEST(RunProcess, StreamsNotCapturedStayEmptyAndNoOtherDescriptorLeaks) {
  // A descriptor some library opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(leaky) + " ] && echo leaked || echo closed";
  ProcessCommand command = shell(probe + "; echo to-error >&2");
  command.error_output = OutputMode::discard;
  const auto result = run_process(command);
  ::close(leaky);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "closed\n");
  EXPECT_EQ(result->error_output, "");
}

TEST(RunProcess, AnIgnoredSigpipeIsNotHandedToTheChild) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const auto result = run_process(shell("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result.has_value());
  const unsigned long long ignored = std::stoull(result->output, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << result->output;
}

}  // namespace
}  // namespace halvenor::support
