/*
 * Tests unpacking a gzip-compressed tar runtime archive into a staging folder, where the folder's
 * canonical path serves as the root that no entry may leave. Each test builds its archive with
 * TarBuilder, or with the system's GNU tar, then extracts it and compares the resulting files, or
 * the exact rejection text, through the outcome() helper. The tests cover the forms a name can
 * take (GNU long names, pax records, the ustar prefix), refused paths, entry types and links,
 * malformed or trailing gzip data, and the caps on entry count and unpacked size. The path helpers
 * that extraction relies on are also tested directly against links made on disk.
 */
#include "runtime/archive_extraction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tar_builder.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TarBuilder;
using testing::TarHeader;
using testing::TarMagic;
using testing::TemporaryFolder;

// Fresh staging folder per test inside a temporary folder; root_ is its canonical form, so
// comparisons with resolved link targets are unaffected if the temporary folder's own path runs
// through a link.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    staging_ = folder_.path() / "20250110-a.partial";
    fs::create_directory(staging_);
    root_ = fs::canonical(staging_);
  }

  std::expected<void, RuntimeError> extract(const std::string& archive) {
    // Extracts with the default limits; the caps test calls extract_runtime_archive directly to
    // pass smaller ones.
    return extract_runtime_archive(archive, staging_, root_);
  }

  // Every path under the staging folder, relative to it, with "/" after folders.
  std::vector<std::string> listing() const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      paths.push_back(entry.path().lexically_relative(root_).string() + (entry.is_directory() ? "/" : ""));
    }
    // The recursive iterator's order is unspecified, so the paths are sorted before being compared
    // with a fixed list.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Nothing was made beside the staging folder.
  void expect_nothing_outside() const {
    std::vector<std::string> beside;
    // Any entry that escaped through ".." or a link would show up here as a second name beside the
    // staging folder.
    for (const auto& entry : fs::directory_iterator(folder_.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"20250110-a.partial"});
  }

  TemporaryFolder folder_{"halvenor-extract"};
  fs::path staging_;
  fs::path root_;
};

// Builds the text that streaming an ArchiveRejected error produces: the kind's name, a colon and a
// space, then the detail.
std::string rejected(std::string detail) { return "ArchiveRejected: " + detail; }

// "ok", or the failure's debug form: comparable and readable in a failed expectation.
template <class T>
std::string outcome(const std::expected<T, RuntimeError>& result) {
  // Turning the result into a string lets a single EXPECT_EQ show the full error text when it is
  // not the one expected.
  if (result) return "ok";
  std::ostringstream text;
  text << result.error();
  return text.str();
}

TEST_F(Extraction, WritesFilesAndFoldersSplittingBothSeparators) {
  // 3 MiB plus 17 bytes spans many 512-byte blocks and ends partway through its last one, so
  // padding must be skipped.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  // "bin\\python3" shows that a backslash splits a name like "/", the second "python" shows that
  // an existing folder is fine, and "a/./b" yields only a/ and a/b/ because "." is passed over.
  const auto archive = TarBuilder()
                           .directory("python/")
                           .file("python/bin\\python3", "#!interp")
                           .file("client/install.py", "print()")
                           .directory("python")  // a folder already made is no error
                           .directory("a/./b")
                           .file("big.bin", big)
                           .file("empty", "")
                           .tar_gz();
  ASSERT_EQ(outcome(extract(archive)), "ok");
  EXPECT_EQ(listing(), (std::vector<std::string>{"a/", "a/b/", "big.bin", "client/", "client/install.py", "empty",
                                                 "python/", "python/bin/", "python/bin/python3"}));
  EXPECT_EQ(TemporaryFolder::contents(root_ / "python/bin/python3"), "#!interp");
  EXPECT_EQ(TemporaryFolder::contents(root_ / "big.bin"), big);
  expect_nothing_outside();
}

