// The connected view at rest beside the setup form at rest: what the whole program costs while its window
// is shown and nothing happens, painting on the processor without compositing (as it does by itself
// without a GPU: WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, WEBKIT_DISABLE_COMPOSITING_MODE=1, set here so that a
// machine with a GPU measures the same), on the display of scripts/with-session.sh. The connected view
// shows the moving figure; the setup form has none.
//
// Each round starts the program twice, in alternating order, each time with a fresh home: once with
// nothing stored (the setup form), once with a computer already connected to the loopback fake service
// (tests/testing): its client in the session's keyring and the sync client's connection.json naming it,
// the program pointed at the fake. The connected start counts as shown once the page has asked the fake
// for the account, which the view does when it appears. After the window maps and settles, the whole
// process tree's CPU time is measured at rest with the window shown (kernel's per-process totals where it
// gives them), and the window's updates on the X server are counted. The rest window ends before the
// program's first scheduled sync (120 s after start).
//
// It prints the medians per minute and as a share of one core, with each round's figures and the
// machine's load. Target: the connected view at most 5 % of one core for the whole tree.
//
// Options: --rounds N (3), --rest-seconds S (60), --settle-seconds S (8), --program PATH.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection/secret_store.hpp"
#include "platform/linux/credential_entry.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/fake_zentrik.hpp"

// Last: the X headers' macros (None, Success, Status…) must not reach the headers above.
#include "desktop_session.hpp"

