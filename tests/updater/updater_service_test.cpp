// The updater against the loopback fake service: check, download and install with real files and
// real child processes.
#include "updater/updater_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "testing/connection_harness.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/update_signing.hpp"

namespace halvenor::updater {
namespace {

using namespace std::chrono_literals;
using testing::FakeZentrik;
using Download = FakeZentrik::Download;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view content, std::filesystem::perms mode) {
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // the mode changes.
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, mode);
}

// Files in `folder` other than the program and its .previous.
std::vector<std::string> stray_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // Anything else here was left by the updater, such as staging or partial files, or by a test's
    // own script.
    if (name != "halvenor" && name != "halvenor.previous") names.push_back(name);
  }
  return names;
}

// Waits for a file a child writes; false only after a deadline far above any normal wait.
bool wait_for(const std::function<bool()>& condition) {
  // Polls every 20 ms; the condition is checked once more before each timeout test.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What a build is compiled with; the overrides of a test build replace them.
constexpr std::string_view kBuiltInFeed = "https://downloads.example/downloads/desktop/stable/latest.json";
// The settings test checks that this passes through unchanged when no test override applies.
constexpr std::string_view kBuiltInKey = "built-in key";

// This is mode 0755. The install test expects the installed program to end up with exactly these
// bits.
constexpr auto kExecutable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                             std::filesystem::perms::others_exec;

class UpdaterService : public ::testing::Test {
 protected:
  UpdaterService() {
    // The process id and test name keep parallel runs and separate tests out of each other's
    // folders. remove_all clears what an earlier run of the same name left.
    folder_ = std::filesystem::temp_directory_path() /
              ("halvenor-updater-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    target_ = folder_ / "halvenor";
    write_file(target_, old_program_, kExecutable);
  }
  // Owner permissions are restored first because AnUnwritableFolderFailsCleanly makes the folder
  // read-only, and remove_all could not delete its entries. Errors are ignored so cleanup never
  // throws from a destructor.
  ~UpdaterService() override {
    std::error_code ignored;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string url(std::string_view path) const { return zentrik_.api_origin() + std::string(path); }

  // Offers `version` with `package` signed by the test key (or with `signature` when given).
  void offer(std::string_view version, const std::string& package, std::optional<std::string> signature = {},
             std::optional<std::uint64_t> size = {}) {
    // The size defaults to the package's length and the signature to the test key's signature of
    // it. Passing either lets a test offer a package whose stated size or signature does not match
    // what is served.
    const std::string feed = R"({"version":")" + std::string(version) + R"(","notes":"n","packages":{")" +
                             std::string(kUpdatePlatform) + R"(":{"url":")" + url("/downloads/desktop/pkg") +
                             R"(","size":)" + std::to_string(size.value_or(package.size())) +
                             R"(,"signature":")" + signature.value_or(signer_.sign(package)) + R"("}}})";
    zentrik_.serve_download(kUpdateFeedPath, Download{.bytes = feed});
    zentrik_.serve_download("/downloads/desktop/pkg", Download{.bytes = package});
  }

  // timeout is the HTTP client's total bound for one request; self_test_limit is how long the new
  // build's self-test may run. The overrides point the download origin at the fake and the key at
  // the test signer, over built-in values that must not be used. EXPECT is used rather than ASSERT
  // because ASSERT cannot appear in a function that returns a value.
  Updater updater(std::chrono::milliseconds timeout = 20s, std::chrono::milliseconds self_test_limit = 10s) {
    connection::TestOverrides overrides;
    overrides.download_origin = zentrik_.api_origin();
    overrides.update_public_key = signer_.public_key_file_base64();
    auto settings = updater_settings_for(kBuiltInFeed, kBuiltInKey, overrides, "0.7.1", target_);
    settings.self_test_limit = self_test_limit;
    support::HttpClientOptions options;
    options.extra_ca_file = zentrik_.ca_file();
    options.total_timeout = timeout;
    auto client = support::HttpClient::create(options);
    EXPECT_TRUE(client);
    return Updater(std::move(settings), *client, *client);
  }

  // clock_ must be declared before zentrik_, which is constructed with it; members are initialised
  // in declaration order.
  testing::ManualClock clock_;
  FakeZentrik zentrik_{clock_};
  testing::UpdateSigningKey signer_;
  std::filesystem::path folder_;
  std::filesystem::path target_;
  // Initialised before the constructor body runs, which writes it to target_.
  std::string old_program_ = testing::fake_program("old build");
};

TEST_F(UpdaterService, FindsDownloadsVerifiesAndInstallsANewerBuild) {
  const std::string package = testing::fake_program("9.9.9");
  offer("9.9.9", package);
  auto service = updater();
  const auto found = service.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->current_version, "0.7.1");
  EXPECT_EQ((*found)->version, "9.9.9");
  EXPECT_EQ((*found)->notes, "n");
  const auto verified = service.download(**found);
  ASSERT_TRUE(verified) << verified.error();
  // Nothing has been installed yet, so there is nothing for a restart to roll back.
  EXPECT_FALSE(service.take_installed());
  ASSERT_TRUE(service.install(*verified, (*found)->version));
  EXPECT_EQ(read_file(target_), package);
  // The restart may roll back this install, once.
  EXPECT_TRUE(service.take_installed());
  // The first call consumed the flag.
  EXPECT_FALSE(service.take_installed());
  // The replaced build is kept next to the program so a rollback can restore it.
  EXPECT_EQ(read_file(previous_sibling(target_)), old_program_);
  // Masking with perms::all compares only the permission bits.
  EXPECT_EQ(std::filesystem::status(target_).permissions() & std::filesystem::perms::all, kExecutable);
  EXPECT_TRUE(stray_files(folder_).empty());

  // A rollback puts the old build back.
  ASSERT_TRUE(roll_back_update(target_));
  EXPECT_EQ(read_file(target_), old_program_);
  // The rollback moves the old build back rather than copying it, so no .previous remains.
  EXPECT_FALSE(std::filesystem::exists(previous_sibling(target_)));
}

TEST_F(UpdaterService, NoNewerVersionOrNoPackageIsNoUpdate) {
  // An equal version, an older one and a pre-release of the running version: check succeeds but
  // finds no update.
  for (const char* version : {"0.7.1", "0.7.0", "0.7.1-rc.1"}) {
    offer(version, "x");
    const auto found = updater().check();
    ASSERT_TRUE(found) << version;
    EXPECT_FALSE(*found) << version;
  }
  // A newer version with no package for this platform is also no update.
  zentrik_.serve_download(kUpdateFeedPath, Download{.bytes = R"({"version":"9.9.9","packages":{}})"});
  EXPECT_FALSE(*updater().check());
}

TEST_F(UpdaterService, FeedFailuresAreErrors) {
  // Error statuses, a redirect (which counts as a failure here), trailing content after the JSON,
  // and a connection cut after 10 bytes.
  for (const Download& answer :
       {Download{.status = 404, .bytes = "gone"}, Download{.status = 500, .bytes = "oops"},
        Download{.status = 302, .headers = {{"Location", url("/elsewhere")}}},
        Download{.bytes = R"({"version":"9.9.9","packages":{}} trailing)"},
        Download{.bytes = R"({"version":"9.9.9","packages":{}})", .cut_after = 10}}) {
    zentrik_.serve_download(kUpdateFeedPath, answer);
    EXPECT_FALSE(updater().check()) << answer.status;
  }
  // A stalled answer fails only through the client's total timeout, which is shortened to 1 s so
  // the test ends quickly.
  zentrik_.serve_download(kUpdateFeedPath, Download{.stall = true});
  EXPECT_FALSE(updater(1s).check());
}

TEST_F(UpdaterService, ADownloadThatIsNotExactlyTheSignedPackageChangesNothing) {
  const std::string package = testing::fake_program("9.9.9");
  offer("9.9.9", package);
  // The feed is read with the usual bound: only the stalled download needs the short one, and a busy
  // machine may take longer than that to answer the check.
  const auto found = updater().check();
  ASSERT_TRUE(found && *found);
  auto service = updater(2s);
  const std::string path = "/downloads/desktop/pkg";
  // Each answer differs from the signed package: error statuses, a redirect to another path, a cut
  // connection, extra bytes (plain and chunked), one byte short, and a stall after 5 bytes that
  // the 2 s bound ends.
  const Download faults[] = {
      Download{.status = 404},
      Download{.status = 500},
      Download{.status = 301, .headers = {{"Location", url("/downloads/desktop/other")}}},
      Download{.bytes = package, .cut_after = 5},
      Download{.bytes = package + "extra"},
      Download{.bytes = package + "extra", .chunked = true},
      Download{.bytes = package.substr(0, package.size() - 1)},
      Download{.bytes = package, .stall_after = 5},
  };
  for (const auto& fault : faults) {
    zentrik_.serve_download(path, fault);
    EXPECT_FALSE(service.download(**found)) << fault.status;
  }
  // A tampered package downloads but does not verify.
  std::string tampered = package;
  // The tampered copy keeps the package's length, so the size check passes and only the signature
  // can refuse it.
  tampered.back() = ' ';
  zentrik_.serve_download(path, Download{.bytes = tampered});
  EXPECT_FALSE(service.download(**found));
  // Failed downloads never touch the installed program or leave files in its folder.
  EXPECT_EQ(read_file(target_), old_program_);
  EXPECT_TRUE(stray_files(folder_).empty());
}

TEST_F(UpdaterService, ABuildThatFailsItsSelfTestIsNotInstalled) {
  // "\x7f" is split from "ELF" because a hex escape takes every following hex digit, and \x7fE
  // would be read as one escape. The 1 s self-test limit ends the hanging program.
  for (const auto& program : {testing::failing_program(), testing::silent_program(), testing::hanging_program(),
                              std::string("\x7f" "ELF not really")}) {
    offer("9.9.9", program);
    auto service = updater(20s, 1s);
    const auto found = service.check();
    ASSERT_TRUE(found && *found);
    const auto verified = service.download(**found);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_FALSE(service.install(*verified, "9.9.9")) << program;
    EXPECT_FALSE(service.take_installed());
    EXPECT_EQ(read_file(target_), old_program_);
    // A failed install leaves no backup behind, so a later rollback cannot swap in the wrong
    // build.
    EXPECT_FALSE(std::filesystem::exists(previous_sibling(target_)));
    EXPECT_TRUE(stray_files(folder_).empty());
  }
}

// The install passes only when the self-test prints exactly one line of JSON whose version string
// equals the offered version.
TEST_F(UpdaterService, TheSelfTestLineMustNameTheOfferedVersion) {
  struct Case {
    const char* what;
    std::string line;
    bool installed;
  };
  const Case cases[] = {
      {"the offered version", R"({"appId":"x","version":"9.9.9"})", true},
      {"another version", R"({"appId":"x","version":"0.7.1"})", false},
      {"the offered version with more to it", R"({"version":"9.9.9+build"})", false},
      {"no version", R"({"appId":"x"})", false},
      {"a version that is no text", R"({"version":9})", false},
      {"two lines", "{\"version\":\"9.9.9\"}\n{\"version\":\"9.9.9\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target and its backup are reset because one fixture runs every case, and a passing case
    // replaces the program.
    write_file(target_, old_program_, kExecutable);
    std::filesystem::remove(previous_sibling(target_));
    // The quoted 'END' delimiter stops the shell from expanding anything in the line, so the
    // script prints it unchanged.
    const std::string program = "#!/bin/sh\ncat <<'END'\n" + c.line + "\nEND\n";
    offer("9.9.9", program);
    auto service = updater();
    const auto found = service.check();
    ASSERT_TRUE(found && *found);
    const auto verified = service.download(**found);
    ASSERT_TRUE(verified) << verified.error();
    const auto installed = service.install(*verified, (*found)->version);
    // On failure the install's error is printed with the case.
    EXPECT_EQ(installed.has_value(), c.installed) << (installed ? "" : installed.error());
    EXPECT_EQ(read_file(target_), c.installed ? program : old_program_);
    EXPECT_EQ(std::filesystem::exists(previous_sibling(target_)), c.installed);
    EXPECT_TRUE(stray_files(folder_).empty());
  }
}

TEST_F(UpdaterService, AnUnwritableFolderFailsCleanly) {
  // The check relies on permissions refusing writes, which root bypasses.
  if (geteuid() == 0) GTEST_SKIP() << "root writes to any folder";
  offer("9.9.9", testing::fake_program());
  auto service = updater();
  const auto verified = service.download(**service.check());
  ASSERT_TRUE(verified);
  // Read and execute only: the folder can be listed and read, but no file can be created or
  // renamed in it.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_FALSE(service.install(*verified, "9.9.9"));
  // Restored before the checks so nothing later in the test or teardown depends on the read-only
  // state.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
  EXPECT_EQ(read_file(target_), old_program_);
  EXPECT_TRUE(stray_files(folder_).empty());
}

TEST_F(UpdaterService, OneInstallAtATime) {
  // The first install's self-test waits until the test lets it go, holding the install.
  const auto gate = folder_ / "gate";
  // The self-test blocks until the gate file exists, then prints the version line that lets the
  // install pass.
  const std::string waiting =
      "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\necho '{\"version\":\"9.9.9\"}'\n";
  offer("9.9.9", waiting);
  auto service = updater();
  const auto verified = service.download(**service.check());
  ASSERT_TRUE(verified);
  auto first = std::async(std::launch::async, [&] { return service.install(*verified, "9.9.9"); });
  // The staging file appearing shows the first install has reached its self-test and holds the
  // install.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(update_staging_sibling(target_)); }));
  // A second install started while the first is held is refused rather than waiting.
  const auto second = service.install(*verified, "9.9.9");
  EXPECT_FALSE(second);
  std::ofstream(gate) << "go";
  // Once released, the first install completes with its own package.
  EXPECT_TRUE(first.get());
  EXPECT_EQ(read_file(target_), waiting);
}

TEST_F(UpdaterService, AKillDuringTheInstallLeavesTheProgramWhole) {
  const auto started = folder_ / "self-test-started";
  // The pid is written to a .partial file and then renamed, so the test never reads a half-written
  // number. exec makes the sleep keep that same pid.
  const std::string waiting = "#!/bin/sh\necho $$ > '" + started.string() + ".partial'\nmv '" + started.string() +
                              ".partial' '" + started.string() + "'\nexec sleep 600\n";
  offer("9.9.9", waiting);
  auto service = updater();
  const auto verified = service.download(**service.check());
  ASSERT_TRUE(verified);
  // The install runs in a forked child so SIGKILL stops it part way. _exit keeps the child from
  // running the parent's exit handlers and test teardown.
  const pid_t child = fork();
  if (child == 0) {
    (void)service.install(*verified, "9.9.9");
    _exit(0);
  }
  // The kill waits until the self-test has started, so the install is killed mid-way.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(started); }));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  kill(std::stoi(read_file(started)), SIGKILL);  // the self-test outlives the killed install
  EXPECT_EQ(read_file(target_), old_program_);
  // The killed install leaves its staging file behind, which the next start must clean up.
  ASSERT_TRUE(std::filesystem::exists(update_staging_sibling(target_)));
  // The next start clears away what the killed install left.
  auto next = updater();
  // Only the update's own leftovers are removed; the test's marker file is not one, so it is the
  // only stray file left.
  next.remove_stale_update_files();
  EXPECT_EQ(stray_files(folder_), std::vector<std::string>{started.filename().string()});
  EXPECT_EQ(read_file(target_), old_program_);
  // And the next install goes through.
  offer("9.9.9", testing::fake_program("after"));
  // The leftover staging file does not block a fresh install.
  ASSERT_TRUE(next.install(*next.download(**next.check()), "9.9.9"));
  EXPECT_EQ(read_file(target_), testing::fake_program("after"));
  EXPECT_EQ(stray_files(folder_), std::vector<std::string>{started.filename().string()});
}

TEST(UpdaterSettings, TheFeedStaysOnTheBuiltInOriginUnlessATestBuildSaysOtherwise) {
  // With automation_build false, read_test_overrides ignores the download origin variable, so the
  // built-in feed, key and default self-test limit stay in force.
  const auto plain = updater_settings_for(kBuiltInFeed, kBuiltInKey,
                                          connection::read_test_overrides(
                                              [](std::string_view name) -> std::optional<std::string> {
                                                if (name == connection::kTestDownloadOriginVariable)
                                                  return "https://127.0.0.1:9";
                                                return std::nullopt;
                                              },
                                              /*automation_build=*/false),
                                          "0.7.1", "/x");
  EXPECT_EQ(plain.feed_url, kBuiltInFeed);
  EXPECT_EQ(plain.public_key, kBuiltInKey);
  EXPECT_EQ(plain.self_test_limit, kSelfTestLimit);
  EXPECT_EQ(plain.running_version, "0.7.1");
  connection::TestOverrides overrides;
  overrides.download_origin = "https://127.0.0.1:9";
  overrides.self_test_limit = std::chrono::seconds(90);
  const auto test = updater_settings_for(kBuiltInFeed, kBuiltInKey, overrides, "0.7.1", "/x");
  EXPECT_EQ(test.feed_url, "https://127.0.0.1:9/downloads/desktop/stable/latest.json");
  EXPECT_EQ(test.self_test_limit, std::chrono::seconds(90));
}

}  // namespace
}  // namespace halvenor::updater
