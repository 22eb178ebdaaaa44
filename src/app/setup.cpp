#include "app/setup.hpp"

#include <ostream>
#include <utility>

namespace halvenor::app {

namespace {

void run_if_set(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

SetupResult setup_application(const SetupSteps& steps, std::ostream& err) {
  if (steps.register_toast_activator) {
    if (auto registered = steps.register_toast_activator(); !registered) {
      err << kToastRegistrationUnavailable << registered.error() << '\n' << std::flush;
    }
  }

  run_if_set(steps.listen_for_deep_links);
  // Routed before the tray exists, so the link is handled whatever the tray does.
  if (steps.start_link) {
    auto link = steps.start_link();
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) steps.handle_deep_link(**link);
  }

  if (steps.create_tray) {
    if (auto tray = steps.create_tray(); !tray) return tray;
  }
  run_if_set(steps.attach_close_handling);

  const auto log = [&err](std::string_view line) { err << line << '\n' << std::flush; };
  const std::pair<const char*, const std::function<bool()>*> loops[] = {
      {"supervisor", &steps.start_supervisor_loop},
      {"notifications", &steps.start_notifications_loop},
      {"command-waiting", &steps.start_command_waiting_loop},
  };
  for (const auto& [name, start] : loops) {
    if (*start) support::start_or_retry(name, *start, steps.run_later, log);
  }

  if (steps.launch_at_login_enabled && steps.enable_launch_at_login) {
    // A failed question is not a reason to stop: the entry is simply not refreshed.
    if (const auto enabled = steps.launch_at_login_enabled(); enabled && *enabled) {
      if (auto refreshed = steps.enable_launch_at_login(); !refreshed) return refreshed;
    }
  }
  return {};
}

}  // namespace halvenor::app