namespace {

using namespace halvenor::bench;
using halvenor::support::Json;
using Endpoint = halvenor::testing::FakeZentrik::Endpoint;

struct Options {
  int rounds = 3;
  double rest_seconds = 60;
  double settle_seconds = 8;
  fs::path program;
};

// The program's first scheduled sync comes this long after its start; the measurement ends before it.
constexpr double kFirstSyncSeconds = 120;
constexpr double kTargetShare = 0.05;

struct AtRest {
  double cpu_ms_per_minute = 0;
  double updates_per_minute = 0;
  // CPU milliseconds per minute by process and thread.
  std::map<std::string, double> threads;
};

constexpr char kClientId[] = "client-at-rest";

// The computer connected as a redemption leaves it: the client in the keyring, connection.json naming it.
bool store_client(const halvenor::testing::FakeZentrik& fake, const fs::path& home) {
  const Json stored = {{"client",
                        {{"id", kClientId},
                         {"clientToken", std::string("token-of-") + kClientId},
                         {"displayName", "Bench computer"},
                         {"providers", {"codex"}},
                         {"updatePolicy", "automatic"},
                         {"organizationName", "Bench organisation"}}},
                       {"releaseTrust", fake.release_trust()}};
  if (!halvenor::platform::linux_impl::managed_client_entry()->write(stored.dump())) return false;
  const fs::path client = halvenor::support::DataFolder(home).client();
  fs::create_directories(client);
  std::ofstream(client / "connection.json") << Json{{"clientId", kClientId}, {"version", 1}}.dump();
  return true;
}

bool forget_client() { return halvenor::platform::linux_impl::managed_client_entry()->remove().has_value(); }


// One start: the window shown (connected: the view too), settled, then measured at rest.
std::optional<AtRest> run_once(XScreen& screen, const Options& options, const halvenor::testing::FakeZentrik& fake,
                               bool connected, const fs::path& home, KernelTotals& kernel) {
  if (connected ? !store_client(fake, home / "home") : !forget_client()) {
    std::fprintf(stderr, "the session's keyring cannot be written: run inside scripts/with-session.sh\n");
    return std::nullopt;
  }
  const std::size_t asked_before = fake.hits(Endpoint::identity);
  const auto started = Clock::now();
  const pid_t pid = start_program(options.program, home, true);
  std::optional<Window> window;
  while (!(window = screen.window_of(pid)) || (connected && fake.hits(Endpoint::identity) == asked_before)) {
    if (seconds_since(started) > 60) {
      std::fprintf(stderr, "%s: no %s within 60 s\n", options.program.c_str(),
                   window ? "connected view" : "window");
      stop(pid);
      return std::nullopt;
    }
    screen.wait_for_damage(0.05);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.settle_seconds));
  screen.watch(*window);
  int updates = 0;
  ThreadProfile threads;
  const RestUse use = use_over(pid, options.rest_seconds, kernel, &threads,
                               [&](double seconds) { updates += screen.count_updates(seconds); });
  screen.watch_root();
  stop(pid);
  AtRest rest{use.cpu_ms / options.rest_seconds * 60, updates / options.rest_seconds * 60, {}};
  for (const auto& [name, use_of_thread] : threads) rest.threads[name] = use_of_thread[0] / options.rest_seconds * 60;
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.program = beside_me("../src/host/halvenor");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--rounds") options.rounds = std::max(1, std::atoi(value));
    else if (name == "--rest-seconds") options.rest_seconds = std::atof(value);
    else if (name == "--settle-seconds") options.settle_seconds = std::atof(value);
    else if (name == "--program") options.program = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  // A start takes a few seconds to show the view; the scheduled sync must not fall inside the window.
  options.rest_seconds = std::min(options.rest_seconds, kFirstSyncSeconds - options.settle_seconds - 20);
  XScreen screen;
  if (!screen.ok()) {
    std::fprintf(stderr, "no display with the DAMAGE extension: run inside scripts/with-session.sh\n");
    return 1;
  }
  KernelTotals kernel;
  halvenor::support::SystemClock clock;
  halvenor::testing::FakeZentrik fake(clock);
  setenv("ZENTRIK_API_ORIGIN", fake.api_origin().c_str(), 1);
  setenv("ZENTRIK_CONSOLE_ORIGIN", fake.console_origin().c_str(), 1);
  setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);

  char pattern[] = "/tmp/halvenor-connected-bench.XXXXXX";
  const fs::path scratch = mkdtemp(pattern);
  const std::string load_before = load_average();
  std::printf("Connected view against the setup form, at rest with the window shown, painting on the processor: "
              "%d rounds, order alternating, %.0f s each after %.0f s to settle\n",
              options.rounds, options.rest_seconds, options.settle_seconds);
  std::printf("CPU: %s\n", kernel.ok() ? "whole processes from the kernel's totals (taskstats)"
                                       : "no taskstats here (needs CAP_NET_ADMIN): each process's /proc/PID/stat");
  std::fflush(stdout);

  const char* names[] = {"setup form", "connected view"};
  std::array<std::vector<AtRest>, 2> runs;
  for (int round = 0; round < options.rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // Even rounds start with the setup form, odd ones with the connected view.
      const bool connected = (round % 2 == 0) == (turn == 1);
      const fs::path home = scratch / (std::to_string(round) + (connected ? "-connected" : "-setup"));
      const auto figures = run_once(screen, options, fake, connected, home, kernel);
      (void)forget_client();
      fs::remove_all(home);
      if (!figures) return 1;
      runs[connected ? 1 : 0].push_back(*figures);
      std::printf("  round %d: %-14s %8.0f ms CPU per minute (%5.1f %% of one core), %6.0f window updates per "
                  "minute (load %s)\n",
                  round + 1, names[connected ? 1 : 0], figures->cpu_ms_per_minute,
                  figures->cpu_ms_per_minute / 600, figures->updates_per_minute, load_average().c_str());
      std::fflush(stdout);
    }
  }
  fs::remove_all(scratch);

  std::printf("%-16s %22s %18s %28s\n", "at rest (median)", "CPU per minute (ms)", "share of one core",
              "window updates per minute");
  std::array<double, 2> shares{};
  for (std::size_t side = 0; side < 2; ++side) {
    std::vector<double> cpu, updates;
    for (const AtRest& run : runs[side]) {
      cpu.push_back(run.cpu_ms_per_minute);
      updates.push_back(run.updates_per_minute);
    }
    shares[side] = median(cpu) / 60000;
    std::printf("%-16s %22.0f %16.2f %% %28.0f\n", names[side], median(cpu), shares[side] * 100, median(updates));
  }
  // Where the connected view's time goes: the threads that used the most, as the mean of the rounds.
  std::map<std::string, double> threads;
  for (const AtRest& run : runs[1]) {
    for (const auto& [name, ms] : run.threads) threads[name] += ms / static_cast<double>(runs[1].size());
  }
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [name, ms] : threads) busiest.emplace_back(-ms, name);
  std::ranges::sort(busiest);
  std::printf("connected view, busiest threads (CPU ms per minute, mean of the rounds):");
  for (std::size_t i = 0; i < busiest.size() && i < 8; ++i) {
    std::printf("%s %s %.0f", i == 0 ? "" : ",", busiest[i].second.c_str(), -busiest[i].first);
  }
  std::printf("\n");
  std::printf("the connected view costs %.2f %% of one core more than the setup form; target: at most %.0f %% "
              "in all (%s); load average before %s, after %s\n",
              (shares[1] - shares[0]) * 100, kTargetShare * 100, shares[1] <= kTargetShare ? "met" : "NOT met",
              load_before.c_str(), load_average().c_str());
  return 0;
}
