// The legacy client's token read from its plain credential file: no block released on the way (the
// read, the trimming, the checks) still holds it, whether the token is taken or refused. Released blocks
// are searched for a marker that only the token contains.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "legacy/scheduler_ops.hpp"
#include "support/files.hpp"
#include "testing/legacy_home.hpp"
#include "testing/released_blocks.hpp"

namespace halvenor::legacy {
namespace {

constexpr std::string_view kMarker = "zz-marker-token";

// Long enough to live on the heap, wherever it is copied.
const std::string kToken = std::string(kMarker) + std::string(200, 'k');

LegacyInstallation launchd_installation(const testing::LegacyHome& home, std::string_view credential) {
  LegacyInstallation installation;
  installation.client_id = "legacy-a";
  installation.credential_file = home.put_client("credential", credential);
  installation.scheduler = LaunchdJob{"com.zentrik.zentrik-sync.x", home.profile() / "x.plist"};
  return installation;
}

TEST(LegacyTokenZeroing, TheWatchSeesAnUnzeroedRelease) {
  testing::LegacyHome home;
  const auto file = home.put_client("credential", kToken);
  EXPECT_EQ(testing::marked_blocks_released_by({kMarker}, [&] { (void)support::read_bounded(file, 65536); }), 1);
}

TEST(LegacyTokenZeroing, ThePlainCredentialLeavesNoCopyBehindTakenOrRefused) {
  testing::LegacyHome home;
  testing::ScriptedSchedulerOps operations;
  const struct {
    std::string name;
    std::string credential;
    bool taken;
  } cases[] = {
      {"with white space around it", "  " + kToken + "\r\n", true},
      {"alone", kToken, true},
      {"with a space inside", kToken + " tail", false},
      {"too long", kToken + std::string(400, 'x'), false},
  };
  for (const auto& c : cases) {
    const auto installation = launchd_installation(home, c.credential);
    bool taken = false;
    EXPECT_EQ(testing::marked_blocks_released_by({kMarker}, [&] {
                const auto token = read_legacy_client_token(installation, operations);
                taken = token && token->view() == kToken;
              }),
              0)
        << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

}  // namespace
}  // namespace halvenor::legacy
