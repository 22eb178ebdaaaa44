// get_sync_overview runs on the GTK thread at every focus and every minute: the overview built from
// every status file at its largest accepted size (65,536 bytes), with the supervisor's state laid over
// it and written as the window receives it. Target: under 2 ms at the largest size.

#include <benchmark/benchmark.h>

#include <string>

#include "support/heap.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_overview.hpp"
#include "sync/sync_supervisor.hpp"
#include "testing/temporary_home.hpp"

namespace {

using namespace halvenor;

// `record` (an object's text without its closing brace) filled up to exactly `size` bytes.
std::string at_size(std::string record, std::size_t size) {
  record += R"(,"padding":")";
  record.append(size - record.size() - 2, 'x');
  record += "\"}";
  return record;
}

class WaitingLegacy final : public connection::NoLegacyInstallation {
 public:
  bool legacy_takeover_needed(const std::filesystem::path&) override { return false; }
};

// The argument is the size of every file: the largest accepted, and a usual one for comparison.
void BM_GetSyncOverview(benchmark::State& state) {
  support::keep_freed_heap_for_reuse();  // as the program does
  const testing::TemporaryHome home;
  const auto kLimit = static_cast<std::size_t>(state.range(0));
  const auto python = home.write("runtime/rt-1/python", "");
  const auto installer = home.write("runtime/rt-1/install.py", "");
  home.write("runtime/current.json",
             at_size(R"({"runtimeId":"rt-1","root":")" + python.parent_path().string() + R"(","executable":")" +
                         python.string() + R"(","installer":")" + installer.string() + R"(","capabilities":[])",
                     kLimit));
  home.write("client/sync_client.py", "");
  home.write("client/sync-client.vbs", "");
  home.write("client/scheduled-task.json",
             at_size(R"({"version":1,"clientId":"client-a","launcher":"wscript.exe")", kLimit));
  // Another client's current run: read whole, then passed over, so every later file is read too.
  home.write("client/current-run.json",
             at_size(R"({"version":1,"pid":42,"clientId":"client-b","startedAt":"2025-03-01T11:00:00Z")", kLimit));
  home.write("client/last-run.json",
             at_size(R"({"version":1,"clientId":"client-a","status":"failed","completedAt":"2025-03-01T10:00:00Z",)"
                     R"("stage":"upload","reason":"network")",
                     kLimit));
  home.write("client/companion-failure.json",
             at_size(R"({"at":"2025-03-01T10:00:01Z","code":"install_failed","version":1)", kLimit));
  home.write("companion/last-success.json",
             at_size(R"({"clientId":"client-a","completedAt":"2025-03-01T09:00:00Z","version":1)", kLimit));

  sync::SyncSupervisor supervisor;
  **supervisor.next_run.lock() = std::chrono::system_clock::now();
  WaitingLegacy legacy;
  const std::optional<std::string> connected = "client-a";
  for (auto _ : state) {
    auto overview = sync::build_sync_overview(home.path(), support::to_utc_instant(std::chrono::system_clock::now()),
                                              connected, legacy);
    sync::apply_supervisor_state(overview, supervisor, home.path());
    support::OrderedJson json = overview;
    benchmark::DoNotOptimize(support::write_json(json));
  }
}
BENCHMARK(BM_GetSyncOverview)->Arg(sync::kMaxStatusFileBytes)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
