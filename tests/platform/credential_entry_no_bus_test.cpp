// A session without a reachable Secret Service: the bus address points nowhere. There is no fallback
// store, so reads are refused and writes fail. Its own process (each test runs in one), since the process
// keeps its first bus connection for good.

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/linux/credential_entry.hpp"
#include "testing/file_environment.hpp"

namespace halvenor::platform::linux_impl {
namespace {

using connection::SecretStoreError;

class NoSessionBus : public ::testing::Environment {
 public:
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvenor/bus", 1); }
};

[[maybe_unused]] ::testing::Environment* const kNoBus = testing::add_file_environment(new NoSessionBus);

TEST(CredentialEntryWithoutSessionBus, ReadsAreAccessDeniedAndChangesStoreFailed) {
  const auto entry = managed_client_entry();
  EXPECT_EQ(entry->read(), std::unexpected(SecretStoreError::AccessDenied));
  EXPECT_EQ(entry->read_items(), std::unexpected(SecretStoreError::AccessDenied));
  EXPECT_EQ(entry->write("text"), std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(entry->remove(), std::unexpected(SecretStoreError::StoreFailed));
  entry->request_unlock();  // returns without a store to ask
  EXPECT_EQ(entry->read(), std::unexpected(SecretStoreError::AccessDenied));
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
