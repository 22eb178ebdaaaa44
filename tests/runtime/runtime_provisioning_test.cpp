// Provisioning against the loopback fake of the service: the index and the archive as the service
// serves them, misbehaving in every way the client must tell apart, with a runtime that really runs.

#include "runtime/runtime_provisioning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime_failure.hpp"
#include "runtime/runtime_folders.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/folder_lock_holder.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/tar_builder.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FakeZentrik;

constexpr std::string_view kIndexPath = "/downloads/client-runtime/latest.json";
constexpr std::string_view kWorkingInterpreter = "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
constexpr std::string_view kFailingInterpreter = "#!/bin/sh\necho 'no good' >&2\nexit 1\n";

std::string runtime_archive(std::string_view interpreter = kWorkingInterpreter) {
  return testing::TarBuilder()
      .directory("python")
      .file("python/bin/python3", std::string(interpreter))
      .file("client/install.py", "print('install')\n")
      .tar_gz();
}

std::string outcome(const std::expected<RuntimePointer, RuntimeError>& result) {
  if (result) return "ok " + result->runtime_id;
  std::ostringstream text;
  text << to_string(result.error().kind);
  if (result.error().kind == RuntimeErrorKind::HttpStatus) text << ' ' << result.error().http_status;
  return text.str();
}

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    support::HttpClientOptions options;
    options.extra_ca_file = zentrik_.ca_file();
    auto client = support::HttpClient::create(options);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  ProvisioningSettings settings() const {
    return {.download_origin = zentrik_.download_origin(),
            .release_keys = {{zentrik_.release_key().key_id(), zentrik_.release_key().public_key()}},
            .target = std::string(testing::kTestRuntimeTarget)};
  }

  std::expected<RuntimePointer, RuntimeError> ensure() {
    return RuntimeProvisioning(settings()).ensure_client_runtime(*client_, home_.path());
  }

  // Serves `manifest` signed in the index and `archive` at its path.
  void serve(const support::Json& manifest, std::string archive, FakeZentrik::Download download = {}) {
    zentrik_.serve_runtime_index(zentrik_.release_key().index(manifest, testing::kTestRuntimeTarget));
    download.bytes = std::move(archive);
    zentrik_.serve_download(FakeZentrik::runtime_archive_path(manifest), std::move(download));
  }

  // Installs `id` through the fake; the pointer that a later case starts from.
  RuntimePointer install(std::string_view id) {
    zentrik_.serve_runtime(id, runtime_archive());
    auto pointer = ensure();
    EXPECT_EQ(outcome(pointer), "ok " + std::string(id));
    return pointer.value_or(RuntimePointer{});
  }

  std::vector<std::string> runtime_entries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(home_.data() / "runtime", ignored)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::size_t archive_requests(std::string_view id) const {
    return zentrik_.requests_for("/downloads/client-runtime/" + std::string(id) + "/runtime.tar.gz").size();
  }

  testing::ManualClock clock_;
  FakeZentrik zentrik_{clock_};
  std::optional<support::HttpClient> client_;
  testing::TemporaryHome home_;
};

TEST_F(Provisioning, InstallsOnceThenReusesTheInstalledRuntimeAfterFetchingTheIndexAgain) {
  const auto pointer = install("20250110-a");
  EXPECT_EQ(pointer.executable, home_.data() / "runtime/20250110-a/python/bin/python3");
  EXPECT_EQ(runtime_entries(), (std::vector<std::string>{"20250110-a", "current.json"}))
      << "no staging folder, partial file or downloaded archive is left";

  const auto again = ensure();
  ASSERT_EQ(outcome(again), "ok 20250110-a");
  EXPECT_EQ(*again, pointer);
  EXPECT_EQ(zentrik_.requests_for(kIndexPath).size(), 2u);
  EXPECT_EQ(archive_requests("20250110-a"), 1u);
  for (const auto& request : zentrik_.requests()) {
    EXPECT_FALSE(request.header("Accept-Encoding")) << request.path << ": no compression is offered";
  }
}

TEST_F(Provisioning, EachNewReleaseReplacesTheOneBeforeAndKeepsOnlyThePrevious) {
  install("20250110-a");
  install("20250111-b");
  install("20250112-c");
  EXPECT_EQ(runtime_entries(),
            (std::vector<std::string>{"20250111-b", "20250112-c", "current.json", "previous.json"}));
  EXPECT_EQ(read_runtime_pointer(home_.data() / "runtime", kPreviousPointerFile)->runtime_id, "20250111-b");
}

