// Reloads of the connected view end to end: the real program under WebDriver, connected to the fake
// service, its window shown with the figure moving. A replaced page leaves nothing in the web process:
// twenty reloads leave its descriptors where they were after the first, and its threads once its pools
// have settled (a document that used the engine's crypto object held a thread and an eventfd of its own
// until the engine's next full collection).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr int kReloads = 20;

// The process that owns the application's name: the program the driver started.
std::optional<pid_t> program_pid() {
  const std::string owner = name_owner(std::string(app::kIdentifier));
  if (owner.empty()) return std::nullopt;
  GVariant* reply = testing::bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()), "(u)");
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The program's web process: its child named after WebKit's web process.
std::optional<pid_t> page_pid(pid_t program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != program) continue;
    if (line.compare(open + 1, 15, "WebKitWebProces") == 0) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

struct Holdings {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
};

std::size_t entries_in(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

Holdings holdings_of(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  return {entries_in(proc / "fd"), entries_in(proc / "task")};
}

bool shows_connected_view(WebDriver& driver) {
  return driver.run_now("return !window.__replaced && !!document.querySelector('.ready-workspace')") == Json(true);
}

// Reloads the page and waits until the new document shows the connected view.
void reload(WebDriver& driver) {
  driver.run_now("window.__replaced = true; setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(wait_until([&] { return shows_connected_view(driver); }, std::chrono::seconds(120)));
}

TEST(PageReloadEndToEnd, TwentyReloadsWhileConnectedLeaveTheWebProcessAsTheFirstLeftIt) {
  support::SystemClock clock;
  testing::FakeZentrik fake(clock);
  use_service(fake);
  forget_everything();
  connect_computer(fake, "client-reloads");

  WebDriver driver;
  ASSERT_TRUE(wait_until([&] { return shows_connected_view(driver); }, std::chrono::seconds(120)))
      << driver.run_now("return document.body.innerText").dump();
  const auto program = program_pid();
  ASSERT_TRUE(program.has_value());
  const auto page = page_pid(*program);
  ASSERT_TRUE(page.has_value());

  reload(driver);
  const Holdings first = holdings_of(*page);
  for (int i = 1; i < kReloads; ++i) {
    SCOPED_TRACE("reload " + std::to_string(i + 1));
    reload(driver);
  }
  const Holdings after = holdings_of(*page);
  // Each replaced document that kept anything of its own would add a descriptor per reload; the few of
  // the slack are the disk cache's, which come and go (one can still be open at the end on a loaded
  // machine).
  constexpr std::size_t kCacheDescriptors = 3;
  EXPECT_LE(after.descriptors, first.descriptors + kCacheDescriptors) << "descriptors grew over " << kReloads << " reloads";
  // Threads are also the engine's pools (painting, the disk, the collector), which grow with work and
  // shrink once idle, so they are compared once the page has settled and what the replaced documents
  // left has been collected: the page is made to allocate, and let go of, enough to need a full
  // collection, which a page that only redraws its figure may put off for a long time.
  Holdings last;
  EXPECT_TRUE(wait_until([&] {
    driver.run_now("let ballast = Array.from({length: 8}, () => new Array(1e6).fill(1)); ballast = null;");
    last = holdings_of(*page);
    return last.descriptors <= first.descriptors + kCacheDescriptors && last.threads <= first.threads;
  }, std::chrono::seconds(300)))
      << "after the first reload: " << first.descriptors << " descriptors, " << first.threads << " threads; after "
      << kReloads << ": " << after.descriptors << " and " << after.threads << "; at the end: " << last.descriptors
      << " and " << last.threads;
  std::printf("web process: %zu descriptors and %zu threads after the first reload, %zu and %zu after %d, %zu and %zu "
              "once collected\n", first.descriptors, first.threads, after.descriptors, after.threads, kReloads,
              last.descriptors, last.threads);
  EXPECT_EQ(page_pid(*program), page) << "the page moved to another web process";
}

}  // namespace
}  // namespace halvenor::host
