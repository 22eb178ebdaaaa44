// Updating the real program end to end: a copy of it in a folder of its own, started by WebDriver, finds
// "9.9.9" in the update feed of the loopback service (signed with a key made for the test), and the
// banner's "Установить" puts the package, a build that calls itself 9.9.9, in place of the copy, keeps
// the old file as ".previous" and restarts the same process into the new file, which takes the
// single-instance name back, receives later starts and shows its window. A package whose bytes do not
// match its signature, a signed one that fails its self-test, and a signed build of another version
// passed off as 9.9.9 fail in the banner and leave the copy and the running program as they were. A
// restart whose exec fails leaves the program running on its connection, its file untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "connection/test_settings.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "testing/update_signing.hpp"
#include "updater/updater_install.hpp"
#include "updater/updater_service.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr std::string_view kPackagePath = "/downloads/desktop/9.9.9/halvenor";

// The process behind a unique bus name; 0 when the bus does not know it.
pid_t pid_of(const std::string& unique_name) {
  GVariant* reply =
      testing::bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", unique_name.c_str()), "(u)");
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return static_cast<pid_t>(pid);
}

// A whole program file (read_text stops short of one).
std::string read_program(const fs::path& file) {
  return support::read_bounded(file, static_cast<std::size_t>(updater::kMaxPackageBytes)).value_or("");
}

// The program's bytes with its version text, where it stands alone, replaced by `version` (of the same
// length): a build that calls itself `version`.
std::string calling_itself(std::string program, std::string_view version) {
  const std::string running = std::string(1, '\0') + std::string(app::kVersion) + std::string(1, '\0');
  EXPECT_EQ(version.size(), app::kVersion.size());
  int replaced = 0;
  for (auto at = program.find(running); at != std::string::npos; at = program.find(running, at + 1)) {
    program.replace(at + 1, version.size(), version);
    ++replaced;
  }
  EXPECT_EQ(replaced, 1) << "the version text stands once in the program";
  return program;
}

// The version a program file says it is in its self-test line.
std::string self_test_version(const fs::path& program) {
  support::ProcessCommand command;
  command.program = program;
  command.arguments = {"--notification-diagnostics"};
  command.environment = support::Environment::inherited();
  command.output = support::OutputMode::capture;
  const auto result = support::run_process(command);
  if (!result || result->exit_code != 0) return "(no self-test)";
  const auto line = support::parse_json(result->output);
  return line && line->is_object() ? line->value("version", "(no version)") : "(not JSON)";
}