TEST_F(Provisioning, AnIndexUpToItsLimitIsReadAndOneByteMoreIsTooLarge) {
  const auto manifest = zentrik_.serve_runtime("20250110-a", runtime_archive());
  const std::string index = support::write_json(zentrik_.release_key().index(manifest, testing::kTestRuntimeTarget));
  struct Case {
    std::string name;
    FakeZentrik::Download download;
    std::string expected;
  };
  const std::string at_limit = index + std::string(kRuntimeIndexLimit - index.size(), ' ');
  const std::string over_limit = at_limit + " ";
  const std::vector<Case> cases{
      {"exactly the limit", {.bytes = at_limit}, "ok 20250110-a"},
      {"one byte over", {.bytes = over_limit}, "TooLarge"},
      {"declared over, body short", {.bytes = index, .announced = kRuntimeIndexLimit + 1}, "TooLarge"},
      {"chunked over", {.bytes = over_limit, .chunked = true}, "TooLarge"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.data());
    zentrik_.serve_download(kIndexPath, c.download);
    const auto result = ensure();
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().detail, "too large") << c.name;
      EXPECT_EQ(runtime_failure_code(result.error()), RuntimeFailureCode::runtime_verification_failed) << c.name;
    }
  }
}

TEST_F(Provisioning, IndexFailuresEndTheCallEvenWithARuntimeInstalled) {
  const testing::FeedSigningKey stranger;
  const auto manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250201-new", runtime_archive());
  // {"platforms": {"deep": [[…]], target: entry}}: the object and `platforms` are two levels.
  const auto nested = [&](std::size_t depth) {
    std::string arrays = std::string(depth - 2, '[') + std::string(depth - 2, ']');
    std::string entry = support::write_json(zentrik_.release_key().envelope(manifest));
    return R"({"platforms":{"deep":)" + arrays + R"(,")" + std::string(testing::kTestRuntimeTarget) +
           R"(":{"envelope":)" + entry + "}}}";
  };
  struct Case {
    std::string name;
    FakeZentrik::Download download;
    std::string expected;
    RuntimeFailureCode code;
  };
  const std::vector<Case> cases{
      {"404", {.status = 404}, "HttpStatus 404", RuntimeFailureCode::runtime_server_error},
      {"500", {.status = 500}, "HttpStatus 500", RuntimeFailureCode::runtime_server_error},
      {"500 declaring an oversize body", {.status = 500, .bytes = "x", .announced = kRuntimeIndexLimit + 1},
       "HttpStatus 500", RuntimeFailureCode::runtime_server_error},
      {"307", {.status = 307, .headers = {{"Location", zentrik_.download_origin() + "/elsewhere"}}},
       "HttpStatus 307", RuntimeFailureCode::runtime_server_error},
      {"cut body", {.bytes = std::string(1000, ' ') + "{}", .cut_after = 100}, "Transport",
       RuntimeFailureCode::runtime_connection_unavailable},
      {"not JSON", {.bytes = "{"}, "InvalidFeed", RuntimeFailureCode::runtime_verification_failed},
      {"nested 128 deep", {.bytes = nested(128)}, "InvalidFeed", RuntimeFailureCode::runtime_verification_failed},
      {"signed by another key",
       {.bytes = support::write_json([&] {
          auto index = zentrik_.release_key().index(manifest, testing::kTestRuntimeTarget);
          index["platforms"][std::string(testing::kTestRuntimeTarget)]["envelope"]["signature"] =
              stranger.sign_manifest(manifest);
          return index;
        }())},
       "BadSignature", RuntimeFailureCode::runtime_verification_failed},
      {"no entry for the target", {.bytes = support::write_json(zentrik_.release_key().index(manifest, "linux-arm64"))},
       "InvalidFeed", RuntimeFailureCode::runtime_verification_failed},
  };
  const auto installed = install("20250110-a");
  zentrik_.serve_download(FakeZentrik::runtime_archive_path(manifest), {.bytes = runtime_archive()});
  for (const auto& c : cases) {
    zentrik_.serve_download(kIndexPath, c.download);
    const auto result = ensure();
    ASSERT_EQ(outcome(result), c.expected) << c.name;
    EXPECT_EQ(runtime_failure_code(result.error()), c.code) << c.name;
  }
  EXPECT_EQ(archive_requests("20250201-new"), 0u);

  // Nesting of 127 levels is still read, and the new runtime installed.
  zentrik_.serve_download(kIndexPath, {.bytes = nested(127)});
  EXPECT_EQ(outcome(ensure()), "ok 20250201-new");
  EXPECT_NE(*read_runtime_pointer(home_.data() / "runtime", kCurrentPointerFile), installed);
}

