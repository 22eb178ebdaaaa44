// The connection-check record: the strict reader, the writer, the line finder with its limits, the file
// reader and the check run against a test sync client under Debian's python3.

#include "sync/connection_check.hpp"
#include "sync/sync_supervisor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime_capabilities.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using testing::TemporaryHome;

// The written form of what the reader makes of `text`, or "refused".
std::string round_trip(std::string_view text) {
  // Writing the result back in ordered JSON shows the defaults the reader filled in for missing
  // fields.
  const auto record = read_connection_check_document(text);
  return record ? support::write_json(support::OrderedJson(*record)) : "refused";
}

std::string repeated(std::string_view unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

// Comma-separates the copies, so the result can be placed inside a JSON array.
std::string joined(std::string_view unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::string(unit);
  return text;
}

// A minimal record with a non-empty checkedAt, which line finding requires; several tests reuse
// it.
constexpr std::string_view kRecord = R"({"checkedAt":"2026-01-02T03:04:05Z","status":"ok","apps":[]})";

TEST(ConnectionCheckRecord, WritesTheFullShapeOfWhatItReads) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  // Missing strings become "", missing nullable fields become null, and missing lists become []. A
  // service's missing projects become null, but an app's become []. Unknown keys are skipped at
  // any depth, and surrounding white space and non-ASCII text pass through unchanged.
  const Case cases[] = {
      {"{}", R"({"checkedAt":"","status":"","apps":[]})"},
      {R"({"apps":[{"provider":"codex"}]})",
       R"({"checkedAt":"","status":"","apps":[{"provider":"codex","status":"","reason":null,"workSessions":null,"services":[],"projects":[]}]})"},
      {R"({"apps":[{"reason":null,"workSessions":{"code":"c"},"projects":[{"projectId":null}]}]})",
       R"({"checkedAt":"","status":"","apps":[{"provider":"","status":"","reason":null,"workSessions":{"status":"","code":"c","at":null},"services":[],"projects":[{"projectId":null,"status":"","reason":null}]}]})"},
      {R"({"apps":[{"services":[{"tools":0,"projects":[]},{"tools":null},{"tools":4294967295,"projects":[{"shared":true,"x":[1]}]}]}]})",
       R"({"checkedAt":"","status":"","apps":[{"provider":"","status":"","reason":null,"workSessions":null,"services":[{"service":"","status":"","reason":null,"message":null,"tools":0,"projects":[]},{"service":"","status":"","reason":null,"message":null,"tools":null,"projects":null},{"service":"","status":"","reason":null,"message":null,"tools":4294967295,"projects":[{"id":"","name":"","repository":null,"shared":true}]}],"projects":[]}]})"},
      {R"( {"version":3,"extra":{"deep":[null,{"a":1}]},"status":"Проверено ✓"} )",
       R"({"checkedAt":"","status":"Проверено ✓","apps":[]})"},
      {R"({"apps":[{"services":[{"tools":-1}]}]})", "refused"},
      {R"({"apps":[{"services":[{"tools":1.5}]}]})", "refused"},
      {R"({"apps":[{"services":[{"tools":1e0}]}]})", "refused"},
      {R"({"apps":[{"services":[{"tools":4294967296}]}]})", "refused"},
      {R"({"apps":[{"services":[{"projects":[{"shared":"true"}]}]}]})", "refused"},
      {R"({"status":null})", "refused"},
      {R"({"apps":[{"workSessions":{"status":null}}]})", "refused"},
      {R"({"apps":[],"apps":[]})", "refused"},
      {R"({"extra":{"a":1,"a":2}})", "refused"},
      {R"({"apps":null})", "refused"},
      {R"({"apps":[["codex"]]})", "refused"},
      {R"(["2026","ok",[]])", "refused"},
      {R"({"checkedAt":5})", "refused"},
      {R"({} x)", "refused"},
      {"null", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.written) << c.input;
}

TEST(ConnectionCheckRecord, RefusesNestingDeeperThanTheReaderAllows) {
  // Two hundred nested arrays under an unknown key still exceed the reader's depth limit, so the
  // whole record is refused.
  const std::string deep = R"({"x":)" + repeated("[", 200) + repeated("]", 200) + "}";
  EXPECT_EQ(round_trip(deep), "refused");
}

TEST(ParseConnectionCheck, FindsTheFirstRecordLine) {
  struct Case {
    std::string name;
    std::string output;
    bool found;
  };
  const std::string record(kRecord);
  // Only the first line that starts with `{`, after spaces or tabs, is tried; a CR before the line
  // feed is dropped. If that line does not parse, or its checkedAt is missing or empty, nothing is
  // found and later lines are not tried. A lone `{` line from pretty-printing counts as that first
  // line, and NBSP is not JSON white space.
  const Case cases[] = {
      {"log lines first", "starting\n  checking codex\n\n" + record + "\nmore log\n", true},
      {"no line feed at the end", record, true},
      {"CRLF", "log\r\n" + record + "\r\n", true},
      {"leading JSON white space", " \t" + record, true},
      {"pretty-printed", "{\n  \"checkedAt\": \"x\"\n}\n", false},
      {"a bad first record line", "{\"checkedAt\":\"a\",\n" + record + "\n", false},
      {"NBSP before the brace", "\xC2\xA0" + record, false},
      {"empty checkedAt", R"({"checkedAt":"","status":"ok"})", false},
      {"no checkedAt", R"({"status":"ok"})", false},
      {"nothing", "only log\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_connection_check(c.output);
    EXPECT_EQ(parsed.has_value(), c.found) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->checked_at, "2026-01-02T03:04:05Z") << c.name;
    }
  }
}

