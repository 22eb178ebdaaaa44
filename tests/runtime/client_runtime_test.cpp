// The stand-in client runtime: the installed runtime or an installation failure, and the local health
// check.

#include "runtime/client_runtime.hpp"

#include <gtest/gtest.h>

#include "testing/temporary_home.hpp"

namespace halvenor::runtime {
namespace {

TEST(InstalledRuntimeOnly, AnswersTheInstalledPointerOrAnInstallationFailure) {
  const testing::TemporaryHome home;
  const auto client = support::HttpClient::create();
  ASSERT_TRUE(client);
  InstalledRuntimeOnly runtime;
  EXPECT_EQ(runtime.ensure_client_runtime(*client, home.path()).error(), RuntimeFailureClass::installation);

  const auto python = home.write("runtime/rt-1/python", "");
  const auto installer = home.write("runtime/rt-1/install.py", "");
  home.write("runtime/current.json", R"({"runtimeId":"rt-1","root":")" + python.parent_path().string() +
                                         R"(","executable":")" + python.string() + R"(","installer":")" +
                                         installer.string() + R"(","capabilities":["x"]})");
  const auto pointer = runtime.ensure_client_runtime(*client, home.path());
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->runtime_id, "rt-1");
  EXPECT_EQ(pointer->executable, python);

  // The interpreter is an empty file, so the health check drops the runtime; no sync client holds the
  // lock, so the run marker goes too.
  home.write("client/current-run.json", "{}");
  EXPECT_TRUE(runtime.check_runtime_health(home.path(), false).empty());
  EXPECT_FALSE(home.exists("client/current-run.json"));
  EXPECT_FALSE(home.exists("runtime/current.json"));
}

}  // namespace
}  // namespace halvenor::runtime