ino_t inode_of(const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The command line a process runs with, its arguments joined by spaces.
std::string command_line_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text.empty() && text.back() == '\0') text.pop_back();
  std::ranges::replace(text, '\0', ' ');
  return text;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.usable());
    use_service(fake_);
    setenv(std::string(connection::kTestDownloadOriginVariable).c_str(), fake_.download_origin().c_str(), 1);
    setenv(std::string(connection::kTestUpdatePublicKeyVariable).c_str(), key_.public_key_file_base64().c_str(), 1);
    // The new program's self-test starts a fresh copy of the whole program, which a loaded machine can
    // keep past the 10 s the product gives it.
    setenv(std::string(connection::kTestSelfTestLimitVariable).c_str(), "120", 1);
    // Nothing of an earlier test's program may still hold the name this one's program is to take.
    ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }));

    // The copy: the program alone in a folder of its own, which it needs nothing beside.
    static int count = 0;
    folder_ = Session::root() / ("installed-" + std::to_string(++count));
    fs::create_directories(folder_);
    copy_ = folder_ / "halvenor";
    fs::copy_file(kProgram, copy_);
    fs::permissions(copy_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    original_ = read_program(copy_);
    ASSERT_FALSE(original_.empty());
    original_inode_ = inode_of(copy_);

    // The package: the same program without its debugging sections, so that the new file differs from
    // the old one and still starts. It still calls itself the running version.
    const fs::path package = Session::root() / ("package-" + std::to_string(count));
    support::ProcessCommand strip;
    strip.program = "objcopy";
    strip.arguments = {"--strip-debug", copy_.string(), package.string()};
    strip.environment = support::Environment::inherited();
    const auto stripped = support::run_process(strip);
    ASSERT_TRUE(stripped && stripped->exit_code == 0);
    package_ = read_program(package);
    fs::remove(package);
    ASSERT_FALSE(package_.empty());
    ASSERT_TRUE(package_ != original_);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "WebDriver and program output:\n" << read_text(Session::root() / "webdriver.log");
    // A program that outlived a failed test would take the next test's name.
    const std::string owner = name_owner(std::string(app::kIdentifier));
    if (!owner.empty() && !quit_through_tray(owner)) {
      ::kill(pid_of(owner), SIGKILL);
      EXPECT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }));
    }
  }

  // The feed offers "9.9.9" as `served`, signed as `signed_bytes`.
  void offer(const std::string& served, std::string_view signed_bytes) {
    const Json feed = {{"version", "9.9.9"},
                       {"date", "2026-12-01T10:00:00Z"},
                       {"notes", "Исправления"},
                       {"packages",
                        {{std::string(updater::kUpdatePlatform),
                          {{"url", fake_.download_origin() + std::string(kPackagePath)},
                           {"size", signed_bytes.size()},
                           {"signature", key_.sign(signed_bytes)}}}}}};
    fake_.serve_download(updater::kUpdateFeedPath, {.bytes = feed.dump(), .content_type = "application/json"});
    fake_.serve_download(kPackagePath, {.bytes = served});
  }

  // The window in Russian with the banner offering "9.9.9"; returns the program's process.
  pid_t open_with_banner(WebDriver& driver) {
    open_in_russian(driver);
    EXPECT_TRUE(wait_until([&] { return banner(driver) == "Доступно обновление|Версия 9.9.9"; }))
        << banner(driver) << "; feed requests " << fake_.requests_for(updater::kUpdateFeedPath).size();
    owner_ = name_owner(std::string(app::kIdentifier));
    EXPECT_FALSE(owner_.empty());
    const pid_t pid = pid_of(owner_);
    EXPECT_GT(pid, 0);
    // WebDriver started the copy, not the program it was copied from.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), copy_);
    EXPECT_EQ(command_line_of(pid), copy_.string() + " --automation");
    return pid;
  }

  // The banner's title and version line, "title|version"; empty when there is no banner.
  static std::string banner(WebDriver& driver) {
    const Json shown = driver.run(R"js(
      const e = document.querySelector(".update-notice");
      arguments[0](e ? e.querySelector(".update-title").textContent + "|" +
                       e.querySelector(".update-version").textContent : "");
    )js");
    return shown.is_string() ? shown.get<std::string>() : "(no answer from the page)";
  }

  // The banner's failure after "Установить", with the copy as it was, nothing written beside it, and
  // the program running on in the same process on the same connection.
  void expect_refused(WebDriver& driver, pid_t pid) {
    EXPECT_TRUE(wait_until([&] { return banner(driver) == "Не удалось установить обновление|Версия 9.9.9"; },
                           std::chrono::seconds(120)))
        << banner(driver);
    EXPECT_FALSE(fake_.requests_for(kPackagePath).empty());
    EXPECT_EQ(inode_of(copy_), original_inode_);
    EXPECT_TRUE(read_program(copy_) == original_) << "not the expected bytes";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{copy_});
    EXPECT_EQ(name_owner(std::string(app::kIdentifier)), owner_);
    EXPECT_EQ(pid_of(owner_), pid);
    EXPECT_EQ(command_line_of(pid), copy_.string() + " --automation");
    EXPECT_EQ(driver.invoke("plugin:app|version"), Json({{"ok", true}, {"value", std::string(app::kVersion)}}));
  }

  // A later start of the copy, which hands over to the running one and ends.
  void start_again() {
    support::ProcessCommand later;
    later.program = copy_;
    later.environment = support::Environment::inherited();
    later.output = support::OutputMode::capture;
    later.error_output = support::OutputMode::capture;
    const auto ended = support::run_process(later);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_code, 0) << ended->error_output;
  }

  // Ends the program behind `owner` through its tray menu's "quit", as a user would; whether it went.
  static bool quit_through_tray(const std::string& owner) {
    const auto menu = read_menu(owner);
    if (menu.size() != 3u) return false;
    click(owner, menu[2].second);
    return wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); });
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::UpdateSigningKey key_;
  Display display_;
  fs::path folder_;
  fs::path copy_;
  std::string original_;
  std::string package_;
  ino_t original_inode_ = 0;
  std::string owner_;
};

TEST_F(UpdateEndToEnd, InstallingReplacesTheCopyAndRestartsTheSameProcessIntoIt) {
  package_ = calling_itself(package_, "9.9.9");
  offer(package_, package_);
  WebDriver driver(copy_);
  const pid_t pid = open_with_banner(driver);
  ASSERT_GT(pid, 0);

  press(driver, "Установить");

  // The package went in place of the copy; the old file is kept under ".previous".
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(updater::previous_sibling(copy_)) && inode_of(copy_) != original_inode_; },
      std::chrono::seconds(120)))
      << "package requests " << fake_.requests_for(kPackagePath).size() << "; banner " << banner(driver);
  EXPECT_EQ(inode_of(updater::previous_sibling(copy_)), original_inode_);
  EXPECT_TRUE(read_program(updater::previous_sibling(copy_)) == original_) << "not the expected bytes";
  EXPECT_TRUE(read_program(copy_) == package_) << "not the expected bytes";
  EXPECT_EQ(fs::status(copy_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(updater::update_staging_sibling(copy_)));
  EXPECT_EQ(fake_.requests_for(kPackagePath).size(), 1u);

  // The same process comes back, runs the new file without arguments and owns the name on a new
  // connection.
  std::string owner;
  ASSERT_TRUE(wait_until([&] {
    owner = name_owner(std::string(app::kIdentifier));
    return !owner.empty() && owner != owner_;
  }, std::chrono::seconds(60))) << "still " << owner;
  EXPECT_EQ(pid_of(owner), pid);
  EXPECT_EQ(command_line_of(pid), copy_.string());
  EXPECT_EQ(inode_of("/proc/" + std::to_string(pid) + "/exe"), inode_of(copy_));
  EXPECT_EQ(self_test_version(copy_), "9.9.9");

  // Its window is shown. (The old one went with the old connection to the display; the new one may
  // well get the same id.)
  Window window = 0;
  ASSERT_TRUE(wait_until([&] { return display_.viewable(window = display_.main_window_of(pid)); },
                         std::chrono::seconds(60)));

  // A later start of the program hands over to it: closed, the window comes back.
  display_.request_close(window);
  ASSERT_TRUE(wait_until([&] { return !display_.viewable(window); }));
  start_again();
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));
  EXPECT_EQ(name_owner(std::string(app::kIdentifier)), owner);

  // Its tray came back with it: "quit" there ends it.
  EXPECT_TRUE(quit_through_tray(owner));
}

