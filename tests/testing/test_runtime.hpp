#pragma once

// A client runtime that the real program accepts, and a scriptable sync client inside it, for
// whole-program tests.
//
// The runtime as the service serves it: a gzip'd tar archive holding
//   python/bin/python3      a shell wrapper that runs Debian's /usr/bin/python3 (which passes the
//                           installation's self-test when python3-cryptography is installed),
//   client/install.py       the runtime's installer: puts sync_client.py into
//                           <working folder>/.zentrik/client/ (the program runs it in the home folder),
//                           then runs one sync with the same options and environment,
//   client/sync_client.py   the test sync client the installer copies,
// listed in a runtime index signed with the fake service's release key (serve()). A program started
// after use_feed_of(fake) downloads its runtime from that fake and trusts that key.
//
// The test sync client records every run, its installer's included, as one JSON line in record_file():
//   {"kind": "self-check" | "sync" | "install" | "grant-consent" | "check-connection" | "disconnect"
//            | "unknown",
//    "interpreter": the path the program started (the wrapper's $0; null without the wrapper),
//    "program": the Python that runs, "arguments": every argument after it ("-E", "-s", the script, …),
//    "workingFolder": …, "tokens": {name: value} of every variable whose name holds "TOKEN" (any
//    case), "variables": the names of all variables, sorted, "pid": …, "group": its process group,
//    "at": UTC time}
// and does what the JSON state file state_file() says; every member is optional, the defaults in
// brackets (the test edits the file with edit_state(); the client reads it afresh at each run):
//   "time_separator": "T", "t" or " ", between date and time in every time the client writes ["T"]
//   "self_check": {"capabilities": [all five names], "exit_code": 0,
//                  "output": a text printed instead of {"capabilities": […]} [absent],
//                  "hold_until": a path; the run waits until it exists (after its record) [absent]}
//   "sync": {"exit_code": 0,
//            "last_run": "succeeded" | "failed" | null (writes no last-run.json: a crash) ["succeeded"],
//            "stage", "reason": for a failed last run ["scan", "provider_failed"],
//            "hold_until": a path; the run waits until it exists (after writing current-run.json and
//                          its record), with a helper process of its own in its group meanwhile
//                          [absent], "output": printed [""]}
//     A sync run writes current-run.json, pending-consents.json (from "consents"), then last-run.json
//     for the --client-id it got, and removes current-run.json.
//   "consents": {"items": [{"key", "kind", "title", "detail"}…] [], "grant_exit_code": 0,
//                "granted": keys granted so far (written by the client),
//                "hold_until": a path; a grant waits until it exists (after its record) [absent]}
//     A grant that exits 0 removes the key's items, rewrites pending-consents.json and adds the key to
//     "granted".
//   "connection_check": {"log_lines": lines printed first [two lines], "record": the record printed on
//                        one line, null for none [{"checkedAt": now, "status": "ok", "apps": []}],
//                        "output": a text printed instead of lines and record [absent],
//                        "exit_code": 0, "write_file": also write connection-check.json [false],
//                        "hold_until": a path; the run waits until it exists (after its log lines,
//                        before its record) [absent]}
//   "disconnect": {"exit_code": 0, "hold_until": a path; the run waits until it exists (after its
//                  record) [absent]}
//   "install": {"exit_code": 0 (non-zero: exits with it, placing nothing), "place_client": true,
//               "then_sync": true}

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_pointer.hpp"
#include "support/json.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::testing {

// The five capability names a current sync client lists.
inline const std::vector<std::string> kAllClientCapabilities{"appProviders", "cursorApp", "connectionCheck",
                                                             "disconnect", "schedulerCompanion"};

inline constexpr std::string_view kTestRuntimeId = "20250110-test";
// The interpreter of the runtime: Debian's python3 behind a wrapper.
inline constexpr std::string_view kWorkingInterpreter =
    "#!/bin/sh\nHALVENOR_TEST_INTERPRETER=\"$0\" exec /usr/bin/python3 \"$@\"\n";
// An interpreter whose self-test (every run, in fact) fails with a line on its error output.
inline constexpr std::string_view kFailingInterpreter =
    "#!/bin/sh\necho \"ModuleNotFoundError: No module named 'cryptography'\" >&2\nexit 1\n";

