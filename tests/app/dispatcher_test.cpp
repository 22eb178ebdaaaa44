// The command dispatcher: the 23 names byte for byte, where each runs, argument decoding and its
// rejection texts, how answers are shaped, and tasks that overlap.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "support/json.hpp"
#include "testing/connection_harness.hpp"
#include "testing/notification_harness.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::app {
namespace {

using support::Json;
using support::OrderedJson;

// Keeps only the first answer but counts every one, so a command answering twice shows in
// answers() while outcome() stays the first; the mutex is needed because asynchronous commands
// answer from task threads.
class RecordingResponder final : public Responder {
 public:
  struct Outcome {
    bool resolved;
    OrderedJson value;
  };

  void resolve(OrderedJson value) override { record(true, std::move(value)); }
  void reject(OrderedJson value) override { record(false, std::move(value)); }

  [[nodiscard]] std::optional<Outcome> outcome() const {
    std::lock_guard held(mutex_);
    return outcome_;
  }
  [[nodiscard]] int answers() const {
    std::lock_guard held(mutex_);
    return answers_;
  }
  // The answer, waiting for it a while; nothing if none came.
  [[nodiscard]] std::optional<Outcome> wait() const {
    std::unique_lock held(mutex_);
    // The predicate guards against spurious wakes; after 20 seconds without an answer the empty
    // outcome is returned.
    answered_.wait_for(held, std::chrono::seconds(20), [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  void record(bool resolved, OrderedJson value) {
    {
      std::lock_guard held(mutex_);
      ++answers_;
      // A later answer only raises the count.
      if (!outcome_) outcome_ = Outcome{resolved, std::move(value)};
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    answered_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::optional<Outcome> outcome_;
  int answers_ = 0;
};

// Counts every question and change, so a test can tell that launch at login was never touched.
class WatchedLaunchAtLogin final : public platform::LaunchAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() override {
    ++touched;
    return enabled;
  }
  std::expected<void, std::string> enable() override {
    ++touched;
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    ++touched;
    enabled = false;
    return {};
  }
  // Atomic because a command may reach launch at login from a task thread while the test reads the
  // count.
  std::atomic<int> touched{0};
  bool enabled = false;
};

// One row of the expected table: the name, where it runs, and argument text that passes decoding.
struct Expected {
  std::string_view name;
  CommandMode mode;
  std::string_view args;  // valid arguments
};

// Short names keep each table row on one line.
constexpr auto S = CommandMode::synchronous;
constexpr auto A = CommandMode::asynchronous;

// The command table as the window relies on it.
const std::vector<Expected> kTable = {
    {"get_companion_snapshot", A, "{}"},
    {"start_authorization", A, R"({"input":{"displayName":"PC","providers":["codex"],"activationScope":"all_projects"}})"},
    {"open_authorization_page", S, "{}"},
    {"cancel_authorization", A, "{}"},
    {"unlock_credentials", A, "{}"},
    {"get_connected_account", A, "{}"},
    {"get_first_use", A, "{}"},
    {"disconnect_computer", A, "{}"},
    {"sync_now", S, "{}"},
    {"get_sync_overview", S, "{}"},
    {"restore_sync", A, "{}"},
    {"check_connection", A, "{}"},
    {"last_connection_check", S, "{}"},
    {"pending_consents", S, "{}"},
    {"grant_consent", A, R"({"key":"consent-1"})"},
    {"ended_terminal_connection", S, "{}"},
    {"dismiss_ended_terminal_connection", S, "{}"},
    {"get_notification_settings", A, "{}"},
    {"set_notifications_on_this_computer", A, R"({"enabled":true})"},
    {"open_notification_settings", S, "{}"},
    {"open_attention", S, R"({"id":"outbound-1"})"},
    {"open_console_page", S, R"({"page":"/work"})"},
    {"set_launch_at_login", S, R"({"enabled":true})"},
};

// Every argument text in this file is well-formed JSON, so the parsed result is used directly.
Json parse(std::string_view text) { return *support::parse_json(text); }

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The watched launch at login goes into the harness application before that application is
    // assigned to app_.connection.
    harness_.app.launch_at_login = launch_;
    app_.connection = harness_.app;
    // Tasks are kept here instead of started, so a test sees what happens before any of them runs.
    app_.spawn = [this](std::move_only_function<void()> task) {
      tasks_.push_back(std::move(task));
      return true;
    };
  }

  std::shared_ptr<RecordingResponder> dispatch(std::string_view name, std::string_view args = "{}",
                                               bool* handled = nullptr) {
    auto responder = std::make_shared<RecordingResponder>();
    const bool taken = dispatch_command(app_, name, parse(args), responder);
    // handled reports whether dispatch_command knew the name; callers that do not care pass
    // nothing.
    if (handled != nullptr) *handled = taken;
    return responder;
  }

  halvenor::testing::ConnectionHarness harness_;
  std::shared_ptr<WatchedLaunchAtLogin> launch_ = std::make_shared<WatchedLaunchAtLogin>();
  CommandApp app_;
  std::vector<std::move_only_function<void()>> tasks_;
};

// The order and mode of each command must match kTable row for row, and the count must equal its
// 23 rows.
TEST_F(DispatcherTest, KnowsTheTwentyThreeCommandsInTableOrder) {
  const auto commands = application_commands();
  ASSERT_EQ(commands.size(), kTable.size());
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    EXPECT_EQ(commands[i].name, kTable[i].name);
    EXPECT_EQ(commands[i].mode, kTable[i].mode) << kTable[i].name;
  }
}

// Synchronous commands answer exactly once before dispatch returns and queue nothing; asynchronous
// ones have not answered yet and have queued exactly one task.
TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeReturningAndAsynchronousOnesInATask) {
  for (const auto& command : kTable) {
    tasks_.clear();
    bool handled = false;
    const auto responder = dispatch(command.name, command.args, &handled);
    EXPECT_TRUE(handled) << command.name;
    if (command.mode == S) {
      EXPECT_EQ(responder->answers(), 1) << command.name;
      EXPECT_TRUE(tasks_.empty()) << command.name;
    } else {
      EXPECT_EQ(responder->answers(), 0) << command.name;
      EXPECT_EQ(tasks_.size(), 1u) << command.name;
    }
  }
}

TEST_F(DispatcherTest, NamesDifferingByCaseOrABlankAreUnknownAndNothingRuns) {
  for (const auto& command : kTable) {
    std::string upper(command.name);
    // Subtracting 'a' and adding 'A' uppercases a lowercase ASCII letter, g becoming G; every name
    // in the table begins with one.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // Four near misses per name: first letter uppercased, a trailing space, a leading space and a
    // trailing newline.
    for (const auto& variant : {upper, std::string(command.name) + " ", " " + std::string(command.name),
                                std::string(command.name) + "\n"}) {
      bool handled = true;
      const auto responder = dispatch(variant, command.args, &handled);
      // An unknown name is not handled and gets no answer; no task is queued and nothing is opened
      // or touched.
      EXPECT_FALSE(handled) << variant;
      EXPECT_EQ(responder->answers(), 0) << variant;
    }
  }
  EXPECT_TRUE(tasks_.empty());
  EXPECT_TRUE(harness_.opener->urls().empty());
  EXPECT_EQ(launch_->touched.load(), 0);
  // The not-found text quotes the name bare, without backticks.
  EXPECT_EQ(command_not_found_text("foo"), "Command foo not found");
}

// Each rejection reads invalid args, the key and command in backticks, then the decoder's detail;
// a list where an object is expected counts as a missing key, keys match by case, and an input
// lacking fields is an invalid value of map.
TEST_F(DispatcherTest, ArgumentsAreCheckedBeforeTheBodyWithExactTexts) {
  const struct {
    std::string_view name;
    std::string_view args;
    std::string_view text;
  } cases[] = {
      {"open_attention", "{}", "invalid args `id` for command `open_attention`: command open_attention missing required key id"},
      {"open_attention", R"({"id":5})",
       "invalid args `id` for command `open_attention`: invalid type: integer `5`, expected a string"},
      {"set_launch_at_login", R"({"enabled":null})",
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: null, expected a boolean"},
      {"set_launch_at_login", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"true\", expected a boolean"},
      {"set_launch_at_login", "[]",
       "invalid args `enabled` for command `set_launch_at_login`: command set_launch_at_login missing required key enabled"},
      {"open_console_page", R"({"Page":"/work"})",
       "invalid args `page` for command `open_console_page`: command open_console_page missing required key page"},
      {"open_console_page", R"({"page":["/work"]})",
       "invalid args `page` for command `open_console_page`: invalid type: sequence, expected a string"},
      {"grant_consent", R"({"key":1.5})",
       "invalid args `key` for command `grant_consent`: invalid type: floating point `1.5`, expected a string"},
      {"set_notifications_on_this_computer", "{}",
       "invalid args `enabled` for command `set_notifications_on_this_computer`: command "
       "set_notifications_on_this_computer missing required key enabled"},
      {"start_authorization", R"({"input":3})",
       "invalid args `input` for command `start_authorization`: invalid type: integer `3`, expected struct "
       "StartAuthorizationInput"},
      {"start_authorization", R"({"input":{"displayName":"PC"}})",
       "invalid args `input` for command `start_authorization`: invalid value: map, expected struct "
       "StartAuthorizationInput"},
  };
  for (const auto& c : cases) {
    const auto responder = dispatch(c.name, c.args);
    // Queued tasks are run so an asynchronous command has answered too, whether its rejection
    // comes before or inside the task.
    for (auto& task : tasks_) task();
    tasks_.clear();
    const auto outcome = responder->outcome();
    ASSERT_TRUE(outcome) << c.name << " " << c.args;
    EXPECT_FALSE(outcome->resolved);
    EXPECT_EQ(outcome->value, OrderedJson(std::string(c.text)));
  }
  // Nothing of a body ran: no browser, launch at login untouched, no request to the service.
  EXPECT_TRUE(harness_.opener->urls().empty());
  EXPECT_EQ(launch_->touched.load(), 0);
  // Zero store reads: only decoding ran.
  EXPECT_EQ(harness_.clients->reads(), 0u);
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  // Unknown keys are ignored, even one whose value nests a key named page.
  const auto responder = dispatch("open_console_page", R"({"page":"/work","extra":{"page":1}})");
  ASSERT_TRUE(responder->outcome());
  EXPECT_TRUE(responder->outcome()->resolved);
  // An opened console page resolves with null.
  EXPECT_EQ(responder->outcome()->value, OrderedJson(nullptr));
}

TEST_F(DispatcherTest, ResultsResolveAndFailuresRejectWithCodeThenMessage) {
  auto responder = dispatch("set_launch_at_login", R"({"enabled":true})");
  // A launch at login result resolves with the state now in force.
  EXPECT_EQ(responder->outcome()->value, OrderedJson(true));

  responder = dispatch("open_console_page", R"({"page":"/activity"})");
  EXPECT_FALSE(responder->outcome()->resolved);
  // A failure rejects with an object, code before message.
  EXPECT_EQ(support::write_json(responder->outcome()->value),
            R"({"code":"page_unknown","message":"Эту страницу открыть нельзя."})");

  responder = dispatch("open_notification_settings");
  // The fixture gives app_ no settings launcher, and the answer is settings_unavailable.
  EXPECT_EQ(responder->outcome()->value["code"], "settings_unavailable");

  responder = dispatch("dismiss_ended_terminal_connection");
  EXPECT_TRUE(responder->outcome()->resolved);
  EXPECT_EQ(responder->outcome()->value, OrderedJson(nullptr));
}

TEST_F(DispatcherTest, OpenAttentionAnswersThroughTheInjectedTarget) {
  // The injected open_attention decides the answer: known resolves, anything else rejects with the
  // failure it returns.
  app_.open_attention = [](const std::string& id) -> std::expected<void, CommandFailure> {
    if (id == "known") return {};
    return std::unexpected(CommandFailure::authorization_unavailable());
  };
  EXPECT_TRUE(dispatch("open_attention", R"({"id":"known"})")->outcome()->resolved);
  EXPECT_EQ(dispatch("open_attention", R"({"id":"other"})")->outcome()->value["code"], "authorization_unavailable");
}

// Two presses queue one sync task, which runs with launch_client true and clears running when
// done; without a supervisor the command fails.
TEST_F(DispatcherTest, SyncNowStartsOneSyncWithALaunchAndAnswersTheOverview) {
  const halvenor::testing::TemporaryHome home;
  harness_.host->profile = home.path();
  auto supervisor = std::make_shared<sync::SyncSupervisor>();
  std::vector<std::move_only_function<void()>> tasks;
  // The supervisor's spawn is separate from app_.spawn: it queues the sync work while the
  // synchronous command answers at once.
  supervisor->spawn = [&tasks](std::move_only_function<void()> task) {
    tasks.push_back(std::move(task));
    return true;
  };
  std::vector<bool> launches;
  supervisor->run_override = [&launches](bool launch_client) -> std::optional<sync::CompanionFailureCode> {
    launches.push_back(launch_client);
    return std::nullopt;
  };
  app_.sync = supervisor;
  for (int press = 0; press < 2; ++press) {
    const auto responder = dispatch("sync_now");
    // Both presses resolve with an overview, not an error.
    ASSERT_TRUE(responder->outcome()->resolved);
    // The files know of no run yet; the answer says that one runs.
    EXPECT_EQ(responder->outcome()->value["state"], "running");
  }
  // The second press found a run already queued and started none.
  ASSERT_EQ(tasks.size(), 1U);
  tasks.front()();
  // run_override was called once, with launch_client true.
  EXPECT_EQ(launches, std::vector<bool>{true});
  // running is cleared once the task ends.
  EXPECT_FALSE(supervisor->running.load());

  app_.sync = nullptr;
  // With no supervisor set, sync_now reports local_state_unavailable.
  EXPECT_EQ(dispatch("sync_now")->outcome()->value["code"], "local_state_unavailable");
}

TEST_F(DispatcherTest, GetSyncOverviewAnswersFromTheFilesAndTheSupervisor) {
  const halvenor::testing::TemporaryHome home;
  harness_.host->profile = home.path();
  app_.sync = std::make_shared<sync::SyncSupervisor>();
  auto responder = dispatch("get_sync_overview");
  ASSERT_TRUE(responder->outcome()->resolved);
  // A fresh profile gives the default overview: nothing installed or scheduled, state never, owner
  // none and every time null.
  EXPECT_EQ(support::write_json(responder->outcome()->value),
            R"({"installed":false,"scheduled":false,"state":"never","startedAt":null,"completedAt":null,)"
            R"("stage":null,"reason":null,"owner":"none","runtimeId":null,"lastSuccessAt":null,"nextRunAt":null})");

  // A succeeded last run plus a recorded install failure give state failed with stage companion;
  // completedAt and lastSuccessAt both come from the run file.
  home.write("client/last-run.json",
             R"({"version":1,"clientId":"c-1","status":"succeeded","completedAt":"2025-03-01T10:00:00+01:00"})");
  **app_.sync->last_failure.lock() = sync::CompanionFailureCode::install_failed;
  responder = dispatch("get_sync_overview");
  EXPECT_EQ(support::write_json(responder->outcome()->value),
            R"({"installed":false,"scheduled":false,"state":"failed","startedAt":null,)"
            R"("completedAt":"2025-03-01T10:00:00+01:00","stage":"companion","reason":"install_failed","owner":"none",)"
            R"("runtimeId":null,"lastSuccessAt":"2025-03-01T10:00:00+01:00","nextRunAt":null})");
  // Answering the overview creates no companion folder in the profile.
  EXPECT_FALSE(home.exists("companion"));

  harness_.host->profile.reset();
  // Without a profile folder the overview cannot be read.
  EXPECT_EQ(dispatch("get_sync_overview")->outcome()->value["code"], "local_state_unavailable");
}

TEST_F(DispatcherTest, TheSyncClientsRecordsAnswerFromTheClientFolder) {
  const halvenor::testing::TemporaryHome home;
  harness_.host->profile = home.path();
  // With no files yet, pending consents is an empty list and the last check is null.
  EXPECT_EQ(dispatch("pending_consents")->outcome()->value, OrderedJson::array());
  EXPECT_EQ(dispatch("last_connection_check")->outcome()->value, OrderedJson(nullptr));
  home.write("client/pending-consents.json",
             R"({"items":[{"key":"mcp:files:0123456789abcdef","kind":"mcp","title":"Файлы"}]})");
  // The check file starts with a line that is not JSON; the record after it is still read.
  home.write("client/connection-check.json", "log\n{\"checkedAt\":\"2026-01-01T00:00:00Z\",\"status\":\"ok\"}\n");
  // Fields absent from the files come back filled: detail as an empty string and apps as an empty
  // list.
  EXPECT_EQ(support::write_json(dispatch("pending_consents")->outcome()->value),
            R"([{"key":"mcp:files:0123456789abcdef","kind":"mcp","title":"Файлы","detail":""}])");
  EXPECT_EQ(support::write_json(dispatch("last_connection_check")->outcome()->value),
            R"({"checkedAt":"2026-01-01T00:00:00Z","status":"ok","apps":[]})");

  // An unlisted key: refused before anything is prepared or run.
  app_.spawn = nullptr;
  const auto grant = dispatch("grant_consent", R"({"key":"skill:other:0123456789abcdef"})")->wait();
  ASSERT_TRUE(grant);
  // The key is not among the pending consents written above.
  EXPECT_EQ(grant->value["code"], "consent_unknown");

  harness_.host->profile.reset();
  // Without a profile folder both readers fail the same way.
  EXPECT_EQ(dispatch("pending_consents")->outcome()->value["code"], "local_state_unavailable");
  EXPECT_EQ(dispatch("last_connection_check")->outcome()->value["code"], "local_state_unavailable");
}

TEST_F(DispatcherTest, ATaskThatCannotStartStillAnswers) {
  // A spawn that refuses the task must not leave the command unanswered; it rejects with
  // local_state_unavailable.
  app_.spawn = [](std::move_only_function<void()>) { return false; };
  const auto responder = dispatch("get_companion_snapshot");
  ASSERT_TRUE(responder->outcome());
  EXPECT_EQ(responder->outcome()->value["code"], "local_state_unavailable");
}

TEST_F(DispatcherTest, TheSameAsynchronousCommandRunsTwiceAtOnce) {
  app_.spawn = nullptr;  // real tasks
  // Reads are held so the two calls sit inside the store together.
  harness_.clients->hold_reads();
  const auto first = dispatch("get_connected_account");
  const auto second = dispatch("get_connected_account");
  // Both reads are inside the store together: the two calls overlap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until both reads have started or twenty seconds pass, so a failing run ends instead of
  // hanging.
  while (harness_.clients->reads() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Two reads inside the store at once: the same command was not serialized.
  EXPECT_EQ(harness_.clients->max_concurrent_reads(), 2u);
  harness_.clients->release_reads();
  for (const auto& responder : {first, second}) {
    const auto outcome = responder->wait();
    ASSERT_TRUE(outcome);
    // Nothing is stored in this harness, and both calls reject with authorization_unavailable.
    EXPECT_EQ(outcome->value["code"], "authorization_unavailable");
  }
}

// Without a notification state the settings commands answer local_state_unavailable, and
// open_attention with no opener answers authorization_unavailable. With state and toasts, reading
// settings sends no event, enabling is refused, and disabling resolves and sends one settings
// event.
TEST(NotificationCommandsThroughTheDispatcher, ReachTheNotificationState) {
  testing::NotificationHarness notifications;
  CommandApp app;
  app.connection = notifications.app.connection;
  app.spawn = notifications.app.spawn;  // at once
  const auto call = [&](std::string_view name, std::string_view args) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatch_command(app, name, parse(args), responder));
    return responder->outcome();
  };

  // Without the state nothing can be read; without the opener seam nothing can be opened.
  EXPECT_EQ(call("get_notification_settings", "{}")->value["code"], "local_state_unavailable");
  EXPECT_EQ(call("set_notifications_on_this_computer", R"({"enabled":false})")->value["code"], "local_state_unavailable");
  EXPECT_EQ(call("open_attention", R"({"id":"outbound-1"})")->value["code"], "authorization_unavailable");

  app.notifications = notifications.state;
  app.toasts = notifications.toasts;
  auto outcome = call("get_notification_settings", "{}");
  ASSERT_TRUE(outcome && outcome->resolved);
  // The settings as read: off on this computer, permission allowed and no recent items.
  EXPECT_EQ(support::write_json(outcome->value),
            R"({"onThisComputer":false,"enabled":null,"ownerKnown":true,"permitted":true,"permission":"allowed","recent":[]})");
  EXPECT_TRUE(notifications.settings_events().empty());

  outcome = call("set_notifications_on_this_computer", R"({"enabled":true})");
  ASSERT_TRUE(outcome);
  // Enabling is rejected with the authorization_unavailable failure, code and message alike.
  EXPECT_EQ(support::write_json(outcome->value), support::write_json(OrderedJson(CommandFailure::authorization_unavailable())));

  outcome = call("set_notifications_on_this_computer", R"({"enabled":false})");
  ASSERT_TRUE(outcome && outcome->resolved);
  EXPECT_EQ(outcome->value["onThisComputer"], false);
  // Only the change sent a settings event; the read before it sent none.
  EXPECT_EQ(notifications.settings_events().size(), 1u);
}

}  // namespace
}  // namespace halvenor::app
