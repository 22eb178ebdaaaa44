/*
 * Builds a fake client runtime from two Python scripts that take their behaviour from a JSON state
 * file and append one JSON line per start to a record file, both inside the temporary folder the
 * TestRuntime owns. Tests script the fake by changing the state file through set_state, edit_state
 * and the hold helpers, and read back what was started through runs(). archive packs the scripts
 * and an interpreter into a tar.gz for a fake feed, while install_into writes the same files
 * straight into a home folder with a current.json pointer. A held run waits until release_syncs
 * creates the release file.
 */
#include "testing/test_runtime.hpp"

#include <cstdlib>
#include <sstream>

#include "support/files.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/tar_builder.hpp"

namespace halvenor::testing {

namespace fs = std::filesystem;
using support::Json;

namespace {

// What the client and its installer share; the paths are filled in before it.
constexpr std::string_view kCommonCode = R"py(
import datetime, json, os, subprocess, sys, time

CAPABILITIES = ["appProviders", "cursorApp", "connectionCheck", "disconnect", "schedulerCompanion"]

def now(separator="T"):
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d" + separator + "%H:%M:%SZ")

def status_time(state):
    separator = state.get("time_separator", "T")
    return now(separator if separator in ("T", "t", " ") else "T")

def load_state():
    try:
        with open(STATE_FILE, encoding="utf-8") as f:
            state = json.load(f)
        return state if isinstance(state, dict) else {}
    except (OSError, ValueError):
        return {}

def section(state, name):
    value = state.get(name)
    return value if isinstance(value, dict) else {}

def write_file(path, text):
    staging = "%s.%d.tmp" % (path, os.getpid())
    with open(staging, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(staging, path)

def compact(value):
    return json.dumps(value, separators=(",", ":"))

def option(args, name):
    if name in args:
        at = args.index(name)
        if at + 1 < len(args):
            return args[at + 1]
    return None

def record(kind):
    interpreter = os.environ.pop("HALVENOR_TEST_INTERPRETER", None)
    line = compact({
        "kind": kind,
        "interpreter": interpreter,
        "program": sys.orig_argv[0],
        "arguments": sys.orig_argv[1:],
        "workingFolder": os.getcwd(),
        "tokens": {k: v for k, v in os.environ.items() if "TOKEN" in k.upper()},
        "variables": sorted(os.environ),
        "pid": os.getpid(),
        "group": os.getpgrp(),
        "at": now(),
    }) + "\n"
    fd = os.open(RECORD_FILE, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)
)py";

// Dispatches on the first recognised flag in this order: --self-check, --grant-consent,
// --check-connection, --disconnect, then --client-id for a sync; any other start is recorded as
// unknown and exits 2. Each branch records its kind before acting and reads its own state section,
// so an empty state exits 0 with default output. A sync writes current-run.json, waits if held,
// writes last-run.json unless last_run is null, then removes current-run.json, so that file exists
// only while a sync is in progress.
constexpr std::string_view kClientCode = R"py(
CLIENT_FOLDER = os.path.dirname(os.path.abspath(__file__))

def client_file(name):
    return os.path.join(CLIENT_FOLDER, name)

def write_consents(state):
    items = section(state, "consents").get("items", [])
    write_file(client_file("pending-consents.json"), compact({"items": items}))

def self_check(state):
    settings = section(state, "self_check")
    hold(settings)
    if isinstance(settings.get("output"), str):
        sys.stdout.write(settings["output"])
    else:
        sys.stdout.write(compact({"capabilities": settings.get("capabilities", CAPABILITIES)}))
    return settings.get("exit_code", 0)

def hold(settings):
    gate = settings.get("hold_until")
    if isinstance(gate, str):
        # A process of its own in the run's group while it waits, as a client's helpers are.
        helper = subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 3600
        while not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.02)
        helper.kill()
        helper.wait()

def sync(args, state):
    settings = section(state, "sync")
    client_id = option(args, "--client-id")
    write_file(client_file("current-run.json"),
               compact({"version": 1, "pid": os.getpid(), "clientId": client_id, "startedAt": status_time(state)}))
    if "consents" in state:
        write_consents(state)
    hold(settings)
    last_run = settings.get("last_run", "succeeded")
    if last_run is not None:
        document = {"version": 1, "status": last_run, "clientId": client_id, "completedAt": status_time(state)}
        if last_run == "failed":
            document["stage"] = settings.get("stage", "scan")
            document["reason"] = settings.get("reason", "provider_failed")
        write_file(client_file("last-run.json"), compact(document))
    try:
        os.remove(client_file("current-run.json"))
    except OSError:
        pass
    sys.stdout.write(settings.get("output", ""))
    return settings.get("exit_code", 0)

def grant(args, state):
    consents = section(state, "consents")
    hold(consents)
    code = consents.get("grant_exit_code", 0)
    if code == 0:
        key = option(args, "--grant-consent")
        consents["items"] = [i for i in consents.get("items", []) if not (isinstance(i, dict) and i.get("key") == key)]
        consents["granted"] = consents.get("granted", []) + [key]
        state = load_state()
        state["consents"] = consents
        write_file(STATE_FILE, compact(state))
        write_consents(state)
    return code

def check_connection(state):
    settings = section(state, "connection_check")
    if isinstance(settings.get("output"), str):
        sys.stdout.write(settings["output"])
    else:
        for line in settings.get("log_lines", ["checking the applications", "checking the service"]):
            sys.stdout.write(line + "\n")
        sys.stdout.flush()
        hold(settings)
        document = settings.get("record", {"checkedAt": status_time(state), "status": "ok", "apps": []})
        if document is not None:
            sys.stdout.write(compact(document) + "\n")
            if settings.get("write_file", False):
                write_file(client_file("connection-check.json"), compact(document))
    return settings.get("exit_code", 0)

def main():
    args = sys.argv[1:]
    state = load_state()
    if "--self-check" in args:
        record("self-check")
        return self_check(state)
    if "--grant-consent" in args:
        record("grant-consent")
        return grant(args, state)
    if "--check-connection" in args:
        record("check-connection")
        return check_connection(state)
    if "--disconnect" in args:
        record("disconnect")
        hold(section(state, "disconnect"))
        return section(state, "disconnect").get("exit_code", 0)
    if "--client-id" in args:
        record("sync")
        return sync(args, state)
    record("unknown")
    return 2

sys.exit(main())
)py";

