// Start-up: the two service origins, the stops with status 101, the context thread's stack, and what the
// framework is handed.

#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/release_key.hpp"
#include "runtime/runtime_provisioning.hpp"
#include "testing/memory_secret_store.hpp"

namespace halvenor::app {
namespace {

// Turns a name-to-value map into an environment reader that answers nullopt for names missing from
// the map. The map is moved into the lambda, so the reader owns its copy.
EnvironmentReader environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// With neither variable set, the API origin is the built-in console origin plus "/agent-api". The
// console origin has no trailing slash, so the join gives exactly one slash.
TEST(ServiceOrigins, BuiltInWhenUnset) {
  const auto origins = read_service_origins(environment_of({}));
  ASSERT_TRUE(origins.has_value());
  EXPECT_EQ(origins->console_origin, kBuiltInConsoleOrigin);
  EXPECT_EQ(origins->api_origin, std::string(kBuiltInConsoleOrigin) + "/agent-api");
  EXPECT_TRUE(origins->console_origin.starts_with("https://"));
  EXPECT_FALSE(origins->console_origin.ends_with("/"));
}

TEST(ServiceOrigins, EachVariableIsCheckedAndStoredAsWritten) {
  // Read together, the cases say: input that is not UTF-8 falls back to the built-in origin;
  // anything not https, or with a query, a fragment or no host, stops start-up; accepted values
  // keep case, credentials, port and path, with trailing slashes removed.
  const struct {
    std::string value;
    std::optional<std::string> stored;  // nothing: start-up stops
  } cases[] = {
      {"\xff\xfe", std::string(kBuiltInApiOrigin)},  // not valid UTF-8: built in
      {"https://h\xc3", std::string(kBuiltInApiOrigin)},
      {"", std::nullopt},
      {"http://h", std::nullopt},
      {"h", std::nullopt},
      {"https://", std::nullopt},
      {"https://h?", std::nullopt},
      {"https://h#", std::nullopt},
      {"https://h/p?q=1", std::nullopt},
      {"zentrik://h", std::nullopt},
      {"https://h", "https://h"},
      {"https://h///", "https://h"},
      {"https://h/p/", "https://h/p"},
      {"HTTPS://H", "HTTPS://H"},
      {"https://user:secret@h", "https://user:secret@h"},
      {"https://h:8443/", "https://h:8443"},
      {"https:///h", "https:///h"},  // the URL standard reads this as host "h"
  };
  for (const auto& c : cases) {
    const auto api = read_service_origins(environment_of({{"ZENTRIK_API_ORIGIN", c.value}}));
    const auto console = read_service_origins(environment_of({{"ZENTRIK_CONSOLE_ORIGIN", c.value}}));
    // An empty expectation means both reads must fail with configuration_invalid.
    if (!c.stored) {
      ASSERT_FALSE(api.has_value()) << c.value;
      EXPECT_EQ(api.error(), CommandFailure::configuration_invalid());
      ASSERT_FALSE(console.has_value()) << c.value;
      EXPECT_EQ(console.error(), CommandFailure::configuration_invalid());
      continue;
    }
    ASSERT_TRUE(api.has_value()) << c.value;
    EXPECT_EQ(api->api_origin, *c.stored) << c.value;
    EXPECT_EQ(api->console_origin, kBuiltInConsoleOrigin);
    ASSERT_TRUE(console.has_value()) << c.value;
    // The fallback cases expect the built-in API origin, but for the console variable the fallback
    // is the built-in console origin, so the expected value is swapped here.
    const std::string console_stored = *c.stored == kBuiltInApiOrigin ? std::string(kBuiltInConsoleOrigin) : *c.stored;
    EXPECT_EQ(console->console_origin, console_stored) << c.value;
    // The API origin never follows a configured console origin.
    EXPECT_EQ(console->api_origin, kBuiltInApiOrigin);
  }
}

// The two variables are checked independently: a valid API value does not rescue an invalid
// console value.
TEST(ServiceOrigins, BadConsoleValueStopsEvenWithAGoodApiValue) {
  EXPECT_FALSE(read_service_origins(environment_of({{"ZENTRIK_API_ORIGIN", "https://api.test"},
                                                    {"ZENTRIK_CONSOLE_ORIGIN", "http://console.test"}}))
                   .has_value());
}

// Only an argument equal byte for byte to the switch counts, in any position including the first;
// a change of case, "=1", a trailing space or a leading byte all miss.
TEST(DiagnosticsSwitch, OnlyTheExactArgumentCounts) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(has_diagnostics_switch(Args{"halvenor", "--notification-diagnostics"}));
  EXPECT_TRUE(has_diagnostics_switch(Args{"halvenor", "a", "--notification-diagnostics", "b"}));
  EXPECT_TRUE(has_diagnostics_switch(Args{"--notification-diagnostics"}));
  EXPECT_FALSE(has_diagnostics_switch(Args{"halvenor", "--Notification-Diagnostics"}));
  EXPECT_FALSE(has_diagnostics_switch(Args{"halvenor", "--notification-diagnostics=1"}));
  EXPECT_FALSE(has_diagnostics_switch(Args{"halvenor", "--notification-diagnostics "}));
  EXPECT_FALSE(has_diagnostics_switch(Args{"halvenor", "\xff--notification-diagnostics"}));
}

// Framework double. build keeps the Application it is handed and fails with build_error when one
// is set, while run records the call and returns 7, so tests can see that run passes the
// framework's status through.
class RecordingFramework final : public Framework {
 public:
  std::expected<void, std::string> build(Application application) override {
    built = std::move(application);
    if (build_error) return std::unexpected(*build_error);
    return {};
  }
  int run() override {
    ran = true;
    return 7;
  }

