/*
 * Tests helpers that judge and split relative paths by Windows component rules, whatever the host.
 * is_plain_relative_path accepts only paths made of names, and path_components splits a path into
 * prefix, root and name parts. join_plain_relative appends a plain path to a base one name at a
 * time, or returns none when the path is not plain.
 */
#include "runtime/runtime_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenor::runtime {
namespace {

struct PlainCase {
  std::string path;
  bool plain;
};

TEST(PlainRelativePath, FollowsTheWindowsComponentRules) {
  // Inner "." and empty components are allowed ("bin/./", "bin//"), but a leading "." is not. Any
  // "..", root, drive, UNC or device prefix is refused. "a..b" and "..." are ordinary names, and
  // "1:x" passes because only a letter before the colon forms a drive.
  const PlainCase cases[] = {PlainCase{"python.exe", true}, PlainCase{"bin/python.exe", true},
                      PlainCase{"bin/./python.exe", true}, PlainCase{"bin//python.exe", true},
                      PlainCase{"python\\python.exe", true}, PlainCase{"bin/", true}, PlainCase{"a..b", true},
                      PlainCase{"...", true}, PlainCase{"", false}, PlainCase{".", false},
                      PlainCase{"C:python.exe", false}, PlainCase{"c:\\python.exe", false},
                      PlainCase{"./python.exe", false}, PlainCase{".\\python.exe", false},
                      PlainCase{"bin/../python.exe", false}, PlainCase{"..\\python.exe", false},
                      PlainCase{"/python.exe", false}, PlainCase{"\\python.exe", false},
                      PlainCase{"\\\\server\\share\\python.exe", false}, PlainCase{"//server/share/x", false},
                      PlainCase{"\\\\?\\C:\\python.exe", false}, PlainCase{"\\\\.\\pipe\\x", false},
                      PlainCase{"bin/..", false}, PlainCase{"1:x", true}};
  for (const auto& [path, plain] : cases) EXPECT_EQ(is_plain_relative_path(path), plain) << path;
}

TEST(PathComponents, SplitsPrefixRootAndNames) {
  using K = PathComponentKind;
  const std::vector<PathComponent> drive{{K::prefix, "C:"}, {K::root, "\\"}, {K::normal, "a"}, {K::parent, ".."}};
  // The inner "." is dropped, ".." stays as a parent component, and the trailing separator adds
  // nothing.
  EXPECT_EQ(path_components("C:\\a\\./..\\"), drive);
  const std::vector<PathComponent> relative_drive{{K::prefix, "C:"}, {K::normal, "x"}};
  // A drive without a root separator is a prefix followed directly by names.
  EXPECT_EQ(path_components("C:x"), relative_drive);
  const std::vector<PathComponent> unc{{K::prefix, "\\\\server\\share"}, {K::root, "\\"}, {K::normal, "x"}};
  EXPECT_EQ(path_components("\\\\server\\share\\x"), unc);
  const std::vector<PathComponent> leading_dot{{K::current, "."}, {K::normal, "x"}};
  // Unlike an inner ".", a leading one is kept as a current component.
  EXPECT_EQ(path_components("./x"), leading_dot);
  EXPECT_TRUE(path_components("").empty());
}

TEST(JoinPlainRelative, JoinsOneComponentAtATime) {
  // Backslashes split like slashes, so the result is joined host-style.
  EXPECT_EQ(join_plain_relative("/r/id", "python\\python.exe"), std::filesystem::path("/r/id/python/python.exe"));
  // The "." and empty components vanish from the joined path.
  EXPECT_EQ(join_plain_relative("/r/id", "bin/./x//y"), std::filesystem::path("/r/id/bin/x/y"));
  EXPECT_EQ(join_plain_relative("/r/id", "../x"), std::nullopt);
}

}  // namespace
}  // namespace halvenor::runtime