TEST_F(Extraction, AppliesLongNamesPaxHeadersAndThePosixPrefix) {
  // 211 characters, more than the 100-byte name field of a tar header holds, so only the GNU
  // long-name entry can carry it.
  const std::string long_path = std::string(120, 'n') + "/" + std::string(90, 'm');
  // Each extended header applies only to the entry that follows it: the long name replaces
  // "short-name-ignored"; the pax path replaces "ignored-too" while its unknown "comment" key is
  // ignored; a pax size of 5 overrides a header size of 0; the ustar prefix "pre" gives pre/x;
  // under GNU magic the prefix field is not read, so "y" stays at the top.
  const auto archive = TarBuilder()
                           .long_name(long_path)
                           .file("short-name-ignored", "long")
                           .pax({{"comment", "x"}, {"path", "pax/named"}})
                           .file("ignored-too", "pax")
                           .pax({{"size", "5"}})
                           .entry({.name = "sized", .data = "12345", .size = 0})
                           .entry({.name = "x", .data = "prefixed", .prefix = "pre"})
                           .entry({.name = "y", .data = "gnu", .prefix = "not-a-prefix", .magic = TarMagic::gnu})
                           .tar_gz();
  ASSERT_EQ(outcome(extract(archive)), "ok");
  EXPECT_EQ(TemporaryFolder::contents(root_ / long_path), "long");
  EXPECT_EQ(TemporaryFolder::contents(root_ / "pax/named"), "pax");
  EXPECT_EQ(TemporaryFolder::contents(root_ / "sized"), "12345");
  EXPECT_EQ(TemporaryFolder::contents(root_ / "pre/x"), "prefixed");
  EXPECT_EQ(TemporaryFolder::contents(root_ / "y"), "gnu");
}

// Archives written by GNU tar in its GNU and pax formats, with names longer than a header holds.
TEST_F(Extraction, ReadsWhatGnuTarWrites) {
  // 153 characters with no slash: the ustar format cannot split such a name into prefix and name,
  // so its case uses a short name instead.
  const std::string long_name = std::string(150, 'l') + ".py";
  const auto source = folder_.path() / "source";
  for (const auto* format : {"gnu", "pax", "ustar"}) {
    fs::remove_all(source);
    folder_.put("source/python/bin/python3", "interp");
    const std::string client = "client/" + (format == std::string("ustar") ? std::string("short.py") : long_name);
    folder_.put("source/" + client, "long");
    const auto archive = folder_.path() / "runtime.tar.gz";
    // Runs the system's tar, which must be on the PATH; paths are single-quoted so that spaces in
    // the temporary folder survive the shell.
    const std::string command = "tar --format=" + std::string(format) + " -C '" + source.string() + "' -czf '" +
                                archive.string() + "' python client";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The root is emptied for each format so that files from the previous pass are not reported as
    // duplicates.
    fs::remove_all(root_);
    fs::create_directory(root_);
    EXPECT_EQ(outcome(extract(TemporaryFolder::contents(archive))), "ok") << format;
    EXPECT_EQ(TemporaryFolder::contents(root_ / "python/bin/python3"), "interp") << format;
    EXPECT_EQ(TemporaryFolder::contents(root_ / client), "long") << format;
    fs::remove(archive);
  }
}