  std::optional<Application> built;
  std::optional<std::string> build_error;
  bool ran = false;
};

// Empty asset table whose address is compared with the context's assets to show that the pointer
// is passed through.
const AssetTable kNoAssets{};

class RunTest : public ::testing::Test {
 protected:
  // Builds a RunInput with only the program name as argument, the given environment and store
  // factories that count each call in entries_created, so tests can tell whether any store was
  // opened.
  RunInput input(std::map<std::string, std::string> environment = {}) {
    RunInput in;
    in.args = {"halvenor"};
    in.environment = environment_of(std::move(environment));
    in.assets = &kNoAssets;
    // Each factory hands out a fresh store, which lets tests check that the client and revocation
    // stores are distinct objects.
    in.managed_client_entry = [this] {
      ++entries_created;
      return std::make_shared<testing::MemorySecretStore>();
    };
    in.pending_revocations_entry = [this] {
      ++entries_created;
      return std::make_shared<testing::MemorySecretStore>();
    };
    return in;
  }

  int entries_created = 0;
  RecordingFramework framework;
  std::ostringstream out;
  std::ostringstream err;
};

// An invalid console origin ends run with 101 before any build. err must hold exactly the prefix,
// the debug text of the failure and a newline, and nothing goes to out.
TEST_F(RunTest, InvalidOriginStopsWithTheExactLineAndNoWindow) {
  const int status = run(input({{"ZENTRIK_CONSOLE_ORIGIN", "http://console.test"}}), framework, out, err);
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err.str(), "valid desktop companion configuration: " + debug_text(CommandFailure::configuration_invalid()) +
                           "\n");
  EXPECT_TRUE(err.str().starts_with("valid desktop companion configuration: CommandFailure { code: "
                                    "\"configuration_invalid\", message: \""));
  EXPECT_FALSE(framework.built.has_value());
  EXPECT_TRUE(out.str().empty());
}