// A nonzero install exit_code is returned without placing anything. Otherwise the neighbouring
// sync_client.py is copied into the client folder below the working folder and, unless then_sync
// is false, run at once with the same arguments under the same interpreter with -E and -s; its
// exit code is ignored and the installer returns 0.
constexpr std::string_view kInstallerCode = R"py(
def main():
    record("install")
    settings = section(load_state(), "install")
    code = settings.get("exit_code", 0)
    if code != 0:
        return code
    if settings.get("place_client", True):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sync_client.py")
        folder = os.path.join(os.getcwd(), ".zentrik", "client")
        os.makedirs(folder, exist_ok=True)
        with open(source, encoding="utf-8") as f:
            write_file(os.path.join(folder, "sync_client.py"), f.read())
        if settings.get("then_sync", True):
            subprocess.call([sys.executable, "-E", "-s", os.path.join(folder, "sync_client.py")] + sys.argv[1:])
    return 0

sys.exit(main())
)py";

// A JSON string is also a valid Python string literal, so backslashes and quotes in the path are
// escaped for the script header.
std::string python_string(const fs::path& path) { return support::write_json(Json(path.string())); }

void write_executable(const fs::path& file, std::string_view content, bool executable) {
  fs::create_directories(file.parent_path());
  (void)support::write_atomically(file, content, support::partial_sibling(file));
  // Only the interpreter gets execute bits, as mode 0750; the scripts are run by it and need none.
  if (executable) fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

// Only the first occurrence counts, and a name in the last position has no value: for x, --id the
// result is empty.
std::optional<std::string> TestClientRun::option(std::string_view name) const {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == name) return arguments[i + 1];
  }
  return std::nullopt;
}

// The scan moves one step at a time, so a value equal to the name is read as a name too: -o, -o, x
// gives -o and x.
std::vector<std::string> TestClientRun::options(std::string_view name) const {
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == name) values.push_back(arguments[i + 1]);
  }
  return values;
}