// Each case names the exact detail expected. The non-UTF-8 case shows the name with its bad byte
// replaced, and symlinks that stay inside the root still fail, with their own message.
TEST_F(Extraction, RefusalsTable) {
  const struct {
    std::string name;
    std::string archive;
    std::string error;
  } cases[] = {
      {"leading dot", TarBuilder().file("./x", "").tar_gz(), rejected("path ./x")},
      {"parent", TarBuilder().file("../x", "").tar_gz(), rejected("path ../x")},
      {"parent inside", TarBuilder().file("a/../../x", "").tar_gz(), rejected("path a/../../x")},
      {"drive", TarBuilder().file("C:x", "").tar_gz(), rejected("path C:x")},
      {"root", TarBuilder().file("/etc/x", "").tar_gz(), rejected("path /etc/x")},
      {"backslash root", TarBuilder().file("\\x", "").tar_gz(), rejected("path \\x")},
      {"empty", TarBuilder().file("", "").tar_gz(), rejected("path ")},
      {"dot folder", TarBuilder().directory(".").tar_gz(), rejected("path .")},
      {"file twice", TarBuilder().file("x", "1").file("x", "2").tar_gz(), rejected("path x")},
      {"folder over file", TarBuilder().file("a", "").file("a/b", "").tar_gz(), rejected("path a")},
      {"folder entry over file", TarBuilder().file("a", "").directory("a/c").tar_gz(), rejected("path a/c")},
      {"file over folder", TarBuilder().directory("a").file("a", "").tar_gz(), rejected("path a")},
      {"hard link", TarBuilder().file("y", "").entry({.name = "h", .type = '1', .link = "y"}).tar_gz(), rejected("entry type h")},
      {"character device", TarBuilder().entry({.name = "c", .type = '3'}).tar_gz(), rejected("entry type c")},
      {"block device", TarBuilder().entry({.name = "b", .type = '4'}).tar_gz(), rejected("entry type b")},
      {"fifo", TarBuilder().entry({.name = "f", .type = '6'}).tar_gz(), rejected("entry type f")},
      {"contiguous", TarBuilder().entry({.name = "c7", .type = '7', .data = "x"}).tar_gz(), rejected("entry type c7")},
      {"sparse", TarBuilder().entry({.name = "s", .type = 'S', .magic = TarMagic::gnu}).tar_gz(), rejected("entry type s")},
      {"global header", TarBuilder().pax({{"path", "g"}}, 'g').file("x", "").tar_gz(), rejected("entry type PaxHeaders/entry")},
      {"unknown type", TarBuilder().entry({.name = "u", .type = 'Z'}).tar_gz(), rejected("entry type u")},
      {"long name without magic", TarBuilder().entry({.name = "l", .type = 'L', .data = "n", .magic = TarMagic::old}).tar_gz(),
       rejected("entry type l")},
      {"long name leads out", TarBuilder().long_name("../evil").file("fine", "").tar_gz(), rejected("path ../evil")},
      {"pax path leads out", TarBuilder().pax({{"path", "/etc/passwd"}}).file("fine", "").tar_gz(),
       rejected("path /etc/passwd")},
      {"symlink inside", TarBuilder().symlink("lib/x", "y").tar_gz(),
       rejected("symlinks are not expected in the Windows runtime")},
      {"symlink to a sibling folder", TarBuilder().symlink("lib/x", "../y").tar_gz(),
       rejected("symlinks are not expected in the Windows runtime")},
      {"symlink climbs", TarBuilder().symlink("lib/x", "../../y").tar_gz(), rejected("link lib/x")},
      {"symlink drive", TarBuilder().symlink("lib/x", "C:/Windows").tar_gz(), rejected("link lib/x")},
      {"symlink absolute", TarBuilder().symlink("lib/x", "/etc").tar_gz(), rejected("link lib/x")},
      {"symlink without target", TarBuilder().symlink("lib/x", "").tar_gz(), rejected("symlink without target")},
      {"long link climbs", TarBuilder().long_name("../../../y", 'K').symlink("lib/x", "y").tar_gz(), rejected("link lib/x")},
      {"pax linkpath climbs", TarBuilder().pax({{"linkpath", "../../z"}}).symlink("l", "y").tar_gz(), rejected("link l")},
      {"not valid UTF-8", TarBuilder().file("a\xff", "").tar_gz(),
       rejected("only Unicode paths are supported on Windows: a\xEF\xBF\xBD")},
  };
  // Each case starts from an empty root, and after each one nothing may have been written beside
  // the staging folder.
  for (const auto& [name, archive, error] : cases) {
    fs::remove_all(root_);
    fs::create_directory(root_);
    EXPECT_EQ(outcome(extract(archive)), error) << name;
    expect_nothing_outside();
  }
}

TEST_F(Extraction, MalformedArchivesAreRejectedWithTheReadersText) {
  // A 2000-byte file makes the compressed data long enough that cutting it in half lands inside
  // the deflate stream; in the gzip trailer, the byte eight from the end is the first byte of the
  // CRC32, and offset 124 is where the ustar size field starts.
  const std::string good = TarBuilder().file("x", std::string(2000, 'x')).file("y", "y").tar_gz();
  const struct {
    std::string name;
    std::string archive;
  } cases[] = {
      {"cut gzip", good.substr(0, good.size() / 2)},
      {"gzip without its trailer", good.substr(0, good.size() - 4)},
      {"gzip with a wrong checksum", std::string(good).replace(good.size() - 8, 1, 1, static_cast<char>(good[good.size() - 8] ^ 1))},
      {"not gzip", TarBuilder().file("x", "").tar()},
      {"empty input", ""},
      {"bad checksum", TarBuilder().entry({.name = "x", .bad_checksum = true}).tar_gz()},
      {"cut tar data", testing::gzip(TarBuilder().file("x", std::string(2000, 'x')).tar().substr(0, 1024))},
      {"cut tar header", testing::gzip(TarBuilder().file("x", "").tar().substr(0, 100))},
      {"bad size field", testing::gzip(std::string(TarBuilder().file("x", "").tar()).replace(124, 3, "9zz"))},
      {"malformed pax", TarBuilder().entry({.name = "p", .type = 'x', .data = "99 path=x\n"}).file("x", "").tar_gz()},
      {"two long names", TarBuilder().long_name("a").long_name("b").file("x", "").tar_gz()},
  };
  // Only the kind, and that some detail is present, are checked, since the detail here carries the
  // reader's own message.
  for (const auto& [name, archive] : cases) {
    const auto result = extract(archive);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, RuntimeErrorKind::ArchiveRejected) << name;
    EXPECT_FALSE(result.error().detail.empty()) << name;
  }
}

