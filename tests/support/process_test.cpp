#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

TEST(RunProcess, MegabytesOnBothStreamsInAnyOrderDoNotStall) {
  // Pipes hold 64 KiB; a reader that finished one stream before looking at the other would stall
  // the child on the stream it ignores.
  for (const std::string script : {
           "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2",
           "head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero",
           "i=0; while [ $i -lt 40 ]; do head -c 75000 /dev/zero; head -c 50000 /dev/zero >&2; i=$((i+1)); done",
       }) {
    SCOPED_TRACE(script);
    const auto result = run_process(shell(script));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->output.size(), 3000000u);
    EXPECT_EQ(result->error_output.size(), 2000000u);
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
