// Release trust: only the pinned key under the pinned id is written, once, and later only compared.
// Restore: a broken sync client is replaced by the previous copy's "*.py" files, or deleted.

#include "sync/release_trust.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/time.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using support::Json;
using testing::TemporaryHome;

// The pin that every write compares against. A document passes only when it holds this exact key
// string under this exact id.
constexpr runtime::PinnedReleaseKey kPin{.key_id = "test-release-key-01",
                                         .public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
// A key of the same form as the pinned one but a different value. It shows that the pinned id with
// any other key is still rejected.
constexpr std::string_view kOtherKey = "HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=";

// Dereferences the parse result unchecked, so every literal passed here must be valid JSON.
Json parse(std::string_view text) { return *support::parse_json(text); }

// Builds the smallest shape the writer looks at, {"keys":{id:{"publicKey":key}}}, with no version
// member.
Json trust_with(std::string_view key_id, std::string_view public_key) {
  return {{"keys", {{std::string(key_id), {{"publicKey", std::string(public_key)}}}}}};
}

// Each test gets a fresh temporary home, so files written by one test are never seen by another.
class ReleaseTrustTest : public ::testing::Test {
 protected:
  // Every write uses kPin, so the trust document is the only thing a test varies.
  std::expected<std::filesystem::path, ReleaseTrustError> write(const Json& trust) {
    return write_release_trust(home_.path(), trust, kPin);
  }
  TemporaryHome home_;
};

TEST_F(ReleaseTrustTest, OnlyThePinnedKeyUnderThePinnedIdIsTrusted) {
  // Each entry fails a different check: the wrong id with the right key, the right id with another
  // key, a null document, keys as an array, no keys member, a key given as a bare string instead
  // of an object, and a non-string publicKey.
  const std::vector<Json> unknown = {
      trust_with("another-key-id-0001", kPin.public_key),
      trust_with(kPin.key_id, kOtherKey),
      Json(nullptr),
      parse(R"({"keys":[]})"),
      parse(R"({"other":{}})"),
      parse(R"({"keys":{"test-release-key-01":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})"),
      parse(R"({"keys":{"test-release-key-01":{"publicKey":1}}})"),
  };
  for (const auto& trust : unknown) {
    EXPECT_EQ(write(trust).error(), ReleaseTrustError::unknown) << trust.dump();
    // A rejected document must not even create the client folder.
    EXPECT_FALSE(home_.exists("client")) << trust.dump();
  }
}

TEST_F(ReleaseTrustTest, APaddedKeyIsAcceptedAndWrittenUntrimmedWithEveryMemberSorted) {
  // Puts a space and a newline before the pinned key and an em space (U+2003) after it. The
  // expected bytes below show the comparison ignores this padding while the file keeps it.
  const std::string padded = " \n" + std::string(kPin.public_key) + "\u2003";
  // An unrelated key id is present beforehand. The expected output shows it is dropped and only
  // the pinned entry is written.
  Json trust = parse(R"({"keys":{"zz-other":{"publicKey":"x"}}})");
  trust["keys"][std::string(kPin.key_id)] =
      Json{{"publicKey", padded}, {"notes", {{"z", 1.5}, {"a", {2, "b"}}}}, {"algorithm", "ed25519"}};
  const auto path = write(trust);
  ASSERT_TRUE(path) << static_cast<int>(path.error());
  EXPECT_EQ(*path, home_.client() / "release-trust.json");
  // The file is compact JSON with members sorted and a "version":1 member added after "keys".
  EXPECT_EQ(home_.read("client/release-trust.json"),
            R"({"keys":{"test-release-key-01":{"algorithm":"ed25519","notes":{"a":[2,"b"],"z":1.5},)"
            R"("publicKey":" \n)" + std::string(kPin.public_key) + "\u2003\"}},\"version\":1}");
  // No ".partial" sibling may remain after a successful write.
  EXPECT_FALSE(home_.exists("client/release-trust.json.partial"));
}

TEST_F(ReleaseTrustTest, AnExistingFileIsComparedAsJsonAndNeverRewritten) {
  const auto trust = trust_with(kPin.key_id, kPin.public_key);
  // Same content as the accepted document, but with other whitespace and member order.
  const std::string pretty = "{\n  \"version\": 1,\n  \"keys\": {\"test-release-key-01\": {\"publicKey\": \"" +
                             std::string(kPin.public_key) + "\"}}\n}\n";
  home_.write("client/release-trust.json", pretty);
  // Succeeds because the JSON content matches; the next check shows the bytes on disk are
  // untouched.
  ASSERT_TRUE(write(trust));
  EXPECT_EQ(home_.read("client/release-trust.json"), pretty);

  // Each text differs in one way and is reported as changed: another version, version as 1.0
  // instead of the integer 1, an extra member, a duplicated member, or text that is not JSON.
  const std::vector<std::string> changed = {
      R"({"keys":{"test-release-key-01":{"publicKey":")" + std::string(kPin.public_key) + R"("}},"version":2})",
      R"({"keys":{"test-release-key-01":{"publicKey":")" + std::string(kPin.public_key) + R"("}},"version":1.0})",
      R"({"keys":{"test-release-key-01":{"publicKey":")" + std::string(kPin.public_key) +
          R"("}},"version":1,"extra":null})",
      R"({"keys":{"test-release-key-01":{"publicKey":")" + std::string(kPin.public_key) +
          R"("}},"version":1,"version":1})",
      "not json",
  };
  for (const auto& text : changed) {
    home_.write("client/release-trust.json", text);
    EXPECT_EQ(write(trust).error(), ReleaseTrustError::changed) << text;
    // A changed file is left exactly as found.
    EXPECT_EQ(home_.read("client/release-trust.json"), text);
  }
}

