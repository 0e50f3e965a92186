#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/assets/gguf_sidecar_cache.h"
#include "engine/io/files.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/gguf_sidecar_test_file.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using engine::assets::materialize_gguf_sidecars;
using engine::io::read_text_file;

class GgufSidecarCacheTest : public assets_test::SidecarCacheTest {
protected:
    fs::path user_root() const { return root_ / "tmp" / ("vocalith-" + std::to_string(::geteuid())); }
};

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST_F(GgufSidecarCacheTest, UnpacksIntoAPrivateFolderAndLeavesMatchingFilesAlone) {
    const fs::path model = write_model(root_ / "models" / "m.gguf", {{"config.json", "{}"}, {"tok/vocab.txt", std::string("a\0b", 3)}});
    const fs::path folder = materialize_gguf_sidecars(model);
    EXPECT_EQ(folder.parent_path(), user_root() / "vocalith-gguf");
    EXPECT_EQ(stat_of(user_root()).st_mode & 0777, 0700u);
    EXPECT_EQ(read_text_file(folder / "config.json"), "{}");
    EXPECT_EQ(read_text_file(folder / "tok/vocab.txt"), std::string("a\0b", 3));

    const struct stat before = stat_of(folder / "tok/vocab.txt");
    EXPECT_EQ(materialize_gguf_sidecars(model), folder);
    const struct stat after = stat_of(folder / "tok/vocab.txt");
    // Nothing was written: the very same file, untouched.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    // A target whose bytes changed is put right; no temporary files are left behind.
    std::ofstream(folder / "config.json", std::ios::trunc) << "tampered";
    materialize_gguf_sidecars(model);
    EXPECT_EQ(read_text_file(folder / "config.json"), "{}");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) {
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
}

TEST_F(GgufSidecarCacheTest, ANewModificationTimeGivesANewFolder) {
    const fs::path model = write_model(root_ / "m.gguf", {{"a.txt", "1"}});
    const fs::path first = materialize_gguf_sidecars(model);
    fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
    const fs::path second = materialize_gguf_sidecars(model);
    EXPECT_NE(first, second);
    EXPECT_EQ(read_text_file(second / "a.txt"), "1");
}

TEST_F(GgufSidecarCacheTest, RefusesAPerUserDirectoryOthersCouldHavePlanted) {
    const fs::path model = write_model(root_ / "m.gguf", {{"a.txt", "1"}});
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string refused = "GGUF sidecar cache directory is not private: " + user_root().native();

    fs::create_directory_symlink(elsewhere, user_root());
    EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(model); }), refused);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(user_root());

    fs::create_directory(user_root());
    fs::permissions(user_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(model); }), refused);

    if (::geteuid() == 0) {
        fs::permissions(user_root(), fs::perms::owner_all);
        ASSERT_EQ(::chown(user_root().c_str(), 4242, 4242), 0);
        EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(model); }), refused);
    }
}

TEST_F(GgufSidecarCacheTest, ReplacesALinkAtATargetInsteadOfWritingThroughIt) {
    const fs::path model = write_model(root_ / "m.gguf", {{"a.txt", "new"}});
    const fs::path folder = materialize_gguf_sidecars(model);
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::remove(folder / "a.txt");
    fs::create_symlink(victim, folder / "a.txt");

    materialize_gguf_sidecars(model);
    EXPECT_FALSE(fs::is_symlink(folder / "a.txt"));
    EXPECT_EQ(read_text_file(folder / "a.txt"), "new");
    EXPECT_EQ(read_text_file(victim), "keep");
}

TEST_F(GgufSidecarCacheTest, AModelWithoutEmbeddedFilesHasNothingToUnpack) {
    const fs::path model = write_model(root_ / "plain.gguf", {});
    EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(model); }),
              "GGUF does not contain embedded model sidecars: " + fs::weakly_canonical(model).native());
}

}  // namespace
