// The recording fakes of programs started by name: what a test reads from their log is what the
// program under test passed, element by element.

#include "testing/recording_programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/process.hpp"

namespace halvenor::support {
namespace {

using testing::RecordingPrograms;

// Starts from the inherited environment and captures both output streams, so a test can add
// variables on top and read what the started program printed from the result.
ProcessCommand start(std::string program, std::vector<std::string> arguments) {
  Environment environment = Environment::inherited();
  return ProcessCommand{.program = std::move(program),
                        .arguments = std::move(arguments),
                        .environment = std::move(environment),
                        .output = OutputMode::capture,
                        .error_output = OutputMode::capture};
}

// Each argument has a trap for quoting: embedded double and single quotes, an empty string, a
// backslash and non-ASCII letters. The check that calls[0].arguments equals the list shows each
// one arrived whole and as its own element.
TEST(RecordingPrograms, LogsArgumentsFolderAndEnvironmentAsTheyArrived) {
  RecordingPrograms fakes;
  fakes.put_first_on_path();
  fakes.add("schtasks.exe");
  const std::vector<std::string> arguments = {"/Create", "/TN", "Zentrik Sync", R"(say "hi" 'there')", "",
                                              "back\\slash", "ünïcode"};
  ProcessCommand command = start("schtasks.exe", arguments);
  command.working_folder = fakes.folder();
  // A value holding a space and an '=' must come back unchanged, so the split at the first '=' of
  // the assignment is kept.
  command.environment.set("HALVENOR_SECRET_PROBE", "a b=c");

  const auto result = run_process(command);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  const auto calls = fakes.calls("schtasks.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, arguments);
  EXPECT_EQ(calls[0].working_folder, fakes.folder());
  EXPECT_EQ(calls[0].variable("HALVENOR_SECRET_PROBE"), "a b=c");
  // The started program's PATH must begin with the fakes' folder and the POSIX separator, which is
  // why the fake is found before any real program of that name.
  EXPECT_TRUE(calls[0].variable("PATH")->starts_with(fakes.folder().string() + ":"));
}

// The lasting answer is set before the queue but is used only after it runs out. So three calls by
// this name give exit 1 with "first", then "second\n" with exit 0, then exit 3.
TEST(RecordingPrograms, AnswersInTurnThenWithTheLastingAnswerPerName) {
  RecordingPrograms fakes;
  fakes.put_first_on_path();
  fakes.add("wscript.exe");
  fakes.add("powershell.exe");
  fakes.answer("wscript.exe", {.exit_code = 3});
  fakes.answer_in_turn("wscript.exe", {{.exit_code = 1, .error_output = "first"}, {.output = "second\n"}});
  fakes.answer("powershell.exe", {.output = "ps"});

  std::vector<ProcessResult> results;
  // The call to the other name in between takes nothing from this name's queue, because answers
  // are kept per name.
  for (const char* name : {"wscript.exe", "powershell.exe", "wscript.exe", "wscript.exe"}) {
    results.push_back(*run_process(start(name, {"//B", "//Nologo"})));
  }

  EXPECT_EQ(results[0].exit_code, 1);
  EXPECT_EQ(results[0].error_output, "first");
  EXPECT_EQ(results[1].output, "ps");
  // An answer that sets only output exits with 0.
  EXPECT_EQ(results[2].exit_code, 0);
  EXPECT_EQ(results[2].output, "second\n");
  EXPECT_EQ(results[3].exit_code, 3);
  EXPECT_EQ(fakes.calls("wscript.exe").size(), 3u);
  // With no name, calls() holds the calls to every fake: three of one name and one of the other.
  EXPECT_EQ(fakes.calls().size(), 4u);
}

TEST(RecordingPrograms, APython3WrapperCanHandOverToTheRealInterpreter) {
  RecordingPrograms fakes;
  fakes.put_first_on_path();
  fakes.add("python3");
  // forward_to hands the call to the real interpreter, and the call is still logged.
  fakes.answer("python3", {.forward_to = "/usr/bin/python3"});

  const auto result = run_process(start("python3", {"-c", "import sys; print(sys.argv[1:])", "x y"}));

  ASSERT_TRUE(result);
  // The single "x y" element comes out as one list item, so spaces inside an argument survive the
  // hand-over.
  EXPECT_EQ(result->output, "['x y']\n");
  EXPECT_EQ(fakes.calls("python3").at(0).arguments.at(0), "-c");
}

// Four concurrent starts must each take a different answer from the queue, so the sorted codes are
// exactly 1 to 4, with none repeated or skipped.
TEST(RecordingPrograms, StartsAtTheSameTimeEachTakeOneAnswer) {
  RecordingPrograms fakes;
  fakes.put_first_on_path();
  fakes.add("tool");
  fakes.answer_in_turn("tool", {{.exit_code = 1}, {.exit_code = 2}, {.exit_code = 3}, {.exit_code = 4}});
  std::vector<int> codes(4);
  {
    // Each jthread joins when this block ends, so every code is written before the sort reads
    // them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      threads.emplace_back([&, i] { codes[i] = *run_process(start("tool", {})).value().exit_code; });
    }
  }
  std::ranges::sort(codes);
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4}));
  fakes.wait_for_calls("tool", 4);
}

}  // namespace
}  // namespace halvenor::support