// A context thread that reports it could not start gives 101 with a fixed message, and the
// framework is never built.
TEST_F(RunTest, ContextThreadThatCannotStartStops) {
  RunInput in = input();
  in.context_thread = [](std::size_t, std::string_view, std::function<void()>) { return false; };
  EXPECT_EQ(run(in, framework, out, err), 101);
  EXPECT_EQ(err.str(), "unable to create thread with 8MiB stack\n");
  EXPECT_FALSE(framework.built.has_value());
}

TEST_F(RunTest, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  RunInput in = input();
  std::size_t requested = 0;
  std::size_t measured = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  // Wraps the real sized-thread runner so the job records its own stack size and thread identity
  // before doing its work. The size is read only when pthread_getattr_np succeeds; otherwise
  // measured stays zero and the size check fails.
  in.context_thread = [&](std::size_t stack_bytes, std::string_view name, std::function<void()> job) {
    requested = stack_bytes;
    return run_on_sized_thread(stack_bytes, name, [&, job = std::move(job)] {
      pthread_attr_t attributes;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &measured);
        pthread_attr_destroy(&attributes);
      }
      other_thread = !pthread_equal(pthread_self(), main_thread);
      job();
    });
  };
  EXPECT_EQ(run(in, framework, out, err), 7);
  // 8 MiB is 8 * 1024 * 1024 = 8,388,608 bytes; the request must match exactly, while the measured
  // size is only checked as a lower bound.
  EXPECT_EQ(requested, std::size_t{8} * 1024 * 1024);
  EXPECT_GE(measured, std::size_t{8} * 1024 * 1024);
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(framework.ran);
  ASSERT_TRUE(framework.built.has_value());
  EXPECT_EQ(framework.built->context.assets, &kNoAssets);
  EXPECT_TRUE(err.str().empty());
}

// Checks that every shared state starts empty or idle. Each store is created once, the trailing
// slash is removed from the origin, revocations are marked pending, authorization has no status,
// both locks are free, no sync is scheduled or failed, notification settings are default and no
// credentials are cached.
TEST_F(RunTest, HandsTheFrameworkTheStatesWithTheirInitialValues) {
  EXPECT_EQ(run(input({{"ZENTRIK_API_ORIGIN", "https://api.test/base/"}}), framework, out, err), 7);
  ASSERT_TRUE(framework.built.has_value());
  const Application& app = *framework.built;
  EXPECT_EQ(entries_created, 2);
  EXPECT_EQ(app.runtime->api_origin, "https://api.test/base");
  EXPECT_EQ(app.runtime->console_origin, kBuiltInConsoleOrigin);
  EXPECT_NE(app.runtime->client_store, nullptr);
  EXPECT_NE(app.runtime->revocation_store, nullptr);
  EXPECT_NE(app.runtime->client_store, app.runtime->revocation_store);
  EXPECT_TRUE(app.runtime->revocations_pending.load());
  const auto authorization = app.runtime->authorization.with([](const AuthorizationState& state) {
    return !state.status && state.generation == 0 && !state.starting && !state.status_loaded;
  });
  EXPECT_EQ(authorization, true);
  // try_acquire succeeding shows that neither lock is held once start-up is done.
  EXPECT_TRUE(app.runtime->credential_lock.try_acquire().has_value());
  EXPECT_TRUE(app.runtime->revocation_lock.try_acquire().has_value());
  EXPECT_FALSE(app.sync->running.load());
  EXPECT_EQ(app.sync->next_run.with([](const auto& next) { return next.has_value(); }), false);
  EXPECT_EQ(app.sync->last_failure.with([](const auto& failure) { return failure.has_value(); }), false);
  EXPECT_EQ(app.notifications->settings_snapshot(false, notifications::NotificationPermission::unavailable),
            notifications::NotificationSettings{});
  EXPECT_EQ(app.notifications->cached_credentials(), nullptr);
  EXPECT_EQ(app.context.identifier, "com.halvenor.zentrik");
}

