#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "host/tray.hpp"

namespace halvenor::host {
namespace {

// Without a session bus there is no tray host to show an icon: the program goes on and says so once.
TEST(TrayWithoutBus, RunsOnAndSaysSoOnce) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvenor-test-bus", 1);
  std::ostringstream diagnostics;
  int calls = 0;
  auto tray = Tray::create(
      {.show_main_window = [&] { ++calls; }, .sync_now = [&] { ++calls; }, .quit = [&] { ++calls; }}, {}, diagnostics);
  ASSERT_TRUE(tray) << tray.error();
  const auto text = diagnostics.str();
  EXPECT_TRUE(text.starts_with("Tray icon unavailable: no session bus: ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace halvenor::host