TEST_F(UpdateEndToEnd, ATamperedPackageFailsInTheBannerAndChangesNothing) {
  std::string tampered = package_;
  tampered[tampered.size() / 2] ^= 0x01;
  offer(tampered, package_);
  WebDriver driver(copy_);
  const pid_t pid = open_with_banner(driver);
  ASSERT_GT(pid, 0);
  press(driver, "Установить");
  expect_refused(driver, pid);
  // Trying again downloads again and fails the same way.
  press(driver, "Повторить");
  EXPECT_TRUE(wait_until([&] { return fake_.requests_for(kPackagePath).size() == 2u; }));
  expect_refused(driver, pid);
}

TEST_F(UpdateEndToEnd, ASignedBuildThatFailsItsSelfTestIsNotInstalled) {
  const std::string broken = testing::failing_program();
  offer(broken, broken);
  WebDriver driver(copy_);
  const pid_t pid = open_with_banner(driver);
  ASSERT_GT(pid, 0);
  press(driver, "Установить");
  expect_refused(driver, pid);
  EXPECT_EQ(fake_.requests_for(kPackagePath).size(), 1u);
}

TEST_F(UpdateEndToEnd, ASignedBuildOfAnotherVersionOfferedAsNewerIsNotInstalled) {
  // What an install killed at an earlier run left beside the program; this start clears it away.
  const std::string stale = "half of an earlier package";
  std::ofstream(updater::update_staging_sibling(copy_)) << stale;
  ASSERT_EQ(self_test_version(copy_), std::string(app::kVersion));
  // Validly signed, but the build calls itself the running version: a feed that could pass it off as
  // 9.9.9 would roll the program back.
  offer(package_, package_);
  WebDriver driver(copy_);
  const pid_t pid = open_with_banner(driver);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists(updater::update_staging_sibling(copy_)));
  press(driver, "Установить");
  expect_refused(driver, pid);
  EXPECT_EQ(fake_.requests_for(kPackagePath).size(), 1u);
}

TEST_F(UpdateEndToEnd, ARestartWhoseExecFailsLeavesTheProgramRunningAndItsFileAlone) {
  // A ".previous" of an earlier run: this process installed nothing, so it is no rollback of its own.
  const fs::path previous = updater::previous_sibling(copy_);
  std::ofstream(previous) << "an earlier run's program";
  WebDriver driver(copy_);
  open_in_russian(driver);
  owner_ = name_owner(std::string(app::kIdentifier));
  ASSERT_FALSE(owner_.empty());
  const pid_t pid = pid_of(owner_);
  ASSERT_EQ(read_menu(owner_).size(), 3u);

  // The program's file can no longer be run: the exec fails.
  fs::permissions(copy_, fs::perms::owner_read | fs::perms::owner_write);
  const Json restarted = driver.invoke("plugin:process|restart");
  EXPECT_EQ(restarted.value("ok", true), false) << restarted.dump();
  fs::permissions(copy_, static_cast<fs::perms>(0755));

  // The same process answers its window, owns its name on the same connection and shows its tray item.
  EXPECT_EQ(driver.invoke("plugin:app|version"), Json({{"ok", true}, {"value", std::string(app::kVersion)}}));
  EXPECT_EQ(name_owner(std::string(app::kIdentifier)), owner_);
  EXPECT_EQ(pid_of(owner_), pid);
  EXPECT_EQ(read_menu(owner_).size(), 3u);
  // Nothing was put in place of the program.
  EXPECT_EQ(inode_of(copy_), original_inode_);
  EXPECT_TRUE(read_program(copy_) == original_) << "not the expected bytes";
  EXPECT_EQ(read_text(previous), "an earlier run's program");

  // A later start hands over to it, as before.
  start_again();
  EXPECT_EQ(name_owner(std::string(app::kIdentifier)), owner_);
}

}  // namespace
}  // namespace halvenor::host
