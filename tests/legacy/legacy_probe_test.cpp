// The real legacy interface where connecting meets it: a terminal installation waiting in the profile
// folder makes start_authorization refuse and start the takeover sync; a settled migration lets it go on.

#include <gtest/gtest.h>

#include "connection/start_authorization.hpp"
#include "legacy/legacy_probe.hpp"
#include "legacy/migration_state.hpp"
#include "testing/connection_harness.hpp"
#include "testing/legacy_home.hpp"

namespace halvenor::legacy {
namespace {

using testing::ConnectionHarness;
using testing::FakeZentrik;

TEST(LegacyInstallationProbe, StartAuthorizationHandsAWaitingInstallationToTheTakeover) {
  testing::LegacyHome home;
  home.wscript_installation("legacy-a");
  ConnectionHarness h;
  h.host->profile = home.profile();
  int takeovers = 0;
  auto ops = std::make_shared<testing::ScriptedSchedulerOps>();
  h.app.legacy = std::make_shared<LegacyInstallationProbe>([&] { ++takeovers; }, ops);
  const connection::StartAuthorizationInput input{.display_name = "Desk", .providers = {"codex"}};

  EXPECT_EQ(connection::start_authorization(h.app, input).error(), app::CommandFailure::terminal_connection());
  EXPECT_EQ(takeovers, 1);
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::create), 0u);

  // Taken over and switched off: nothing waits any more.
  const auto installation = h.app.legacy->detect_legacy_installation(home.profile());
  ASSERT_TRUE(installation);
  const auto state = h.app.legacy->take_over_legacy_installation(
      home.profile(), *installation, support::SecretString::copy_of("tok-a"), *h.clients, "2026-12-13T10:00:00Z");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, MigrationPhase::disabled);
  EXPECT_EQ(ops->operations(), (std::vector<std::string>{"disable"}));
  EXPECT_FALSE(h.app.legacy->legacy_takeover_needed(home.profile()));
}

TEST(LegacyInstallationProbe, StandInFindsNothing) {
  connection::NoLegacyInstallation none;
  testing::LegacyHome home;
  home.wscript_installation();
  EXPECT_FALSE(none.legacy_takeover_needed(home.profile()));
  EXPECT_EQ(none.detect_legacy_installation(home.profile()).error(), LegacyError::not_found());
  EXPECT_TRUE(none.remove_legacy_launcher(home.profile()));
  EXPECT_EQ(none.finalize_legacy_migration(home.profile()).value(), std::nullopt);
}

}  // namespace
}  // namespace halvenor::legacy