TEST_F(ReleaseTrustTest, AFolderAtThePathIsAWriteFailure) {
  // A directory occupying the target path yields write_failed, not changed or unknown.
  std::filesystem::create_directories(home_.client() / "release-trust.json");
  EXPECT_EQ(write(trust_with(kPin.key_id, kPin.public_key)).error(), ReleaseTrustError::write_failed);
}

// --- Restore -----------------------------------------------------------------------------------------

constexpr std::string_view kHealthy = "import sys\nsys.exit(0)\n";
// Exits with status 3, so its self check fails, while kHealthy exits with 0.
constexpr std::string_view kBroken = "import sys\nsys.exit(3)\n";

// Runs the restore with a real interpreter path and reads back the event log it appends to.
class RestoreTest : public ::testing::Test {
 protected:
  void restore() {
    runtime::RuntimePointer pointer;
    // The two scripts differ only in their exit status, so this interpreter must exist for the
    // tests to tell them apart.
    pointer.executable = "/usr/bin/python3";
    restore_client_if_broken(pointer, home_.path());
  }
  // Returns the event names in log order. Each line must begin with the "event" member and carry
  // an "at" that parses as RFC 3339.
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    std::istringstream lines(home_.read("client/launcher-events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto event = parse(line);
      // rfind with position 0 only matches at the start, so this checks the line's prefix.
      EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
      EXPECT_TRUE(support::parse_rfc3339(event.at("at").get<std::string>())) << line;
      names.push_back(event.at("event").get<std::string>());
    }
    return names;
  }
  TemporaryHome home_;
};

TEST_F(RestoreTest, AHealthyClientIsLeftAlone) {
  home_.write("client/sync_client.py", kHealthy);
  restore();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(home_.read("client/sync_client.py"), kHealthy);
}

TEST_F(RestoreTest, ABrokenClientWithoutAGoodPreviousCopyIsDeleted) {
  home_.write("client/sync_client.py", kBroken);
  restore();
  EXPECT_EQ(events(), (std::vector<std::string>{"self_check_failed", "restore_unavailable"}));
  EXPECT_FALSE(home_.exists("client/sync_client.py"));

  // The log is removed so the second half sees only its own events.
  std::filesystem::remove(home_.client() / "launcher-events.jsonl");
  home_.write("client/sync_client.py", kBroken);
  // A previous copy that is itself broken gives the same result as having none: the events report
  // restore_unavailable and the script is deleted.
  home_.write("client/previous/sync_client.py", kBroken);
  restore();
  EXPECT_EQ(events(), (std::vector<std::string>{"self_check_failed", "restore_unavailable"}));
  EXPECT_FALSE(home_.exists("client/sync_client.py"));
}

TEST_F(RestoreTest, AGoodPreviousCopyPutsBackOnlyItsPyFiles) {
  home_.write("client/sync_client.py", kBroken);
  home_.write("client/helper.py", "new helper");
  home_.write("client/config.json", "kept");
  home_.write("client/previous/sync_client.py", kHealthy);
  home_.write("client/previous/helper.py", "old helper");
  // Upper-case ".PY" does not match, so the suffix test is case-sensitive.
  home_.write("client/previous/UPPER.PY", "upper");
  home_.write("client/previous/notes.txt", "notes");
  // Files in subfolders of previous are neither copied nor flattened into client.
  home_.write("client/previous/sub/deep.py", "deep");
  restore();
  EXPECT_EQ(events(), (std::vector<std::string>{"self_check_failed", "runtime_restored"}));
  EXPECT_EQ(home_.read("client/sync_client.py"), kHealthy);
  EXPECT_EQ(home_.read("client/helper.py"), "old helper");
  // A file that previous lacks stays in client untouched.
  EXPECT_EQ(home_.read("client/config.json"), "kept");
  EXPECT_FALSE(home_.exists("client/UPPER.PY"));
  EXPECT_FALSE(home_.exists("client/notes.txt"));
  EXPECT_FALSE(home_.exists("client/deep.py"));
  // No ".restore-" working copy remains after the restore.
  EXPECT_FALSE(home_.exists("client/.restore-sync_client.py"));
}

// With no client/sync_client.py, nothing is checked or copied, even though a healthy previous copy
// exists.
TEST_F(RestoreTest, NoScriptMeansNothingToRestore) {
  home_.write("client/previous/sync_client.py", kHealthy);
  restore();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(home_.exists("client/sync_client.py"));
}

}  // namespace
}  // namespace halvenor::sync
