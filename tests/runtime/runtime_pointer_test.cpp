/*
 * Tests reading, formatting and writing of runtime pointer files: JSON records naming a runtime's
 * id, root, executable, installer, capabilities and optional creation time. The
 * RuntimePointerFiles fixture makes a real executable and installer, because a record reads as
 * valid only while both exist as regular files. document wraps text around those paths in object
 * form, and read writes the text to current.json before reading it back. The free tests check the
 * exact output layout of runtime_pointer_text, and the fixture tests check that
 * write_runtime_pointer replaces a file through its .partial sibling and reports failures as
 * LocalFilesystem.
 */
#include "runtime/runtime_pointer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temporary_folder.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

class RuntimePointerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    executable_ = folder_.put("r1/python/python.exe", "");
    installer_ = folder_.put("r1/install.py", "");
  }

  // A pointer document whose paths name the files made in SetUp; `rest` follows the paths.
  std::string document(const std::string& rest) const {
    return "{\"runtimeId\":\"r1\",\"root\":\"" + (folder_.path() / "r1").string() + "\",\"executable\":\"" +
           executable_.string() + "\",\"installer\":\"" + installer_.string() + "\"" + rest + "}";
  }

  // Overwrites current.json on each call, so each case in a loop reads only its own text.
  std::optional<RuntimePointer> read(const std::string& text) const {
    folder_.put("current.json", text);
    return read_runtime_pointer(folder_.path(), "current.json");
  }

  TemporaryFolder folder_{"halvenor-pointer"};
  fs::path executable_;
  fs::path installer_;
};

TEST_F(RuntimePointerFiles, ReadsTheRecordAndIgnoresUnknownKeys) {
  // The unknown key "x" is skipped instead of failing the read.
  const auto pointer = read(document(",\"capabilities\":[\"a\",\"b\"],\"createdAt\":\"2025-01-01T00:00:00Z\",\"x\":1"));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->runtime_id, "r1");
  EXPECT_EQ(pointer->root, folder_.path() / "r1");
  EXPECT_EQ(pointer->executable, executable_);
  EXPECT_EQ(pointer->installer, installer_);
  EXPECT_EQ(pointer->capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pointer->created_at, "2025-01-01T00:00:00Z");
}

TEST_F(RuntimePointerFiles, CreatedAtAbsentOrNullReadsAsNone) {
  // A createdAt that is missing and one that is null both read as no time.
  for (const std::string rest : {",\"capabilities\":[]", ",\"capabilities\":[],\"createdAt\":null"}) {
    const auto pointer = read(document(rest));
    ASSERT_TRUE(pointer) << rest;
    EXPECT_EQ(pointer->created_at, std::nullopt);
  }
}

TEST_F(RuntimePointerFiles, MalformedRecordsReadAsNone) {
  const std::string root = (folder_.path() / "r1").string();
  // Each text must read as none, never as a partial record: a repeated key, missing or mistyped
  // fields, non-JSON, empty text and an array too short for the array form.
  const std::string cases[] = {
      document(",\"capabilities\":[],\"runtimeId\":\"r2\""),  // a key given twice
      document(""),                                             // capabilities missing
      document(",\"capabilities\":[1]"),
      document(",\"capabilities\":[],\"createdAt\":5"),
      "{\"runtimeId\":\"r1\",\"executable\":\"" + executable_.string() + "\",\"installer\":\"" +
          installer_.string() + "\",\"capabilities\":[]}",  // root missing
      "not json",
      "",
      "[\"r1\"]",
  };
  for (const auto& text : cases) EXPECT_EQ(read(text), std::nullopt) << text;
}

TEST_F(RuntimePointerFiles, AcceptsTheArrayFormOfFiveOrSixValues) {
  // The array form is positional: id, root, executable, installer, capabilities, then an optional
  // creation time.
  const std::string head = "[\"r1\",\"" + (folder_.path() / "r1").string() + "\",\"" + executable_.string() +
                           "\",\"" + installer_.string() + "\",[\"c\"]";
  EXPECT_TRUE(read(head + "]"));
  const auto six = read(head + ",\"2025-01-01T00:00:00Z\"]");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->created_at, "2025-01-01T00:00:00Z");
  // A seventh value is refused, and so is a null written in the sixth place.
  EXPECT_EQ(read(head + ",null,1]"), std::nullopt);
}

TEST_F(RuntimePointerFiles, CountsOnlyWhenBothEntryPointsAreRegularFiles) {
  const std::string text = document(",\"capabilities\":[]");
  EXPECT_TRUE(read(text));

  fs::remove(installer_);
  EXPECT_EQ(read(text), std::nullopt) << "installer deleted";

  fs::create_directory(installer_);
  EXPECT_EQ(read(text), std::nullopt) << "installer is a folder";
  fs::remove(installer_);

  const auto real = folder_.put("elsewhere/install.py", "");
  // The link takes the removed installer's path, so the record names the link and not the real
  // file.
  fs::create_symlink(real, installer_);
  EXPECT_TRUE(read(text)) << "a link to a regular file is followed";

  fs::remove(real);
  EXPECT_EQ(read(text), std::nullopt) << "dangling link";
}