// Runs the same environment once as a regular build and once as an automation build; only the
// automation build takes the test download origin and the test release key.
TEST_F(RunTest, TheClientRuntimeTakesTheTestSettingsOnlyInAnAutomationBuild) {
  // The test key value is an id, a colon and the built-in public key, so the id can be told apart
  // while the public key stays the same.
  const std::map<std::string, std::string> environment{
      {"HALVENOR_TEST_DOWNLOAD_ORIGIN", "https://127.0.0.1:4433"},
      {"HALVENOR_TEST_RELEASE_KEY", "test-key:" + std::string(runtime::kReleaseKey.public_key)},
      {"ZENTRIK_CONSOLE_ORIGIN", "https://console.test"}};
  for (const bool automation : {false, true}) {
    RunInput in = input(environment);
    in.automation_build = automation;
    ASSERT_EQ(run(in, framework, out, err), 7);
    // The client runtime must be a RuntimeProvisioning for its settings to be read; a failed cast
    // stops the test instead of crashing.
    const auto* provisioning = dynamic_cast<const runtime::RuntimeProvisioning*>(framework.built->client_runtime.get());
    ASSERT_NE(provisioning, nullptr);
    const auto& settings = provisioning->settings();
    EXPECT_EQ(settings.download_origin, automation ? "https://127.0.0.1:4433" : std::string(kBuiltInConsoleOrigin))
        << "the console's origin variable never moves downloads";
    ASSERT_EQ(settings.release_keys.size(), 1u);
    EXPECT_EQ(settings.release_keys[0].key_id, automation ? "test-key" : std::string(runtime::kReleaseKey.key_id));
    EXPECT_EQ(settings.target, "linux-x86_64");
    // The sync run pins the same key as the feed's.
    EXPECT_EQ(framework.built->sync->pin.key_id, settings.release_keys[0].key_id);
    EXPECT_EQ(framework.built->sync->pin.public_key, settings.release_keys[0].public_key);
    // The sync state holds the same client runtime pointer, not a runtime of its own.
    EXPECT_EQ(framework.built->sync->client_runtime, framework.built->client_runtime);
  }
}

// A build error is printed with a fixed prefix, run returns 101 and the framework's run is never
// called.
TEST_F(RunTest, FrameworkBuildFailureStops) {
  framework.build_error = "cannot open the display";
  EXPECT_EQ(run(input(), framework, out, err), 101);
  EXPECT_EQ(err.str(), "error while building Halvenor: cannot open the display\n");
  EXPECT_FALSE(framework.ran);
}

// The switch is handled before the origins are read, so even an unparsable API origin does not
// stop it. run returns 0 and prints the diagnostics text plus a newline when a provider is given,
// and prints nothing otherwise.
TEST_F(RunTest, DiagnosticsSwitchOpensNothingAndTouchesNoStore) {
  for (const bool provided : {false, true}) {
    RecordingFramework fresh;
    std::ostringstream fresh_out;
    RunInput in = input({{"ZENTRIK_API_ORIGIN", "not even a url"}});
    in.args = {"halvenor", "x", "--notification-diagnostics"};
    if (provided) in.notification_diagnostics = [] { return std::string(R"({"ok":true})"); };
    EXPECT_EQ(run(in, fresh, fresh_out, err), 0);
    EXPECT_EQ(fresh_out.str(), provided ? "{\"ok\":true}\n" : "");
    EXPECT_FALSE(fresh.built.has_value());
  }
  // No store factory was called in either pass.
  EXPECT_EQ(entries_created, 0);
  EXPECT_TRUE(err.str().empty());

  // Variants of the switch are ordinary arguments: start-up goes on.
  RunInput in = input();
  // "=1" makes this an ordinary argument, so run goes on to build and run the framework and
  // returns its 7.
  in.args = {"halvenor", "--notification-diagnostics=1"};
  EXPECT_EQ(run(in, framework, out, err), 7);
}

}  // namespace
}  // namespace halvenor::app