TEST(ParseConnectionCheck, ReplacesInvalidUtf8) {
  // The \xFF sits on a log line that is skipped. Inside the record, \xC3 followed by '(' is an
  // incomplete sequence, so it becomes U+FFFD (EF BF BD) and the '(' is kept.
  const auto parsed = parse_connection_check("log \xFF\n{\"checkedAt\":\"a\",\"status\":\"x\xC3(y\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, "x\xEF\xBF\xBD(y");
}

TEST(ParseConnectionCheck, CutsOverLongContents) {
  const std::string reason(repeated("ё", 700));
  const std::string status(repeated("s", 700));
  const std::string service = R"({"service":"s","reason":")" + reason + R"(","projects":[)" +
                              joined(R"({"id":"p"})", 25) + "]}";
  const std::string app = R"({"provider":"codex","status":")" + status + R"(","reason":")" + reason +
                          R"(","workSessions":{"status":")" + reason + R"(","code":null},"services":[)" +
                          joined(service, 7) + R"(],"projects":[)" + joined(R"({"projectId":")" + reason + R"("})", 150) +
                          "]}";
  // Twelve apps are cut to 10, seven services to 5, 25 service projects to 20, and 150 app
  // projects to 100.
  const auto parsed =
      parse_connection_check(R"({"checkedAt":")" + status + R"(","status":")" + status + R"(","apps":[)" + joined(app, 12) + "]}");
  ASSERT_TRUE(parsed);
  // The 700-character checkedAt and status strings, top level and per app, are kept whole.
  EXPECT_EQ(parsed->checked_at, status);
  EXPECT_EQ(parsed->status, status);
  ASSERT_EQ(parsed->apps.size(), 10U);
  const auto& first = parsed->apps.front();
  EXPECT_EQ(first.status, status);
  // Each 700-"ё" reason, work-session status and project id is cut to 600 "ё", ending on a whole
  // character.
  EXPECT_EQ(first.reason, repeated("ё", 600));
  EXPECT_EQ(first.work_sessions->status, repeated("ё", 600));
  EXPECT_EQ(first.work_sessions->code, std::nullopt);
  ASSERT_EQ(first.services.size(), 5U);
  EXPECT_EQ(first.services[0].reason, repeated("ё", 600));
  EXPECT_EQ(first.services[0].projects->size(), 20U);
  ASSERT_EQ(first.projects.size(), 100U);
  EXPECT_EQ(first.projects[99].project_id, repeated("ё", 600));
}

TEST(ReadConnectionCheck, ReadsFilesUpToTheLimit) {
  const TemporaryHome home;
  // No file under the home gives no record.
  EXPECT_FALSE(read_connection_check(home.path()));
  const std::string record(kRecord);
  // Pads the record with trailing spaces, which the reader accepts, up to exactly `size` bytes;
  // size must not be smaller than the record.
  const auto padded = [&](std::size_t size) { return record + std::string(size - record.size(), ' '); };
  home.write("client/connection-check.json", padded(kMaxConnectionCheckFileBytes));
  // A file of exactly the limit is read, and one byte more is refused as a whole rather than cut.
  EXPECT_TRUE(read_connection_check(home.path()));
  home.write("client/connection-check.json", padded(kMaxConnectionCheckFileBytes + 1));
  EXPECT_FALSE(read_connection_check(home.path()));
}

// A sync client under Debian's python3: its self-check prints `capabilities`, its check runs `body`.
class RunCheckTest : public ::testing::Test {
 protected:
  RunCheckTest() {
    pointer_.runtime_id = "rt-1";
    pointer_.executable = "/usr/bin/python3";
  }
  // The script answers --self-check by printing the given capabilities and exiting 0; any other
  // run executes `body`.
  void install_client(std::string_view capabilities, std::string_view body) const {
    home_.write("client/sync_client.py", "import sys\nif '--self-check' in sys.argv:\n    print('" +
                                             std::string(capabilities) + "')\n    sys.exit(0)\n" + std::string(body));
  }
  [[nodiscard]] std::expected<ConnectionCheckResult, app::CommandFailure> run() const {
    return run_connection_check(home_.path(), pointer_, read_check_capabilities, LaunchLimits{}.connection_check);
  }

  TemporaryHome home_;
  runtime::RuntimePointer pointer_;
};

constexpr std::string_view kCanCheck = R"({"capabilities":["schedulerCompanion","connectionCheck"]})";

TEST_F(RunCheckTest, WithoutScriptOrCapabilityTheClientCannotCheck) {
  // Without a script the result is the default "not supported, no check", not an error.
  EXPECT_EQ(run(), ConnectionCheckResult{});
  // A client lacking the connectionCheck capability is never asked to check, even though its body
  // would print a record.
  install_client(R"({"capabilities":["schedulerCompanion"]})", "print('{\"checkedAt\":\"a\"}')\n");
  EXPECT_EQ(run(), ConnectionCheckResult{});
  EXPECT_EQ(support::write_json(support::OrderedJson(*run())), R"({"supported":false,"check":null})");
}

TEST_F(RunCheckTest, TheRecordCountsWhateverTheExitCode) {
  // The assert makes the script fail unless --check-connection is its last argument, so a record
  // proves the right argument was passed. Exit status 3 does not stop the record from counting.
  install_client(kCanCheck, "assert sys.argv[-1] == '--check-connection'\nprint('checking')\nprint('" +
                                std::string(kRecord) + "')\nsys.exit(3)\n");
  const auto result = run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->supported);
  EXPECT_EQ(support::write_json(support::OrderedJson(*result)),
            R"({"supported":true,"check":{"checkedAt":"2026-01-02T03:04:05Z","status":"ok","apps":[]}})");
}

