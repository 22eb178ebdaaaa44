#pragma once

// Recording fakes of the programs the code starts by name (wscript.exe, schtasks.exe, powershell.exe, a
// python3 wrapper...). Each fake is a small Python script in a temporary folder that a test puts first on
// PATH. Every start appends one JSON line to a log (program name, argv, working folder, environment) and
// then answers as scripted: exit code, standard output and standard error, optionally a hang (for time
// limits) or a hand-over to a real program.
//
//   RecordingPrograms fakes;
//   fakes.add("schtasks.exe");
//   fakes.answer_in_turn("schtasks.exe", {{.exit_code = 1, .error_output = "no task"}, {.output = "ok"}});
//   fakes.put_first_on_path();  // a program named without a slash is looked up on this process's PATH
//   ... run the code ...
//   EXPECT_EQ(fakes.calls("schtasks.exe").at(0).arguments, (std::vector<std::string>{"/Query", "/TN", "x"}));

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::testing {

class RecordingPrograms {
 public:
  struct Answer {
    int exit_code = 0;
    std::string output{};
    std::string error_output{};
    // Sleeps until killed, after logging (a child that never ends).
    bool hang = false;
    // Waits, after logging, until the test calls release_held(), then answers as above (a slow tool whose
    // end the test decides).
    bool held = false;
    // Runs this program with the same arguments instead of answering (a wrapper around the real one).
    std::optional<std::filesystem::path> forward_to{};
  };

  struct Call {
    std::string program;  // the name it was started under
    std::vector<std::string> arguments;  // argv after the program name
    std::filesystem::path working_folder;
    std::map<std::string, std::string> environment;
    int pid = 0;  // of the fake, which a hanging one keeps until killed
    int group = 0;  // its process group, where a hanging one also starts a process of its own

    [[nodiscard]] std::optional<std::string> variable(const std::string& name) const;
  };

  RecordingPrograms();
  ~RecordingPrograms();
  RecordingPrograms(const RecordingPrograms&) = delete;
  RecordingPrograms& operator=(const RecordingPrograms&) = delete;

  // Writes the fake `name` into the program folder; until scripted it exits 0 without output.
  void add(std::string_view name);
  // Every later start of `name` gets this answer once the queued ones are used up.
  void answer(std::string_view name, Answer answer);
  // The next starts of `name` get these answers, one each, in order.
  void answer_in_turn(std::string_view name, std::vector<Answer> answers);

  // The folder holding only the fakes.
  [[nodiscard]] const std::filesystem::path& folder() const { return programs_; }
  // The program folder, then `rest` (this process's PATH when absent): the value for PATH.
  [[nodiscard]] std::string path_first(std::optional<std::string_view> rest = std::nullopt) const;

  // Sets this process's PATH to path_first() until the fakes are destroyed, which restores it. Programs
  // started by a bare name are looked up there, whatever PATH their environment gives them.
  void put_first_on_path();

  // Every logged start, in order.
  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<Call> calls(std::string_view name) const;
  // Returns once at least `count` starts of `name` have been logged.
  void wait_for_calls(std::string_view name, std::size_t count) const;
  // Lets every held start go on, and every later one too.
  void release_held();

 private:
  std::filesystem::path root_;
  std::filesystem::path programs_;
  std::optional<std::optional<std::string>> saved_path_;  // set once PATH was changed: its earlier value
};

}  // namespace halvenor::testing
