/*
 * Fake programs that record how they were called and answer as a test tells them. Each fake is the
 * same Python script in a temporary bin folder; when run it takes its answer from answers.json
 * under the lock file, appends one JSON line about the call to calls.jsonl, then waits, forwards,
 * prints, hangs or exits as that answer says. The test side writes answers under the same lock,
 * puts the bin folder first on PATH and reads the log back. A fake must be added before it is run,
 * and a fake with no answer gets {}: no output and exit code 0.
 */
#include "testing/recording_programs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvenor::testing {

namespace {

// Logs, then answers. The answers file and the log are changed only under the lock file, so fakes
// started at the same time each take their own answer and write whole lines. The script runs with the
// system's interpreter by absolute path, so a fake named python3 does not start itself.
constexpr std::string_view kScript = R"PY(#!/usr/bin/python3
import fcntl, json, os, sys, time
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
name = os.path.basename(sys.argv[0])
with open(os.path.join(root, "lock"), "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    with open(os.path.join(root, "answers.json")) as f:
        answers = json.load(f)
    mine = answers.get(name, {})
    queue = mine.get("queue", [])
    answer = queue.pop(0) if queue else mine.get("lasting", {})
    with open(os.path.join(root, "answers.json.partial"), "w") as f:
        json.dump(answers, f)
    os.replace(os.path.join(root, "answers.json.partial"), os.path.join(root, "answers.json"))
    call = {"program": name, "arguments": sys.argv[1:], "workingFolder": os.getcwd(), "environment": dict(os.environ),
            "pid": os.getpid(), "group": os.getpgrp()}
    with open(os.path.join(root, "calls.jsonl"), "a") as log:
        log.write(json.dumps(call) + "\n")
while answer.get("held") and not os.path.exists(os.path.join(root, "released")):
    time.sleep(0.05)
if answer.get("forwardTo"):
    os.execv(answer["forwardTo"], [answer["forwardTo"]] + sys.argv[1:])
sys.stdout.buffer.write(answer.get("output", "").encode())
sys.stdout.flush()
sys.stderr.buffer.write(answer.get("errorOutput", "").encode())
sys.stderr.flush()
if answer.get("hang"):
    # A process of its own in the group while it hangs, as a tool's helpers are.
    if os.fork() == 0:
        os.execv("/bin/sleep", ["sleep", "3600"])
    while True:
        time.sleep(3600)
sys.exit(answer.get("exitCode", 0))
)PY";

// Aborts the whole test process, so a test never goes on with a fixture whose files are missing or
// broken.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "RecordingPrograms: %s\n", what.c_str());
  std::abort();
}

// The keys are the ones the script reads; forwardTo is set only when wanted, since the script
// forwards whenever that key is present and non-empty.
nlohmann::json to_json(const RecordingPrograms::Answer& answer) {
  nlohmann::json json = {{"exitCode", answer.exit_code},
                         {"output", answer.output},
                         {"errorOutput", answer.error_output},
                         {"hang", answer.hang},
                         {"held", answer.held}};
  if (answer.forward_to) json["forwardTo"] = answer.forward_to->string();
  return json;
}