TEST_F(RunCheckTest, NoRecordAndNoProcessAreTheTwoFailures) {
  // The check ran but printed no record line, so it is a check without a result.
  install_client(kCanCheck, "print('checking')\n");
  EXPECT_EQ(run(), std::unexpected(app::CommandFailure::check_without_result()));
  pointer_.executable = home_.path() / "no-python";
  // The capability reader is replaced so the missing executable is reached at the check itself,
  // which then cannot start.
  EXPECT_EQ(run_connection_check(home_.path(), pointer_, [](const auto&, const auto&, std::stop_token) {
              return std::vector<std::string>{"connectionCheck"};
            }, LaunchLimits{}.connection_check),
            std::unexpected(app::CommandFailure::check_not_started()));
}

// A check that printed more than is kept of its output has run: a record on a line kept whole counts as
// always; a record past the cut, or cut itself, is a check without a result.
TEST_F(RunCheckTest, OutputPastTheCaptureLimitStillComesFromACheckThatRan) {
  const std::string record(kRecord);
  // Writes 2 << 20 bytes of 'x' with no line feed, far past what is kept of the output.
  const std::string flood = "sys.stdout.write('x' * (2 << 20))\n";
  struct Case {
    std::string name;
    std::string body;
    std::expected<bool, app::CommandFailure> outcome;  // a record read
  };
  // After the flood the record sits past the cut. In the cut case, an open string is closed only
  // after the flood. In the last case, the spaces bring the line to exactly 1 << 20 bytes, so the
  // trailing 'x' and line feed fall past that point.
  const std::vector<Case> cases = {
      {"record before the flood", "print('" + record + "')\n" + flood, true},
      {"record after the flood", flood + "print()\nprint('" + record + "')\n",
       std::unexpected(app::CommandFailure::check_without_result())},
      {"record cut by the limit", "sys.stdout.write('" + record.substr(0, record.size() - 1) + ",\"x\":\"')\n" +
                                         flood + "print('\"}')\n",
       std::unexpected(app::CommandFailure::check_without_result())},
      {"record line going on past the limit", "sys.stdout.write('" + record + "' + ' ' * ((1 << 20) - " +
                                             std::to_string(record.size()) + ") + 'x\\n')\n",
       std::unexpected(app::CommandFailure::check_without_result())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_client(kCanCheck, c.body);
    const auto result = run();
    // Compares success first and checks details only when both sides agree, so a mismatch is
    // reported once.
    EXPECT_EQ(result.has_value(), c.outcome.has_value());
    if (result && c.outcome) {
      EXPECT_TRUE(result->supported);
      ASSERT_TRUE(result->check);
      EXPECT_EQ(result->check->checked_at, "2026-01-02T03:04:05Z");
    } else if (!result && !c.outcome) {
      EXPECT_EQ(result.error(), c.outcome.error());
    }
  }
}

}  // namespace
}  // namespace halvenor::sync
