// The operation and folder checks that come before the browser is touched, on real directories.
#include "browser-helper/src/workflow/package_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/browser-helper/extension_folder.h"

namespace workflow {
namespace {

namespace fs = std::filesystem;
using browser_helper_test::ExtensionFolder;

TEST(PlainAbsolute, RefusesRelativePathsAndParentComponents) {
  EXPECT_TRUE(plain_absolute("/Users/me/extensions"));
  EXPECT_TRUE(plain_absolute("/Users//me/./extensions/"));
  EXPECT_TRUE(plain_absolute("/"));
  EXPECT_TRUE(plain_absolute("/a/..b/c.."));  // only a whole ".." component counts
  EXPECT_FALSE(plain_absolute("/Users/me/../other/extensions"));
  EXPECT_FALSE(plain_absolute("/.."));
  EXPECT_FALSE(plain_absolute("Users/me/extensions"));
  EXPECT_FALSE(plain_absolute(""));
}

class PackageCheck : public ::testing::Test {
 protected:
  protocol::Operation operation() const {
    return protocol::Operation{.operation_id = "op-9",
                               .kind = protocol::Kind::Install,
                               .folder = folder.folder().string(),
                               .expected_id = "abcdefghijklmnopabcdefghijklmnop",
                               .name = "Quillmarsh",
                               .version = "1.2.3",
                               .extensions_root = folder.root().string()};
  }
  ExtensionFolder folder;
};

TEST_F(PackageCheck, AWellFormedFolderPasses) {
  EXPECT_TRUE(operation_acceptable(operation()));
  auto with_separators = operation();
  with_separators.folder = folder.root().string() + "//./quillmarsh-ext/";
  with_separators.extensions_root += "/";
  EXPECT_TRUE(operation_acceptable(with_separators));
  auto longest_id = operation();
  longest_id.operation_id = std::string(128, 'x');
  EXPECT_TRUE(operation_acceptable(longest_id));
}

struct RefusedCase {
  const char* name;
  std::function<void(protocol::Operation&, const ExtensionFolder&)> change;
};

TEST_F(PackageCheck, EveryDeviationIsPackageInvalid) {
  const fs::path ext = folder.folder();
  const RefusedCase cases[] = {
      {"empty_operation_id", [](auto& op, auto&) { op.operation_id.clear(); }},
      {"operation_id_129_bytes", [](auto& op, auto&) { op.operation_id = std::string(129, 'x'); }},
      {"id_with_upper_case", [](auto& op, auto&) { op.expected_id[3] = 'D'; }},
      {"id_with_q", [](auto& op, auto&) { op.expected_id[0] = 'q'; }},
      {"id_of_31", [](auto& op, auto&) { op.expected_id.pop_back(); }},
      {"id_of_33", [](auto& op, auto&) { op.expected_id += 'a'; }},
      {"relative_folder", [](auto& op, auto&) { op.folder = "extensions/quillmarsh-ext"; }},
      {"parent_component", [](auto& op, auto& f) { op.folder = (f.root() / "x" / ".." / "quillmarsh-ext").string(); }},
      {"folder_not_below_root", [](auto& op, auto& f) { op.folder = (f.base() / "quillmarsh-ext").string(); }},
      {"folder_two_levels_down",
       [](auto& op, auto& f) {
         fs::create_directories(f.folder() / "inner");
         op.folder = (f.folder() / "inner").string();
       }},
      {"root_not_named_extensions",
       [](auto& op, auto& f) {
         fs::rename(f.root(), f.base() / "other");
         op.extensions_root = (f.base() / "other").string();
         op.folder = (f.base() / "other" / "quillmarsh-ext").string();
       }},
      {"dot_folder",
       [](auto& op, auto& f) {
         fs::rename(f.folder(), f.root() / ".hidden");
         op.folder = (f.root() / ".hidden").string();
       }},
      {"folder_missing", [](auto&, auto& f) { fs::remove_all(f.folder()); }},
      {"folder_is_a_file",
       [](auto&, auto& f) {
         fs::remove_all(f.folder());
         std::ofstream(f.folder()) << "x";
       }},
      {"folder_is_a_link",
       [](auto&, auto& f) {
         fs::rename(f.folder(), f.base() / "real");
         fs::create_directory_symlink(f.base() / "real", f.folder());
       }},
      {"root_is_a_link",
       [](auto& op, auto& f) {
         fs::rename(f.root(), f.base() / "real-root");
         fs::create_directory(f.base() / "links");
         fs::create_directory_symlink(f.base() / "real-root", f.base() / "links" / "extensions");
         op.extensions_root = (f.base() / "links" / "extensions").string();
         op.folder = (f.base() / "links" / "extensions" / "quillmarsh-ext").string();
       }},
      {"link_inside_the_tree", [](auto&, auto& f) { fs::create_symlink("manifest.json", f.folder() / "alias.json"); }},
      {"fifo_inside_the_tree",
       [](auto&, auto& f) { ::mkfifo((f.folder() / "pipe").c_str(), 0600); }},
      {"33_levels_deep",
       [](auto&, auto& f) {
         fs::path deep = f.folder();
         for (int i = 0; i < 33; ++i) deep /= "d";
         fs::create_directories(deep);
       }},
      {"manifest_missing", [](auto&, auto& f) { fs::remove(f.folder() / "manifest.json"); }},
      {"manifest_1048577_bytes",
       [](auto&, auto& f) {
         std::string big = R"({"name":"Quillmarsh","version":"1.2.3","pad":")";
         big += std::string(1048577 - big.size() - 2, 'x') + "\"}";
         std::ofstream(f.folder() / "manifest.json", std::ios::binary | std::ios::trunc) << big;
       }},
      {"manifest_not_json",
       [](auto&, auto& f) { std::ofstream(f.folder() / "manifest.json", std::ios::trunc) << "{name: 1}"; }},
      {"manifest_not_an_object",
       [](auto&, auto& f) { std::ofstream(f.folder() / "manifest.json", std::ios::trunc) << "[]"; }},
      {"version_is_a_number",
       [](auto& op, auto& f) {
         op.version.assign(1, '3');  // the same digit, as a string
         std::ofstream(f.folder() / "manifest.json", std::ios::trunc) << R"({"name":"Quillmarsh","version":3})";
       }},
      {"name_differs", [](auto& op, auto&) { op.name = "quillmarsh"; }},
      {"version_missing",
       [](auto&, auto& f) { std::ofstream(f.folder() / "manifest.json", std::ios::trunc) << R"({"name":"Quillmarsh"})"; }},
  };
  for (const auto& c : cases) {
    ExtensionFolder fresh;
    auto op = operation();
    op.folder = fresh.folder().string();
    op.extensions_root = fresh.root().string();
    c.change(op, fresh);
    EXPECT_FALSE(operation_acceptable(op)) << c.name;
  }
}

TEST_F(PackageCheck, ThirtyTwoLevelsBelowTheFolderPass) {
  fs::path path = folder.folder();
  for (int i = 0; i < 32; ++i) path /= "d";
  fs::create_directories(path);
  EXPECT_TRUE(operation_acceptable(operation()));
}

TEST_F(PackageCheck, ARootOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  ASSERT_EQ(::chown(folder.root().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(operation_acceptable(operation()));
}

TEST(WalkPlain, CountsEntriesAcrossTheWholeWalk) {
  ExtensionFolder folder;  // the folder holds manifest.json
  fs::create_directory(folder.folder() / "d");
  std::ofstream(folder.folder() / "d" / "inner.js") << "x";
  // Three entries in all: with 19997 counted before, the walk reaches exactly 20000 and passes.
  std::size_t entries = 19997;
  EXPECT_TRUE(walk_plain(folder.folder().string(), 0, entries));
  EXPECT_EQ(entries, 20000u);
  entries = 19998;
  EXPECT_FALSE(walk_plain(folder.folder().string(), 0, entries));
  entries = 0;
  EXPECT_FALSE(walk_plain(folder.folder().string(), 33, entries));  // too deep even when empty
  EXPECT_FALSE(walk_plain((folder.folder() / "manifest.json").string(), 0, entries));
}

TEST(ReadManifest, ReadsUpToTheLimitAndLetsALaterMemberWin) {
  ExtensionFolder folder(R"({"name":"first","name":"second"})");
  const auto manifest = read_manifest((folder.folder() / "manifest.json").string());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*manifest->member("name")->as_string(), "second");

  std::string exact = R"({"pad":")";
  exact += std::string(1048576 - exact.size() - 2, 'x') + "\"}";
  std::ofstream(folder.folder() / "manifest.json", std::ios::binary | std::ios::trunc) << exact;
  EXPECT_TRUE(read_manifest((folder.folder() / "manifest.json").string()).has_value());
  EXPECT_FALSE(read_manifest((folder.folder() / "missing.json").string()).has_value());
  fs::create_symlink(folder.folder() / "manifest.json", folder.folder() / "link.json");
  EXPECT_FALSE(read_manifest((folder.folder() / "link.json").string()).has_value());
}

}  // namespace
}  // namespace workflow
