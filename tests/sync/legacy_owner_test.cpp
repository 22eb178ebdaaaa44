// The overview's owner with the real legacy interface: "legacy" while a terminal installation waits to be
// taken over, no longer once its migration is recorded as switched off.

#include <gtest/gtest.h>

#include <chrono>

#include "legacy/legacy_probe.hpp"
#include "legacy/migration_state.hpp"
#include "support/time.hpp"
#include "sync/sync_overview.hpp"
#include "testing/legacy_home.hpp"

namespace halvenor::sync {
namespace {

TEST(SyncOverviewOwner, FollowsTheRealLegacyInterface) {
  testing::LegacyHome home;
  home.wscript_installation("legacy-a");
  legacy::LegacyInstallationProbe probe(nullptr, std::make_shared<testing::ScriptedSchedulerOps>());
  const auto now = support::to_utc_instant(std::chrono::system_clock::now());
  EXPECT_EQ(build_sync_overview(home.profile(), now, std::nullopt, probe).owner, "legacy");
  legacy::MigrationState disabled{.version = 1,
                                  .phase = legacy::MigrationPhase::disabled,
                                  .legacy_client_id = "legacy-a",
                                  .scheduler = legacy::ScheduledTask{"Zentrik Sync (tester)"},
                                  .replaced_client_id = std::nullopt,
                                  .started_at = "2026-12-13T10:00:00Z",
                                  .error = std::nullopt};
  ASSERT_TRUE(legacy::write_migration_state(home.profile(), disabled));
  EXPECT_NE(build_sync_overview(home.profile(), now, "legacy-a", probe).owner, "legacy");
}

}  // namespace
}  // namespace halvenor::sync
