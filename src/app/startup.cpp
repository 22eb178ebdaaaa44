/*
 * Start-up reads the two service origins from the environment, builds the shared HTTP client and
 * the managed states, builds the application context on a large-stack thread, then hands it all to
 * the framework. `run` checks the diagnostics switch first and returns before either credential
 * entry is created. Each later failure writes one flushed line to `err` and returns
 * `kStartupFailureStatus`. The sync supervisor and the runtime-preparing commands share one
 * provisioning object and one run client, both created here before the framework sees them.
 * Environment reads and thread creation go through `RunInput`'s callables, so they can be
 * replaced.
 */
#include "app/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <ostream>
#include <utility>

#include "connection/test_settings.hpp"
#include "connection/utf8.hpp"
#include "runtime/runtime_provisioning.hpp"
#include "support/url.hpp"
#include "sync/sync_run.hpp"
#include "sync/test_launch_limits.hpp"

namespace halvenor::app {

namespace {

// Checked only at compile time. An overridden console origin changes what the console uses, but
// runtime downloads keep the constant.
static_assert(runtime::kRuntimeDownloadOrigin == kBuiltInConsoleOrigin,
              "runtime downloads come from the console's built-in origin");

// Nothing: the built-in origin applies. A failure: the value is set and unusable.
std::expected<std::optional<std::string>, CommandFailure> configured_origin(const std::optional<std::string>& value) {
  // An unset variable, or one that is not valid UTF-8, falls back to the built-in origin instead
  // of failing.
  if (!value || !connection::utf8::utf16_length(*value)) return std::nullopt;
  const auto url = support::parse_url(*value);
  if (!url || url->scheme() != "https" || !url->host() || url->host()->empty() || url->query() ||
      url->fragment()) {
    return std::unexpected(CommandFailure::configuration_invalid());
  }
  std::string stored = *value;
  while (stored.ends_with('/')) stored.pop_back();
  return stored;
}

// Flushed so the line is out before the caller returns the failure status.
void stop_with(std::ostream& err, std::string_view text) { err << text << '\n' << std::flush; }

}  // namespace

// A variable set to an empty string stays an empty string here, unlike an unset one.
std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Both variables are read before either is checked. When both are bad, the API value's failure is
// the one returned.
std::expected<ServiceOrigins, CommandFailure> read_service_origins(const EnvironmentReader& environment) {
  const auto api_value = environment(kApiOriginVariable);
  const auto console_value = environment(kConsoleOriginVariable);
  const auto api = configured_origin(api_value);
  if (!api) return std::unexpected(api.error());
  const auto console = configured_origin(console_value);
  if (!console) return std::unexpected(console.error());
  return ServiceOrigins{api->value_or(std::string(kBuiltInApiOrigin)),
                        console->value_or(std::string(kBuiltInConsoleOrigin))};
}

// Whole-argument match only, so "--notification-diagnostics=1" does not count.
bool has_diagnostics_switch(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == kDiagnosticsSwitch) return true;
  }
  return false;
}

bool run_on_sized_thread(std::size_t stack_bytes, std::string_view name, std::function<void()> job) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // A size the system refuses leaves `created` false, so the thread is never started and `job`
  // never runs.
  const bool sized = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  struct Start {
    std::function<void()> job;
    std::string name;
  };
  // Thread names are limited to 15 bytes.
  Start start{std::move(job), std::string(name.substr(0, 15))};
  pthread_t thread;
  // `start` lives in this frame and is passed by address. The join below keeps it alive until the
  // job returns.
  const bool created = sized && pthread_create(
                                    &thread, &attributes,
                                    [](void* raw) -> void* {
                                      // The lambda captures nothing, so it converts to the plain
                                      // function pointer `pthread_create` needs.
                                      auto* s = static_cast<Start*>(raw);
                                      pthread_setname_np(pthread_self(), s->name.c_str());
                                      s->job();
                                      return nullptr;
                                    },
                                    &start) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return false;
  // Blocks until `job` returns, so locals that the job captured by reference stay valid.
  pthread_join(thread, nullptr);
  return true;
}

