// The runs of the stored client's own commands and the ends of a connection that stop them.

#include "sync/sync_supervisor.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stop_token>

#include "testing/released_blocks.hpp"

namespace halvenor::sync {
namespace {

// Memory runs short as an end lists the runs under way: the end does not happen, and it leaves nothing
// half done behind: the run under way is not stopped, and runs begin as before instead of being refused
// until the program ends.
TEST(ClientRuns, AnEndThatCannotListItsRunsLeavesNoEndUnderWay) {
  ClientRuns runs;
  const auto connection = runs.connection();
  auto check = runs.begin(connection);
  ASSERT_TRUE(check.has_value());
  EXPECT_THROW(halvenor::testing::refusing_allocation_of(sizeof(std::stop_source), [&] { runs.end_connection(); }),
               std::bad_alloc);
  EXPECT_FALSE(check->ended());
  EXPECT_EQ(runs.connection(), connection);
  EXPECT_TRUE(runs.begin(connection).has_value());
  // A later end goes through as ever.
  check.reset();
  runs.end_connection();
  EXPECT_FALSE(runs.begin(connection).has_value());
  EXPECT_TRUE(runs.begin(runs.connection()).has_value());
}

}  // namespace
}  // namespace halvenor::sync
