/*
 * Checks which paths Root::contains accepts, using a real directory tree that each test builds
 * under /tmp and removes afterwards. An accepted path comes back in resolved form and a refused
 * one as nullopt. The tree has links leading out of the root, into it and within it, so the tests
 * cover link resolution as well as the spelling of paths.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture-server/src/paths/root.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qma-root-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    base_ = fs::path(::mkdtemp(pattern));
    // Expected values are compared as strings, so a /tmp that is itself a link must be resolved
    // first.
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    // Its name begins with the root's name, so a bare string prefix test would take it for inside.
    fs::create_directories(base_ / "root-sibling");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "file.wav") << "x";
    fs::create_symlink(root_, base_ / "link-to-root");
    fs::create_symlink(base_ / "outside", root_ / "escape");
    fs::create_symlink(root_ / "file.wav", root_ / "inner-link.wav");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string in_root(const std::string& rest) const { return (root_ / rest).string(); }

  fs::path base_;
  fs::path root_;
};

TEST_F(RootTest, AcceptsEntriesWhoseParentIsInside) {
  Root root(root_.string());
  EXPECT_EQ(root.contains(in_root("new.wav")), in_root("new.wav"));
  EXPECT_EQ(root.contains(in_root("sub/new.wav")), in_root("sub/new.wav"));
  EXPECT_EQ(root.contains(in_root("file.wav")), in_root("file.wav"));
  EXPECT_EQ(root.contains(in_root("sub")), in_root("sub"));
  EXPECT_EQ(root.contains(in_root("sub/")), in_root("sub"));
  EXPECT_EQ(root.contains(in_root("sub/../new.wav")), in_root("new.wav"));
}

TEST_F(RootTest, RefusesPathsThatNameNoEntryInside) {
  Root root(root_.string());
  // The last entry holds a NUL byte. A C call would read only the part before it, new.wav, which
  // is accepted on its own.
  const std::string refused[] = {
      "",
      "/",
      "relative/new.wav",
      in_root("sub/.."),
      in_root("sub/."),
      in_root("sub/../"),
      in_root("missing/new.wav"),       // parent must exist
      in_root("escape/new.wav"),        // parent is a link to outside
      in_root("inner-link.wav"),        // existing link, even to inside
      (base_ / "root-sibling/new.wav").string(),
      root_.string(),                   // the root itself: its parent is outside
      in_root("new.wav") + std::string(1, '\0') + "/../../outside/x",
  };
  for (const std::string& path : refused) EXPECT_EQ(root.contains(path), std::nullopt) << path;
}

TEST_F(RootTest, RootReachedThroughALinkUsesTheRealDirectory) {
  Root root((base_ / "link-to-root").string());
  EXPECT_EQ(root.path(), root_.string());
  EXPECT_EQ(root.contains((base_ / "link-to-root/new.wav").string()), in_root("new.wav"));
  EXPECT_EQ(root.contains(in_root("new.wav")), in_root("new.wav"));
}

TEST_F(RootTest, UnresolvableRootFallsBackToItsNormalForm) {
  // "gone" does not exist, so only the text is tidied: gone/./x/../ becomes gone, without a
  // trailing slash.
  Root root((base_ / "gone/./x/../").string());
  EXPECT_EQ(root.path(), (base_ / "gone").string());
  EXPECT_EQ(root.contains(in_root("new.wav")), std::nullopt);
}

}  // namespace
}  // namespace qmaudio