TEST_F(Provisioning, AServiceThatCannotBeReachedIsATransportFailure) {
  auto unreachable = settings();
  unreachable.download_origin = "https://127.0.0.1:1";
  const auto result = RuntimeProvisioning(unreachable).ensure_client_runtime(*client_, home_.path());
  ASSERT_EQ(outcome(result), "Transport");
  EXPECT_EQ(runtime_failure_code(result.error()), RuntimeFailureCode::runtime_connection_unavailable);
}

// Every way the archive or its installation can fail: the failure without a runtime installed, the
// installed runtime kept in use with one.
TEST_F(Provisioning, ArchiveAndInstallationFailuresLeaveTheInstalledRuntimeInUse) {
  const std::string good = runtime_archive();
  struct Case {
    std::string name;
    std::string served;  // what the service sends for the signed `good` archive
    FakeZentrik::Download download;
    std::string expected;
    std::string manifest_archive = {};  // the archive the manifest describes, when not `good`
    // An archive that arrived but is not the signed one fails verification even with a runtime
    // installed; a fetch that failed, or a release that does not install, is forgiven.
    bool forgiven = true;
  };
  std::string wrong_digest = good;
  wrong_digest.back() = static_cast<char>(wrong_digest.back() ^ 1);
  const std::string failing = runtime_archive(kFailingInterpreter);
  const std::vector<Case> cases{
      {"404", good, {.status = 404}, "HttpStatus 404"},
      {"500", good, {.status = 500}, "HttpStatus 500"},
      {"declared over", good, {.announced = good.size() + 1}, "TooLarge"},
      {"chunked over", good + "x", {.chunked = true}, "TooLarge"},
      {"cut body", good, {.cut_after = good.size() / 2}, "Transport"},
      {"short", good.substr(0, good.size() - 1), {}, "ArchiveMismatch", {}, false},
      {"wrong digest", wrong_digest, {}, "ArchiveMismatch", {}, false},
      {"fails its self-test", failing, {}, "RuntimeCheckFailed", failing},
  };
  for (const bool with_runtime : {false, true}) {
    for (const auto& c : cases) {
      fs::remove_all(home_.data());
      const auto installed = with_runtime ? std::optional(install("20250101-old")) : std::nullopt;
      auto manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250201-new",
                                                    c.manifest_archive.empty() ? good : c.manifest_archive);
      serve(manifest, c.served, c.download);
      const auto result = ensure();
      // The downloaded archive never stays; a staging folder that failed its test may (the next
      // installation removes it).
      auto entries = runtime_entries();
      std::erase(entries, "20250201-new.partial");
      if (with_runtime) {
        EXPECT_EQ(outcome(result), c.forgiven ? "ok 20250101-old" : c.expected) << c.name;
        EXPECT_EQ(entries, (std::vector<std::string>{"20250101-old", "current.json"})) << c.name;
        EXPECT_EQ(read_runtime_pointer(home_.data() / "runtime", kCurrentPointerFile), installed) << c.name;
      } else {
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        EXPECT_EQ(entries, std::vector<std::string>{}) << c.name;
      }
    }
  }
}

TEST_F(Provisioning, AWrongDigestWithARuntimeInstalledIsAVerificationFailure) {
  const auto installed = install("20250101-old");
  const std::string good = runtime_archive();
  std::string wrong = good;
  wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 1);
  serve(testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250201-new", good), wrong);
  const auto result = ensure();
  ASSERT_EQ(outcome(result), "ArchiveMismatch");
  EXPECT_EQ(runtime_failure_code(result.error()), RuntimeFailureCode::runtime_verification_failed);
  EXPECT_EQ(read_runtime_pointer(home_.data() / "runtime", kCurrentPointerFile), installed);
}

// Signed ids that would take the name of a pointer file or a staging folder are refused before anything
// is fetched; the installed runtime stays in place and in use.
TEST_F(Provisioning, IdsTakingThePointerOrStagingNamesAreRefusedAndTheInstalledRuntimeKeepsWorking) {
  const auto installed = install("20250110-a");
  const std::string archive = runtime_archive();
  for (const auto* id : {"current.json", "previous.json", "x.partial"}) {
    serve(testing::runtime_manifest_for(testing::kTestRuntimeTarget, id, archive), archive);
    const auto refused = ensure();
    ASSERT_EQ(outcome(refused), "InvalidManifest") << id;
    EXPECT_EQ(refused.error().detail, "names") << id;
    EXPECT_EQ(runtime_failure_code(refused.error()), RuntimeFailureCode::runtime_verification_failed) << id;
    EXPECT_EQ(archive_requests(id), 0u) << id;
    EXPECT_EQ(runtime_entries(), (std::vector<std::string>{"20250110-a", "current.json"})) << id;
  }
  zentrik_.serve_runtime("20250110-a", archive);
  const auto again = ensure();
  ASSERT_EQ(outcome(again), "ok 20250110-a");
  EXPECT_EQ(*again, installed);
  support::ProcessCommand python{.program = again->executable, .arguments = {"-c", "import sys"}};
  python.environment = support::Environment::inherited();
  const auto ran = support::run_process(python);
  EXPECT_TRUE(ran && ran->succeeded());
}