// gzip itself reads the members of a stream one after the other: so does the extraction, whether the
// tar is split between them or ends in the first; bytes after a member that begin no other are refused.
TEST_F(Extraction, EveryGzipMemberIsReadAndTrailingBytesAreRefused) {
  const std::string tar = TarBuilder().file("a", std::string(3000, 'a')).directory("d").file("d/b", "b").tar();
  // 1536 is the 512-byte header of "a" plus 1024 bytes of its data, so the first member ends
  // partway through an entry.
  const std::size_t split = 1536;  // inside the data of "a"
  const std::string two_members = testing::gzip(tar.substr(0, split)) + testing::gzip(tar.substr(split));
  EXPECT_EQ(outcome(extract(two_members)), "ok");
  EXPECT_EQ(listing(), (std::vector<std::string>{"a", "d/", "d/b"}));
  EXPECT_EQ(TemporaryFolder::contents(root_ / "a"), std::string(3000, 'a'));

  // Every refused case appends its bytes after a complete, valid single-member stream, so any
  // failure comes from the trailing bytes alone.
  const std::string whole = testing::gzip(tar);
  const struct {
    std::string name;
    std::string archive;
  } refused[] = {
      {"a byte of garbage", whole + "x"},
      {"zero padding", whole + std::string(512, '\0')},
      {"a cut second member", whole + testing::gzip("more").substr(0, 12)},
      {"a second member that is not gzip", whole + TarBuilder().file("c", "c").tar()},
  };
  for (const auto& [name, archive] : refused) {
    fs::remove_all(root_);
    fs::create_directory(root_);
    const auto result = extract(archive);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, RuntimeErrorKind::ArchiveRejected) << name;
  }
}

