/*
 * Checks that remove_tree deletes a runtime folder without following symbolic links. A link inside
 * the tree, or a link that stands in for the folder itself, is removed as a link, and the folder
 * it points to keeps its contents. is_real_folder is true only for a directory that is not a link,
 * and removing an absent path succeeds.
 */
#include "runtime/runtime_folders.hpp"

#include <gtest/gtest.h>

#include "testing/temporary_folder.hpp"

namespace halvenor::runtime {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesLinksNeverWhatTheyLeadTo) {
  testing::TemporaryFolder folder("halvenor-remove");
  const auto outside = folder.put("outside/keep.txt", "keep").parent_path();
  folder.put("runtime/r1/python/python3", "x");
  fs::create_directory_symlink(outside, folder.path() / "runtime/r1/python/linked");
  fs::create_directory_symlink(outside, folder.path() / "runtime/r2");

  EXPECT_TRUE(is_real_folder(folder.path() / "runtime/r1"));
  EXPECT_FALSE(is_real_folder(folder.path() / "runtime/r2"));
  EXPECT_FALSE(is_real_folder(folder.path() / "runtime/r1/python/python3"));

  ASSERT_TRUE(remove_tree(folder.path() / "runtime/r2"));
  ASSERT_TRUE(remove_tree(folder.path() / "runtime/r1"));
  // symlink_status is needed here because exists() would follow the link to the surviving target
  // and report true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "runtime/r2")));
  EXPECT_FALSE(fs::exists(folder.path() / "runtime/r1"));
  EXPECT_EQ(testing::TemporaryFolder::contents(outside / "keep.txt"), "keep");

  EXPECT_TRUE(remove_tree(folder.path() / "runtime/absent"));
}

}  // namespace
}  // namespace halvenor::runtime