// Runs `change` on the answers document under the fakes' lock.
template <class Change>
void change_answers(const std::filesystem::path& root, Change change) {
  // The same lock file the script opens in append mode; flock on it keeps this change and any
  // fake's read-pop-write of the answers from overlapping. Closing the descriptor releases the
  // lock.
  const int lock = ::open((root / "lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail("cannot lock the answers");
  nlohmann::json answers = nlohmann::json::object();
  // A missing file leaves an empty object; parsing without exceptions turns bad JSON into a
  // discarded value, which the object check below rejects.
  if (std::ifstream in(root / "answers.json"); in) answers = nlohmann::json::parse(in, nullptr, false);
  if (!answers.is_object()) fail("the answers file is unreadable");
  change(answers);
  // Written in place, which is fine only because every fake reads the file under the same lock.
  std::ofstream(root / "answers.json", std::ios::trunc) << answers.dump();
  ::close(lock);
}

}  // namespace

// Tells a variable that was not set apart from one set to an empty value.
std::optional<std::string> RecordingPrograms::Call::variable(const std::string& name) const {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

// Fakes find this root as the parent of their own folder, so answers.json and the lock must sit
// here beside bin.
RecordingPrograms::RecordingPrograms() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvenor-programs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary folder");
  root_ = pattern;
  programs_ = root_ / "bin";
  std::filesystem::create_directory(programs_);
  std::ofstream(root_ / "answers.json") << "{}";
  std::ofstream(root_ / "calls.jsonl");
}

// The outer optional is set only once put_first_on_path ran; an empty inner one means PATH was not
// set then, so it is unset again rather than set to empty.
RecordingPrograms::~RecordingPrograms() {
  if (saved_path_) {
    if (*saved_path_) {
      ::setenv("PATH", (*saved_path_)->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Any existing fake of that name is overwritten; owner_all makes the file executable, which
// running it by name needs.
void RecordingPrograms::add(std::string_view name) {
  const std::filesystem::path program = programs_ / std::string(name);
  {
    std::ofstream out(program, std::ios::trunc);
    out << kScript;
    if (!out.flush()) fail("cannot write " + program.string());
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// Used once the name's queue is empty, and replaces the previous lasting answer.
void RecordingPrograms::answer(std::string_view name, Answer answer) {
  change_answers(root_, [&](nlohmann::json& answers) { answers[std::string(name)]["lasting"] = to_json(answer); });
}

// Appends to what is queued already; each call pops the front. With two queued answers, the third
// call gets the lasting answer, or {}.
void RecordingPrograms::answer_in_turn(std::string_view name, std::vector<Answer> answers) {
  change_answers(root_, [&](nlohmann::json& all) {
    nlohmann::json& queue = all[std::string(name)]["queue"];
    if (!queue.is_array()) queue = nlohmann::json::array();
    for (const Answer& answer : answers) queue.push_back(to_json(answer));
  });
}

// With programs_ at /tmp/x/bin and PATH /usr/bin this gives /tmp/x/bin:/usr/bin. A given `rest`,
// even an empty one, takes the place of the inherited PATH; an empty rest leaves the folder alone,
// with no trailing colon.
std::string RecordingPrograms::path_first(std::optional<std::string_view> rest) const {
  std::string path = programs_.string();
  if (!rest) {
    const char* inherited = std::getenv("PATH");
    rest = inherited != nullptr ? std::string_view{inherited} : std::string_view{};
  }
  if (!rest->empty()) path += ":" + std::string(*rest);
  return path;
}

void RecordingPrograms::put_first_on_path() {
  const std::string path = path_first();
  // Saved only on the first call, so the destructor restores the PATH from before any call.
  if (!saved_path_) {
    const char* inherited = std::getenv("PATH");
    saved_path_ = inherited != nullptr ? std::optional<std::string>{inherited} : std::nullopt;
  }
  ::setenv("PATH", path.c_str(), 1);
}

std::vector<RecordingPrograms::Call> RecordingPrograms::calls() const {
  std::vector<Call> calls;
  std::ifstream in(root_ / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written has no line feed yet; getline then hits the end of the file.
    if (in.eof()) break;
    // Lines before a complete one are whole, since each fake writes its line in one write under
    // the lock.
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded()) fail("unreadable log line: " + line);
    calls.push_back(Call{.program = json.at("program").get<std::string>(),
                         .arguments = json.at("arguments").get<std::vector<std::string>>(),
                         .working_folder = json.at("workingFolder").get<std::string>(),
                         .environment = json.at("environment").get<std::map<std::string, std::string>>(),
                         .pid = json.value("pid", 0),
                         .group = json.value("group", 0)});
  }
  return calls;
}

std::vector<RecordingPrograms::Call> RecordingPrograms::calls(std::string_view name) const {
  std::vector<Call> found = calls();
  std::erase_if(found, [&](const Call& call) { return call.program != name; });
  return found;
}

// Held fakes poll for this file every 50 ms; once it exists, every held fake, running now or
// started later, goes on.
void RecordingPrograms::release_held() { std::ofstream(root_ / "released") << "released\n"; }

// Has no deadline: it waits for as long as fewer calls than `count` are logged.
void RecordingPrograms::wait_for_calls(std::string_view name, std::size_t count) const {
  // The log is a file the fakes append to; looking again after a short pause is the simplest watch.
  while (calls(name).size() < count) std::this_thread::sleep_for(std::chrono::milliseconds{10});
}

}  // namespace halvenor::testing