// What installations cut short left (a download and its partial file, a staging folder) goes with the
// next provisioning, whether it installs or keeps the installed runtime; the pointers' temporary files
// stay for their next write. While another installation holds the folder, nothing is swept.
TEST_F(Provisioning, LeftoversOfInstallationsCutShortGoWithTheNextProvisioning) {
  install("20250110-a");
  const fs::path runtime = home_.data() / "runtime";
  const auto leave_leftovers = [&] {
    std::ofstream(runtime / ".download-0123456789abcdef") << "archive";
    std::ofstream(runtime / ".download-fedcba9876543210.partial") << "half an archive";
    fs::create_directories(runtime / "20250111-b.partial" / "python");
    std::ofstream(runtime / "current.json.partial") << "{";
  };
  leave_leftovers();
  {
    // Another program installing: its things are its own.
    testing::FolderLockHolder other(runtime);
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(outcome(ensure()), "ok 20250110-a");
    EXPECT_TRUE(fs::exists(runtime / ".download-0123456789abcdef"));
    EXPECT_TRUE(fs::exists(runtime / "20250111-b.partial"));
  }
  ASSERT_EQ(outcome(ensure()), "ok 20250110-a");
  EXPECT_EQ(runtime_entries(), (std::vector<std::string>{"20250110-a", "current.json", "current.json.partial"}));

  leave_leftovers();
  install("20250111-b");
  // The pointer's temporary file went with the pointer's write.
  EXPECT_EQ(runtime_entries(), (std::vector<std::string>{"20250110-a", "20250111-b", "current.json", "previous.json"}));
}

// The archive ends by the caller's whole-request bound, its ceiling, however steadily it comes: a
// download failure that leaves the runtime folder's lock free and nothing of the download behind, and
// an installed runtime in use. The index is held to the shared client's bound whatever client the
// caller passes.
TEST_F(Provisioning, TheArchiveEndsByTheClientsBoundAndTheIndexKeepsTheSharedBound) {
  support::HttpClientOptions options;
  options.extra_ca_file = zentrik_.ca_file();
  // Long enough for the index and the archive's first bytes on a loaded machine.
  options.total_timeout = std::chrono::seconds(5);
  auto short_client = support::HttpClient::create(options);
  ASSERT_TRUE(short_client);
  const auto trickling = [&](std::string_view id) {
    const std::string archive = runtime_archive();
    // About 10 s on the way, in 20 pieces: twice the client's bound, never a second without a byte.
    serve(testing::runtime_manifest_for(testing::kTestRuntimeTarget, id, archive), archive,
          {.trickle = FakeZentrik::Download::Trickle{.bytes = archive.size() / 20 + 1,
                                                     .pause = std::chrono::milliseconds(500)}});
  };
  const fs::path runtime = home_.data() / "runtime";

  trickling("20250110-a");
  EXPECT_EQ(outcome(RuntimeProvisioning(settings()).ensure_client_runtime(*short_client, home_.path())), "Transport");
  EXPECT_EQ(archive_requests("20250110-a"), 1u);
  EXPECT_TRUE(RuntimeFolderLock::try_acquire(runtime).has_value()) << "the lock went with the failed download";
  EXPECT_EQ(runtime_entries(), std::vector<std::string>{}) << "no partial download is left";

  install("20250110-a");
  trickling("20250111-b");
  EXPECT_EQ(outcome(RuntimeProvisioning(settings()).ensure_client_runtime(*short_client, home_.path())),
            "ok 20250110-a");
  EXPECT_EQ(archive_requests("20250111-b"), 1u);
  EXPECT_EQ(runtime_entries(), (std::vector<std::string>{"20250110-a", "current.json"}));

  // A stalled index is cut by the shared bound (20 s) even for a client that would wait 600 s.
  options.total_timeout = support::long_request_timeout;
  auto long_client = support::HttpClient::create(options);
  ASSERT_TRUE(long_client);
  zentrik_.serve_download(kIndexPath, {.stall = true});
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = RuntimeProvisioning(settings()).ensure_client_runtime(*long_client, home_.path());
  EXPECT_EQ(outcome(stalled), "Transport");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300)) << "cut long before 600 s";
}