// A signed archive that is broken all the same stops at the caps, before it fills the disk: 100,000
// entries pass and one more is refused; the whole unpacked stream is held to its cap too.
TEST_F(Extraction, EntriesAndUnpackedBytesAreCapped) {
  // Builds an archive of count identical entries for folder "d", each one 512-byte header, closed
  // by two zero blocks; a repeated folder is no error, so only the entry count can stop it.
  const auto repeated = [](std::size_t count) {
    std::string tar = TarBuilder().directory("d").tar(/*end_blocks=*/false);
    const std::string header = tar;  // one 512-byte block: the same folder again and again
    tar.reserve(header.size() * count + 1024);
    for (std::size_t i = 1; i < count; ++i) tar += header;
    return testing::gzip(tar + std::string(1024, '\0'));
  };
  // 100,000 entries pass and 100,001 are refused, so the cap is exactly 100,000.
  EXPECT_EQ(outcome(extract(repeated(100'000))), "ok");
  EXPECT_EQ(outcome(extract(repeated(100'001))), rejected("too many archive entries"));

  const std::string archive = TarBuilder().file("big", std::string(64 * 1024, 'b')).tar_gz();
  fs::remove_all(root_);
  fs::create_directory(root_);
  // 64 KiB of data plus its header and the end blocks stays under 80 KiB; under a 32 KiB cap it is
  // refused, and the partly written file must not pass that cap.
  EXPECT_EQ(outcome(extract_runtime_archive(archive, staging_, root_, {.unpacked_bytes = 80 * 1024})), "ok");
  fs::remove_all(root_);
  fs::create_directory(root_);
  EXPECT_EQ(outcome(extract_runtime_archive(archive, staging_, root_, {.unpacked_bytes = 32 * 1024})),
            rejected("archive too large when unpacked"));
  EXPECT_LE(fs::file_size(root_ / "big"), 32u * 1024u) << "nothing past the cap is written";
  // The default cap is 4 GiB, that is 4 shifted left by 30.
  EXPECT_EQ(ExtractionLimits{}.unpacked_bytes, std::uint64_t{4} << 30);
}

TEST_F(Extraction, AnEmptyArchiveExtractsNothing) {
  EXPECT_EQ(outcome(extract(TarBuilder().tar_gz())), "ok");
  // A tar made of only its end blocks and one with no blocks at all are both accepted and create
  // nothing.
  EXPECT_EQ(outcome(extract(TarBuilder().tar_gz(/*end_blocks=*/false))), "ok");
  EXPECT_TRUE(listing().empty());
}

// Sets up links made on disk: "out" leads to a folder outside the root, "in" to a folder inside
// it, and "to-file" to a plain file.
TEST_F(Extraction, FoldersOnTheWayAreWalkedWithoutFollowingLinksOutOfTheRoot) {
  const auto outside = folder_.path() / "outside";
  fs::create_directory(outside);
  fs::create_directory(root_ / "inside");
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_directory_symlink(root_ / "inside", root_ / "in");
  folder_.put("20250110-a.partial/file", "");
  fs::create_symlink(root_ / "file", root_ / "to-file");

  // The third argument is the text reported on refusal, as the "shown" case proves; a link leading
  // out of the root, a link to a file and a plain file on the way are all refused.
  EXPECT_EQ(outcome(create_directories_within(root_, "out/x", "out/x")), rejected("path out/x"));
  EXPECT_EQ(outcome(create_directories_within(root_, "to-file/x", "shown")), rejected("path shown"));
  EXPECT_EQ(outcome(create_directories_within(root_, "file/x", "file/x")), rejected("path file/x"));
  // A link that stays inside the root is followed, and the backslash splits the name, so the
  // folder is made as inside/deeper and its resolved path is returned.
  EXPECT_EQ(create_directories_within(root_, "in\\deeper", "in\\deeper").value_or(fs::path()), root_ / "inside" / "deeper");
  EXPECT_TRUE(fs::is_directory(root_ / "inside" / "deeper"));
  EXPECT_TRUE(fs::is_empty(outside));

  // A file entry whose destination is already a link is refused, not written through it.
  fs::create_symlink(outside / "victim", root_ / "dest");
  // The link's target does not exist yet; the entry is refused instead of creating the victim file
  // through the link.
  EXPECT_EQ(outcome(extract(TarBuilder().file("dest", "x").tar_gz())), rejected("path dest"));
  EXPECT_FALSE(fs::exists(outside / "victim"));
}

// check_links_within sweeps every link under the root: a relative target that stays inside passes,
// while one that climbs out or is absolute is refused and named by its path relative to the root.
TEST_F(Extraction, LinksOnDiskThatLeadOutAreRefusedBySweep) {
  fs::create_directories(root_ / "sub" / "deeper");
  fs::create_symlink("../deeper", root_ / "sub" / "deeper" / "stays");
  EXPECT_EQ(outcome(check_links_within(root_, root_)), "ok");

  fs::create_symlink("../../../..", root_ / "sub" / "up");
  EXPECT_EQ(outcome(check_links_within(root_, root_)), rejected("link sub/up"));
  fs::remove(root_ / "sub" / "up");
  fs::create_symlink("/etc", root_ / "sub" / "absolute");
  EXPECT_EQ(outcome(check_links_within(root_, root_)), rejected("link sub/absolute"));
}

// resolve_link_target follows the links that exist, so jump/../c goes through a/b and ends at a/c;
// backslashes split components, and a leading root and "." are passed over, so "/./x" stays under
// the base.
TEST(LinkResolution, FollowsWhatExistsAndIsComparedByComponents) {
  TemporaryFolder folder("halvenor-resolve");
  const auto base = fs::canonical(folder.path());
  fs::create_directories(base / "a" / "b");
  fs::create_directory_symlink(base / "a" / "b", base / "jump");
  EXPECT_EQ(resolve_link_target(base, "jump/../c"), base / "a" / "c");
  EXPECT_EQ(resolve_link_target(base / "a", "..\\..\\x"), base.parent_path() / "x");
  EXPECT_EQ(resolve_link_target(base, "/./x"), base / "x");  // roots and "." are passed over

  // is_within compares whole components: /r/root-other shares a string prefix with /r/root but is
  // not inside it, the root counts as within itself, and a parent does not.
  EXPECT_TRUE(is_within("/r/root/a", "/r/root"));
  EXPECT_TRUE(is_within("/r/root", "/r/root"));
  EXPECT_FALSE(is_within("/r/root-other/a", "/r/root"));
  EXPECT_FALSE(is_within("/r", "/r/root"));
}

}  // namespace
}  // namespace halvenor::runtime