bool TestClientRun::has(std::string_view argument) const {
  for (const auto& given : arguments) {
    if (given == argument) return true;
  }
  return false;
}

// variables holds names only, so this tests presence, never a value.
bool TestClientRun::has_variable(std::string_view name) const {
  for (const auto& given : variables) {
    if (given == name) return true;
  }
  return false;
}

TestRuntime::TestRuntime()
    : folder_("halvenor-test-runtime"),
      state_file_(folder_.path() / "client-state.json"),
      record_file_(folder_.path() / "client-runs.jsonl") {
  // Starting from an empty object means state() and the scripts see defaults until a test sets
  // something.
  set_state(Json::object());
}

// STATE_FILE and RECORD_FILE are read as globals by the shared code, so they are assigned before
// it; client and installer differ only in the code appended last.
std::string TestRuntime::client_script() const {
  return "STATE_FILE = " + python_string(state_file_) + "\nRECORD_FILE = " + python_string(record_file_) + "\n" +
         std::string(kCommonCode) + std::string(kClientCode);
}

std::string TestRuntime::installer_script() const {
  return "STATE_FILE = " + python_string(state_file_) + "\nRECORD_FILE = " + python_string(record_file_) + "\n" +
         std::string(kCommonCode) + std::string(kInstallerCode);
}

// The interpreter bytes become python/bin/python3, the path runtime_manifest_for names as the
// executable.
std::string TestRuntime::archive(std::string_view interpreter) const {
  return TarBuilder()
      .directory("python")
      .directory("python/bin")
      .file("python/bin/python3", std::string(interpreter))
      .directory("client")
      .file("client/install.py", installer_script())
      .file("client/sync_client.py", client_script())
      .tar_gz();
}

Json TestRuntime::serve(FakeZentrik& fake, std::string_view runtime_id, std::optional<std::string> archive) const {
  return fake.serve_runtime(runtime_id, archive ? std::move(*archive) : this->archive());
}

void TestRuntime::use_feed_of(const FakeZentrik& fake) {
  // setenv with overwrite changes the environment of the whole test process and of every child
  // started afterwards; the values stay after this object is gone.
  setenv("HALVENOR_TEST_DOWNLOAD_ORIGIN", fake.download_origin().c_str(), 1);
  setenv("HALVENOR_TEST_RELEASE_KEY", fake.release_key_setting().c_str(), 1);
}

runtime::RuntimePointer TestRuntime::install_into(const fs::path& home, std::string_view runtime_id,
                                                  bool with_client) const {
  // Lays out a runtime as if installed, without running the installer: interpreter, installer and
  // client under runtime/<id>, plus runtime/current.json pointing at them.
  const fs::path folder = home / ".zentrik" / "runtime";
  runtime::RuntimePointer pointer{.runtime_id = std::string(runtime_id),
                                  .root = folder / runtime_id,
                                  .executable = folder / runtime_id / "python" / "bin" / "python3",
                                  .installer = folder / runtime_id / "client" / "install.py",
                                  .capabilities = {"sync"},
                                  .created_at = "2025-01-10T00:00:00Z"};
  write_executable(pointer.executable, kWorkingInterpreter, true);
  write_executable(pointer.installer, installer_script(), false);
  write_executable(pointer.root / "client" / "sync_client.py", client_script(), false);
  // Written with our own JSON writer, not the program's.
  support::OrderedJson document;
  document["runtimeId"] = pointer.runtime_id;
  document["root"] = pointer.root.string();
  document["executable"] = pointer.executable.string();
  document["installer"] = pointer.installer.string();
  document["capabilities"] = pointer.capabilities;
  document["createdAt"] = *pointer.created_at;
  write_executable(folder / "current.json", support::write_json_indented(document), false);
  // with_client also places a client copy in the home's client folder, where the installer would
  // otherwise put it.
  if (with_client) place_client(home);
  return pointer;
}

fs::path TestRuntime::place_client(const fs::path& home) const {
  const fs::path script = home / ".zentrik" / "client" / "sync_client.py";
  write_executable(script, client_script(), false);
  return script;
}

