/*
 * Exercises the on-disk cache that unpacks the files embedded in a GGUF into folders: reuse,
 * repair, privacy, leases and pruning. The base fixture points TMPDIR into the scratch directory,
 * so the cache is empty when a test starts. A test writes a model, materializes or leases its
 * files, and inspects the returned folder and the lock file beside it. Tests that depend on age
 * set file times by hand instead of waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/assets/gguf_sidecar_cache.h"
#include "engine/io/files.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/gguf_sidecar_test_file.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using engine::assets::k_kept_sidecar_folder_age;
using engine::assets::k_kept_sidecar_folders;
using engine::assets::lease_gguf_sidecars;
using engine::assets::LeasedSidecarFolder;
using engine::assets::materialize_gguf_sidecars;
using engine::assets::prune_sidecar_cache;
using engine::io::read_text_file;

class GgufSidecarCacheTest : public assets_test::SidecarCacheTest {
protected:
    // For effective user id 1000 this is root_/tmp/vocalith-1000. Tests that plant something at
    // this path do so before the first unpacking, while the name is still free.
    fs::path user_root() const { return root_ / "tmp" / ("vocalith-" + std::to_string(::geteuid())); }
    fs::path cache() const { return user_root() / "vocalith-gguf"; }

    // A new version of the model (a later modification time), unpacked into a folder of its own.
    static fs::path next_version(const fs::path& model) {
        // The bytes of the model stay the same; the time alone selects another folder. Successive
        // calls keep adding a second, so no two of them share a time.
        fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(1));
        return materialize_gguf_sidecars(model);
    }
};

fs::path lock_of(const fs::path& folder) {
    // The suffix is appended to the folder's own name, so the lock lies next to the folder and not
    // inside it. A listing of the folder therefore does not include it.
    return folder.native() + ".lock";
}

// Dates a folder's last use (its lock file and the folder itself) back by the given time.
void last_used_ago(const fs::path& folder, std::chrono::seconds ago) {
    // last_write_time takes time points of the file clock, not of the system clock. Both paths
    // must already exist, since dating a missing file throws.
    const auto when = fs::file_time_type::clock::now() - ago;
    fs::last_write_time(folder, when);
    fs::last_write_time(lock_of(folder), when);
}

// lstat describes a link itself and not its target, so a link cannot pass for the directory it
// points to. If the call fails, the expectation reports it and the caller gets zeroed fields.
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
    // The three entries are config.json, the directory tok and tok/vocab.txt.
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
    // This removes the link and not the directory behind it, freeing the name for a real
    // directory.
    fs::remove(user_root());

    fs::create_directory(user_root());
    // The mode 0755 is set explicitly because the umask could strip bits from a newly created
    // directory.
    fs::permissions(user_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(model); }), refused);

    // Giving a directory to another user takes root. The mode goes back to 0700 first, so that the
    // owner is the one remaining reason to refuse.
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
    // Creating a link fails if the name is taken, so the unpacked file has to go first.
    fs::remove(folder / "a.txt");
    fs::create_symlink(victim, folder / "a.txt");

    materialize_gguf_sidecars(model);
    EXPECT_FALSE(fs::is_symlink(folder / "a.txt"));
    EXPECT_EQ(read_text_file(folder / "a.txt"), "new");
    EXPECT_EQ(read_text_file(victim), "keep");
}

TEST_F(GgufSidecarCacheTest, KeepsTheFoldersInUseAndAFewRecentOnes) {
    const fs::path model = write_model(root_ / "m.gguf", {{"a.txt", "1"}});
    const LeasedSidecarFolder held = lease_gguf_sidecars(model);
    const std::size_t versions = k_kept_sidecar_folders + 3;
    std::vector<fs::path> folders;
    for (std::size_t version = 0; version < versions; ++version) {
        folders.push_back(next_version(model));
        // Distinct last uses, oldest first; file times are too coarse to tell fast calls apart.
        last_used_ago(folders.back(), std::chrono::seconds(600 - version));
    }
    last_used_ago(held.folder, std::chrono::seconds(3600));
    folders.push_back(next_version(model));

    // The held folder is the oldest but in use; of the others only the newest stay.
    EXPECT_TRUE(fs::exists(held.folder / "a.txt"));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // With K folders kept, the list has K + 4 entries: K + 3 from the loop and one more after
        // it. Indices 0 to 3 are gone and 4 to K + 3 remain. The held folder is not in the list
        // and takes none of the K places.
        const bool kept = i + k_kept_sidecar_folders >= folders.size();
        EXPECT_EQ(fs::exists(folders[i]), kept) << i;
        EXPECT_EQ(fs::exists(lock_of(folders[i])), kept) << i;
    }
}

TEST_F(GgufSidecarCacheTest, AFolderUnusedForTooLongGoesAndAReturningModelIsUnpackedAgain) {
    const fs::path model = write_model(root_ / "m.gguf", {{"a.txt", "1"}});
    const fs::path stale = materialize_gguf_sidecars(model);
    last_used_ago(stale, std::chrono::duration_cast<std::chrono::seconds>(k_kept_sidecar_folder_age) +
                             std::chrono::seconds(60));
    // Unpacking a different model sets off the pruning; unpacking the first one here would use the
    // stale folder again.
    const fs::path other = materialize_gguf_sidecars(write_model(root_ / "other.gguf", {{"b.txt", "2"}}));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other / "b.txt"));
    // The model's time has not changed, so it maps to the same path as before, now filled anew.
    EXPECT_EQ(materialize_gguf_sidecars(model), stale);
    EXPECT_EQ(read_text_file(stale / "a.txt"), "1");
}

TEST_F(GgufSidecarCacheTest, PruningSkipsHeldFoldersAndLeavesForeignNamesAlone) {
    LeasedSidecarFolder held = lease_gguf_sidecars(write_model(root_ / "held.gguf", {{"a.txt", "1"}}));
    const fs::path unused = materialize_gguf_sidecars(write_model(root_ / "unused.gguf", {{"b.txt", "2"}}));
    // Names the cache never gives: upper case, too long, not hexadecimal.
    const std::vector<fs::path> foreign{cache() / "ABC", cache() / "0123456789abcdef0", cache() / "notes",
                                        cache() / "notes.lock"};
    for (const fs::path& path : foreign) fs::create_directory(path);

    // A count of 0 and an age of 0 leave a lease as the one thing that protects a folder with a
    // name the cache gives.
    prune_sidecar_cache(cache(), 0, std::chrono::seconds(0));
    EXPECT_TRUE(fs::exists(held.folder / "a.txt"));
    EXPECT_FALSE(fs::exists(unused));
    for (const fs::path& path : foreign) EXPECT_TRUE(fs::exists(path)) << path;

    // Released, it goes like any other.
    const fs::path folder = held.folder;
    held.lease.reset();
    prune_sidecar_cache(cache(), 0, std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(lock_of(folder)));
}

TEST_F(GgufSidecarCacheTest, AModelWithoutEmbeddedFilesHasNothingToUnpack) {
    // With an empty list write_model leaves out the embedded file keys, but the result is still a
    // GGUF with one tensor.
    const fs::path model = write_model(root_ / "plain.gguf", {});
    EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(model); }),
              "GGUF does not contain embedded model sidecars: " + fs::weakly_canonical(model).native());
}

}  // namespace