// A client with a deadline bounds the whole preparation: past it, neither a download nor another
// program's installation holding the runtime folder keeps the caller; the installed runtime serves.
TEST_F(Provisioning, ADeadlineBoundsTheWholePreparationAndTheInstalledRuntimeServesPastIt) {
  install("20250110-a");
  const std::string archive = runtime_archive();
  serve(testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250111-b", archive), archive,
        {.trickle = FakeZentrik::Download::Trickle{.bytes = 8, .pause = std::chrono::milliseconds(500)}});
  const auto within = [&](std::chrono::seconds bound) {
    return client_->ending_by(std::chrono::steady_clock::now() + bound);
  };
  // The client's own bound is 20 s and nothing goes quiet for 30 s: only the deadline ends the download
  // (one that leaves a loaded machine time to ask for the index and the archive).
  EXPECT_EQ(outcome(RuntimeProvisioning(settings()).ensure_client_runtime(within(std::chrono::seconds(8)), home_.path())),
            "ok 20250110-a");
  EXPECT_EQ(archive_requests("20250111-b"), 1u);

  serve(testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250111-b", archive), archive);
  {
    testing::FolderLockHolder other(home_.data() / "runtime");
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(outcome(RuntimeProvisioning(settings()).ensure_client_runtime(within(std::chrono::seconds(2)), home_.path())),
              "ok 20250110-a");
    EXPECT_EQ(archive_requests("20250111-b"), 1u) << "nothing is downloaded without the lock";
    fs::remove(home_.data() / "runtime" / "current.json");
    EXPECT_EQ(outcome(RuntimeProvisioning(settings()).ensure_client_runtime(within(std::chrono::seconds(2)), home_.path())),
              "Transport");
  }
  // Without a deadline the installation goes ahead once the lock is free.
  EXPECT_EQ(outcome(ensure()), "ok 20250111-b");
}

TEST_F(Provisioning, AnOlderSignedRuntimeKeepsTheInstalledOneAndAMissingInterpreterIsReinstalled) {
  const std::string archive = runtime_archive();
  auto installed_manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "rt-installed", archive);
  installed_manifest["createdAt"] = "2025-02-01T00:00:00+03:00";
  serve(installed_manifest, archive);
  ASSERT_EQ(outcome(ensure()), "ok rt-installed");

  auto older = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "rt-older", archive);
  older["createdAt"] = "2025-01-01T00:00:00Z";
  serve(older, archive);
  EXPECT_EQ(outcome(ensure()), "ok rt-installed");
  EXPECT_EQ(archive_requests("rt-older"), 0u);

  // The same id, its interpreter gone: the pointer counts as absent.
  serve(installed_manifest, archive);
  fs::remove(home_.data() / "runtime/rt-installed/python/bin/python3");
  EXPECT_EQ(outcome(ensure()), "ok rt-installed");
  EXPECT_EQ(archive_requests("rt-installed"), 2u);
  EXPECT_TRUE(fs::exists(home_.data() / "runtime/rt-installed/python/bin/python3"));
}

TEST(ProvisioningSettings, ProductionUsesTheBuiltInOriginAndKeyAndTheOverridesReplaceThem) {
  const auto production = production_provisioning_settings();
  EXPECT_EQ(production.download_origin, "https://console.zentrik.example");
  ASSERT_EQ(production.release_keys.size(), 1u);
  EXPECT_EQ(production.release_keys[0].key_id, kReleaseKey.key_id);
  EXPECT_EQ(production.release_keys[0].public_key, kReleaseKey.public_key);
  EXPECT_EQ(production.target, "linux-x86_64");

  EXPECT_EQ(provisioning_settings({}).download_origin, production.download_origin);
  const auto replaced = provisioning_settings(
      {.download_origin = "https://127.0.0.1:9", .release_key = connection::ReleaseKey{"k", "p"}, .update_public_key = {},
       .run_request_timeout = {}, .request_timeout = {}, .self_test_limit = {}, .keyring_call_bound = {}, .page_script = {}});
  EXPECT_EQ(replaced.download_origin, "https://127.0.0.1:9");
  EXPECT_EQ(replaced.release_keys, (std::vector<connection::ReleaseKey>{{"k", "p"}}));
  EXPECT_EQ(replaced.target, "linux-x86_64");
}

}  // namespace
}  // namespace halvenor::runtime