// One run of the test sync client or its installer, as recorded.
struct TestClientRun {
  std::string kind;
  std::optional<std::string> interpreter;
  std::string program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
  std::map<std::string, std::string> tokens;
  std::vector<std::string> variables;
  support::Json line;  // the whole record

  // The argument after the first `option`; none when it is absent or last.
  [[nodiscard]] std::optional<std::string> option(std::string_view option) const;
  // The arguments after every `option`, in order ("--provider" …).
  [[nodiscard]] std::vector<std::string> options(std::string_view option) const;
  [[nodiscard]] bool has(std::string_view argument) const;
  [[nodiscard]] bool has_variable(std::string_view name) const;
};

class TestRuntime {
 public:
  // The state and record files live in a temporary folder of their own; the state starts empty (every
  // default above).
  TestRuntime();

  [[nodiscard]] const std::filesystem::path& state_file() const { return state_file_; }
  [[nodiscard]] const std::filesystem::path& record_file() const { return record_file_; }
  // The gate a held sync waits for (see hold_syncs()).
  [[nodiscard]] std::filesystem::path release_file() const { return folder_.path() / "release-syncs"; }

  // --- the runtime as the service serves it
  // The archive with `interpreter` as python/bin/python3.
  [[nodiscard]] std::string archive(std::string_view interpreter = kWorkingInterpreter) const;
  // Serves the archive (`archive`, or archive()) under `runtime_id` and the index naming it, signed with
  // the fake's release key; returns the manifest.
  support::Json serve(FakeZentrik& fake, std::string_view runtime_id = kTestRuntimeId,
                      std::optional<std::string> archive = std::nullopt) const;
  // Sets HALVENOR_TEST_DOWNLOAD_ORIGIN and HALVENOR_TEST_RELEASE_KEY in this process's environment to the
  // fake's origin and release key, for the programs it starts afterwards.
  static void use_feed_of(const FakeZentrik& fake);

  // --- a runtime already installed (the feed must still name the same id: the program reads the index
  // before every use of the runtime)
  // Writes the runtime's files under <home>/.zentrik/runtime/<runtime_id> and current.json naming them,
  // as an installation would; with `with_client`, also puts sync_client.py in place. Returns the pointer.
  runtime::RuntimePointer install_into(const std::filesystem::path& home, std::string_view runtime_id = kTestRuntimeId,
                                       bool with_client = true) const;
  // Puts sync_client.py into <home>/.zentrik/client/, as the installer does; returns its path.
  std::filesystem::path place_client(const std::filesystem::path& home) const;

  // --- the scripted client
  [[nodiscard]] support::Json state() const;
  void set_state(const support::Json& state) const;  // replaced atomically
  void edit_state(const std::function<void(support::Json&)>& edit) const;
  void set_capabilities(const std::vector<std::string>& capabilities) const;
  // Disconnect runs wait, once recorded, until release_syncs() (the same gate as the syncs').
  void hold_disconnects() const;
  // Sync runs wait, once started, until release_syncs(); hold_syncs() also removes an earlier release.
  void hold_syncs() const;
  // Connection checks wait, once their log lines are out, until release_syncs(); nothing of their
  // record is printed or written before.
  void hold_checks() const;
  // Self-checks, and grants, wait the same way once recorded, before they answer.
  void hold_self_checks() const;
  void hold_grants() const;
  void release_syncs() const;
  // Sets the listed consent items in the state and writes them to <home>/.zentrik/client/
  // pending-consents.json, as the client would after a sync.
  void set_pending_consents(const std::filesystem::path& home, const support::Json& items) const;

  // Every recorded run, in order; only those of `kind` with the second form.
  [[nodiscard]] std::vector<TestClientRun> runs() const;
  [[nodiscard]] std::vector<TestClientRun> runs(std::string_view kind) const;
  void clear_runs() const;

  // The two scripts, with this runtime's state and record paths written into them.
  [[nodiscard]] std::string client_script() const;
  [[nodiscard]] std::string installer_script() const;

 private:
  // The runs of the state file's section `kind` wait at the release gate, closed again.
  void hold_runs(std::string_view kind) const;

  TemporaryFolder folder_;
  std::filesystem::path state_file_;
  std::filesystem::path record_file_;
};

}  // namespace halvenor::testing