int run(const RunInput& input, Framework& framework, std::ostream& out, std::ostream& err) {
  // Returns 0 even when no diagnostics callable is set; the switch then prints nothing.
  if (has_diagnostics_switch(input.args)) {
    if (input.notification_diagnostics) out << input.notification_diagnostics() << '\n' << std::flush;
    return 0;
  }

  SecretStoreHandle client_store = input.managed_client_entry();
  SecretStoreHandle revocation_store = input.pending_revocations_entry();

  const auto overrides = connection::read_test_overrides(input.environment, input.automation_build);
  support::HttpClientOptions client_options;
  // A test override replaces the shared default timeout.
  client_options.total_timeout = overrides.request_timeout.value_or(support::shared_request_timeout);
  const auto invalid_configuration = [&](const CommandFailure& failure) {
    stop_with(err, "valid desktop companion configuration: " + debug_text(failure));
    return kStartupFailureStatus;
  };
  auto client = support::HttpClient::create(client_options);
  // A client that cannot be built is reported with the same text as a bad origin.
  if (!client) return invalid_configuration(CommandFailure::configuration_invalid());
  auto origins = read_service_origins(input.environment);
  if (!origins) return invalid_configuration(origins.error());

  Application application;
  application.runtime =
      std::make_shared<RuntimeState>(std::move(origins->api_origin), std::move(origins->console_origin),
                                     std::move(client_store), std::move(revocation_store), std::move(*client));
  application.sync = std::make_shared<SyncSupervisor>();
  // Built once: the commands that prepare the runtime share the sync run's bounds. A client that cannot
  // be built leaves the runs to fail with runtime_installation_failed.
  if (auto run_client =
          sync::build_run_client(std::nullopt, overrides.run_request_timeout.value_or(sync::kRunRequestTimeout))) {
    application.sync->run_client = std::make_shared<const support::HttpClient>(std::move(*run_client));
  }
  // The supervisor's default disconnect limit stays unless the reader yields a value.
  if (const auto limit = sync::read_test_disconnect_time_limit(input.environment, input.automation_build)) {
    application.sync->launch_limits.disconnect = *limit;
  }
  application.notifications = std::make_shared<NotificationState>();
  auto provisioning = std::make_shared<runtime::RuntimeProvisioning>(runtime::provisioning_settings(overrides));
  // The sync client is told to trust the key the feed is checked with (a test build's own, when its
  // environment gives one); the views point into the provisioning, which the supervisor keeps.
  if (const auto& keys = provisioning->settings().release_keys; !keys.empty()) {
    // Only the first release key is pinned. With no keys, the pin keeps its default.
    application.sync->pin = {keys.front().key_id, keys.front().public_key};
  }
  application.client_runtime = std::move(provisioning);
  // One provisioning for the sync run and the commands that prepare the runtime.
  application.sync->client_runtime = application.client_runtime;

  std::optional<AppContext> context;
  std::string context_failure;
  // Exceptions are caught inside the job, because one escaping the thread function would end the
  // process.
  const bool started = input.context_thread(kContextThreadStackBytes, "app-context", [&] {
    try {
      context = build_application_context(*input.assets);
    } catch (const std::exception& failure) {
      context_failure = failure.what();
    } catch (...) {
      context_failure = "unknown error";
    }
  });
  if (!started) {
    stop_with(err, "unable to create thread with 8MiB stack");
    return kStartupFailureStatus;
  }
  if (!context) {
    stop_with(err, "the generated application context failed during creation: " + context_failure);
    return kStartupFailureStatus;
  }
  application.context = std::move(*context);

  // `application` is moved in and is unusable afterwards, whatever the result.
  if (auto built = framework.build(std::move(application)); !built) {
    stop_with(err, "error while building Halvenor: " + built.error());
    return kStartupFailureStatus;
  }
  return framework.run();
}

}  // namespace halvenor::app
