// Redeeming an approval against the fake service releases no block that still holds the request body
// (with the code verifier) or the reply text (with the client token). Markers span a key and its value:
// values parsed out of the texts are ordinary strings.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "connection/authorization_callback.hpp"
#include "connection/start_authorization.hpp"
#include "testing/connection_harness.hpp"
#include "testing/released_blocks.hpp"

namespace halvenor::connection {
namespace {

using testing::FakeZentrik;

TEST(RedemptionZeroing, NoReleasedBlockHoldsTheRequestOrTheReply) {
  testing::ConnectionHarness h;
  const auto started = start_authorization(h.app, {.display_name = "PC", .providers = {"codex"}, .activation_scope = {}});
  ASSERT_TRUE(started.has_value());
  const std::string id = *started->status.request_id;
  // As long as the credential store takes.
  const std::string reply =
      R"({"client":{"id":"c1","clientToken":"zz-token-marker","displayName":"PC","providers":["codex"],)"
      R"("updatePolicy":"automatic","padding":")" +
      std::string(1000, 'p') + R"("},"releaseTrust":null})";
  h.zentrik.reply_with(FakeZentrik::Endpoint::redeem, 200, reply);
  h.zentrik.approve(id);
  const std::string link = h.zentrik.callback_link(id);

  EXPECT_EQ(testing::marked_blocks_released_by({R"("codeVerifier":")", R"("clientToken":"zz-token-marker)"},
                                               [&] { redeem_authorization_task(h.app, link); }),
            0);
  EXPECT_EQ(h.snapshot().status, ready_status("c1"));
  EXPECT_EQ(h.clients->stored(), reply);
}

}  // namespace
}  // namespace halvenor::connection