TEST_F(RuntimePointerFiles, MissingFileReadsAsNone) {
  EXPECT_EQ(read_runtime_pointer(folder_.path(), "previous.json"), std::nullopt);
}

// The paths are never created, which is enough here because formatting does not look at the disk.
RuntimePointer sample(std::optional<std::string> created_at, std::vector<std::string> capabilities) {
  return RuntimePointer{.runtime_id = "20250110-a",
                        .root = "/data/.zentrik/runtime/20250110-a",
                        .executable = "/data/.zentrik/runtime/20250110-a/python/python",
                        .installer = "/data/.zentrik/runtime/20250110-a/install.py",
                        .capabilities = std::move(capabilities),
                        .created_at = std::move(created_at)};
}

TEST(RuntimePointerText, HasTheExactLayout) {
  // Two-space indentation, each capability on its own line, and no trailing newline after the
  // closing brace.
  EXPECT_EQ(*runtime_pointer_text(sample("2025-01-10T00:00:00Z", {"sync", "check"})),
            "{\n"
            "  \"runtimeId\": \"20250110-a\",\n"
            "  \"root\": \"/data/.zentrik/runtime/20250110-a\",\n"
            "  \"executable\": \"/data/.zentrik/runtime/20250110-a/python/python\",\n"
            "  \"installer\": \"/data/.zentrik/runtime/20250110-a/install.py\",\n"
            "  \"capabilities\": [\n"
            "    \"sync\",\n"
            "    \"check\"\n"
            "  ],\n"
            "  \"createdAt\": \"2025-01-10T00:00:00Z\"\n"
            "}");
  // With no creation time the key is left out entirely rather than written as null, and empty
  // capabilities print as [].
  EXPECT_EQ(*runtime_pointer_text(sample(std::nullopt, {})),
            "{\n"
            "  \"runtimeId\": \"20250110-a\",\n"
            "  \"root\": \"/data/.zentrik/runtime/20250110-a\",\n"
            "  \"executable\": \"/data/.zentrik/runtime/20250110-a/python/python\",\n"
            "  \"installer\": \"/data/.zentrik/runtime/20250110-a/install.py\",\n"
            "  \"capabilities\": []\n"
            "}");
}

TEST(RuntimePointerText, RefusesAPathThatIsNotUtf8) {
  auto pointer = sample(std::nullopt, {});
  // Byte 0xff cannot start a UTF-8 sequence, so the text cannot be produced.
  pointer.installer = std::string("/data/\xff.py");
  EXPECT_EQ(runtime_pointer_text(pointer), std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

TEST_F(RuntimePointerFiles, WriteReplacesThroughThePartialSiblingAndReadsBack) {
  RuntimePointer pointer{.runtime_id = "r1",
                         .root = folder_.path() / "r1",
                         .executable = executable_,
                         .installer = installer_,
                         .capabilities = {"x"},
                         .created_at = std::nullopt};
  const fs::path file = folder_.path() / "current.json";
  // Old content shows that the write replaces the file instead of failing because it exists.
  folder_.put("current.json", "old");
  ASSERT_TRUE(write_runtime_pointer(file, pointer));
  EXPECT_EQ(TemporaryFolder::contents(file), *runtime_pointer_text(pointer));
  // The .partial sibling is gone once the write completes.
  EXPECT_FALSE(fs::exists(folder_.path() / "current.json.partial"));
  EXPECT_EQ(read_runtime_pointer(folder_.path(), "current.json"), pointer);
}

TEST_F(RuntimePointerFiles, WriteFailuresAreLocalFilesystemAndLeaveTheTarget) {
  const auto pointer = sample(std::nullopt, {});
  // The parent folder does not exist, so the write fails with the filesystem's not-found detail.
  const auto missing = write_runtime_pointer(folder_.path() / "absent" / "current.json", pointer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (RuntimeError{.kind = RuntimeErrorKind::LocalFilesystem, .detail = "entity not found"}));

  auto bad = pointer;
  bad.root = std::string("/\xfe");
  const fs::path file = folder_.put("previous.json", "old");
  const auto refused = write_runtime_pointer(file, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RuntimeErrorKind::LocalFilesystem);
  // The UTF-8 refusal is reported as a LocalFilesystem error with the formatter's message.
  EXPECT_EQ(refused.error().detail, "path contains invalid UTF-8 characters");
  // The target keeps its old content, so the text is built before the file is touched.
  EXPECT_EQ(TemporaryFolder::contents(file), "old");
}

}  // namespace
}  // namespace halvenor::runtime