Json TestRuntime::state() const {
  // When read_bounded returns nothing, or the text is not a JSON object, the state reads as an
  // empty object.
  auto text = support::read_bounded(state_file_, std::size_t{16} * 1024 * 1024);
  if (!text) return Json::object();
  auto parsed = support::parse_json(*text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

void TestRuntime::set_state(const Json& state) const {
  (void)support::write_atomically(state_file_, support::write_json(state), support::partial_sibling(state_file_));
}

// Reads the file each time rather than a cached copy, so changes the scripts wrote themselves,
// such as a grant adding to consents.granted, are kept.
void TestRuntime::edit_state(const std::function<void(Json&)>& edit) const {
  Json state = this->state();
  edit(state);
  set_state(state);
}

void TestRuntime::set_capabilities(const std::vector<std::string>& capabilities) const {
  edit_state([&](Json& state) { state["self_check"]["capabilities"] = capabilities; });
}

void TestRuntime::hold_runs(std::string_view kind) const {
  std::error_code ignored;
  // Every kind waits on the same release_file(), so one release lets all held kinds go; removing
  // it first keeps an earlier release from passing the new run. A held script polls every 20 ms,
  // for at most an hour, keeping a sleep child alive meanwhile.
  fs::remove(release_file(), ignored);
  edit_state([&](Json& state) { state[std::string(kind)]["hold_until"] = release_file().string(); });
}

void TestRuntime::hold_syncs() const { hold_runs("sync"); }

void TestRuntime::hold_disconnects() const { hold_runs("disconnect"); }

void TestRuntime::hold_checks() const { hold_runs("connection_check"); }

void TestRuntime::hold_self_checks() const { hold_runs("self_check"); }

// Grants are held through the consents section, the one grant() passes to hold.
void TestRuntime::hold_grants() const { hold_runs("consents"); }

// The held scripts only test whether the file exists, so its content does not matter.
void TestRuntime::release_syncs() const { folder_.put(release_file().filename(), "released\n"); }

// The items go both into the state, which later client runs rewrite from, and straight into
// pending-consents.json, so that file exists before any run.
void TestRuntime::set_pending_consents(const fs::path& home, const Json& items) const {
  edit_state([&](Json& state) { state["consents"]["items"] = items; });
  const fs::path file = home / ".zentrik" / "client" / "pending-consents.json";
  write_executable(file, support::write_json(Json{{"items", items}}), false);
}

std::vector<TestClientRun> TestRuntime::runs() const {
  std::vector<TestClientRun> runs;
  // An empty text, when read_bounded returns nothing, gives no runs.
  std::istringstream lines(support::read_bounded(record_file_, std::size_t{64} * 1024 * 1024).value_or(""));
  for (std::string text; std::getline(lines, text);) {
    auto parsed = support::parse_json(text);
    if (!parsed || !parsed->is_object()) continue;  // a line still being written
    const Json& line = *parsed;
    TestClientRun run;
    run.kind = line.value("kind", "");
    // record() writes null here when HALVENOR_TEST_INTERPRETER was unset, so only a string is
    // taken.
    if (line.contains("interpreter") && line["interpreter"].is_string()) run.interpreter = line["interpreter"];
    run.program = line.value("program", "");
    run.arguments = line.value("arguments", std::vector<std::string>{});
    run.working_folder = line.value("workingFolder", "");
    // tokens holds the values of variables whose name contains TOKEN in any case; variables lists
    // every name, sorted, without values.
    run.tokens = line.value("tokens", std::map<std::string, std::string>{});
    run.variables = line.value("variables", std::vector<std::string>{});
    // The whole parsed line stays available for fields not copied out, such as pid, group and at.
    run.line = line;
    runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<TestClientRun> TestRuntime::runs(std::string_view kind) const {
  auto all = runs();
  // Filters a fresh read of the whole file, so each call sees the runs recorded up to that moment.
  std::erase_if(all, [&](const TestClientRun& run) { return run.kind != kind; });
  return all;
}

void TestRuntime::clear_runs() const {
  std::error_code ignored;
  // The next recorded run creates the file again, with mode 0600.
  fs::remove(record_file_, ignored);
}

}  // namespace halvenor::testing
