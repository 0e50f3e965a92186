// Paths held as descriptors below the root: what was checked is what is read and written
// into, whatever is swapped in under the same names afterwards, and a held file tells when
// the name no longer leads to it unchanged.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tts-server/src/paths/held_root.h"
#include "tts-server/src/wav/wav_writer.h"

namespace qmtts {
namespace {

namespace fs = std::filesystem;
using tts_server_testing::read_file;
using tts_server_testing::TemporaryRoot;
using tts_server_testing::wait_for_the_next_tick;

// Reads through the descriptor and never through a path, so the result shows which file is held,
// whatever the name leads to by now. At most the first 64 bytes come back, enough for the short
// contents used here. A failed pread returns -1, which becomes an empty string; cast directly, it
// would ask resize for an enormous size.
std::string read_descriptor(int fd) {
    std::string bytes(64, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

// root r with r/sub/f and, beside it, outside/ holding a file of the same name.
class HeldRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base_.path() + "/r";
        fs::create_directories(root_ + "/sub");
        fs::create_directories(base_.path() + "/outside");
        std::ofstream(root_ + "/sub/f") << "inside";
        std::ofstream(base_.path() + "/outside/f") << "outside";
    }

    // r/sub becomes a link to outside/, the folder itself moving to r/sub.real.
    void swap_sub_for_link() const {
        // The folder has to move first, since a link cannot be created under a name that is still
        // taken. Its inode stays the same, so a descriptor opened on it earlier now leads to
        // r/sub.real.
        fs::rename(root_ + "/sub", root_ + "/sub.real");
        fs::create_directory_symlink(base_.path() + "/outside", root_ + "/sub");
    }

    // The root is one level below the temporary folder, so that outside/ can exist on disk and
    // still not be contained in it.
    TemporaryRoot base_;
    std::string root_;
};

TEST_F(HeldRootTest, AHeldFileIsReadFromWhereItWasCheckedAfterItsFolderBecomesALink) {
    const HeldRoot root(root_);
    // The detour through ".." shows that path() gives the resolved form, r/sub/f, and not the
    // spelling that was asked for.
    const std::optional<HeldFile> file = root.existing(root_ + "/sub/../sub/f");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), root_ + "/sub/f");
    swap_sub_for_link();
    // Both files are named f and differ only in content, so opening the path again here would give
    // "outside".
    EXPECT_EQ(read_descriptor(file->descriptor()), "inside");
    EXPECT_FALSE(file->unchanged());
    // Checked now, the same path leads outside and is refused.
    EXPECT_EQ(root.existing(root_ + "/sub/f"), std::nullopt);
}

TEST_F(HeldRootTest, AnOutputIsWrittenIntoTheHeldFolderAfterItBecomesALink) {
    const HeldRoot root(root_);
    const std::optional<HeldOutput> out = root.output(root_ + "/sub/o.wav");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->path(), root_ + "/sub/o.wav");
    EXPECT_EQ(out->name(), "o.wav");
    swap_sub_for_link();
    std::string message;
    // The output is named by a directory descriptor and a bare name, so the link now standing at
    // r/sub plays no part in the write.
    ASSERT_TRUE(write_by_rename(out->directory(), out->name(), {1, 2, 3}, message)) << message;
    EXPECT_EQ(read_file(root_ + "/sub.real/o.wav"), "\1\2\3");
    EXPECT_FALSE(fs::exists(base_.path() + "/outside/o.wav"));
    EXPECT_EQ(root.output(root_ + "/sub/o.wav"), std::nullopt);
}

TEST_F(HeldRootTest, OutputsDirectlyInTheRootHoldTheRoot) {
    const HeldRoot root(root_);
    const std::optional<HeldOutput> out = root.output(root_ + "/o.wav");
    ASSERT_TRUE(out);
    std::string message;
    ASSERT_TRUE(write_by_rename(out->directory(), out->name(), {7}, message)) << message;
    EXPECT_EQ(read_file(root_ + "/o.wav"), "\7");
}

TEST_F(HeldRootTest, AHeldFileIsUnchangedOnlyWhileItsNameLeadsToItAsItWas) {
    const std::string path = root_ + "/sub/f";
    // The cases run in order on one tree, and files such as sub/g stay for the later ones. Content
    // or size alone would not settle them: "INSIDE" is as long as "inside", and some cases end
    // with the very same bytes under the same name.
    const struct {
        const char* what;
        std::function<void()> change;
        bool unchanged;
    } cases[] = {
        {"left alone", [] {}, true},
        {"read", [&] { (void)read_file(path); }, true},
        // Its folder changed as a folder renamed aside and back does.
        {"a neighbour written", [&] { std::ofstream(root_ + "/sub/g") << "new"; }, false},
        {"its folder moved away and back",
         [&] {
             fs::rename(root_ + "/sub", root_ + "/aside");
             fs::rename(root_ + "/aside", root_ + "/sub");
         },
         false},
        {"a file beside its folder written", [&] { std::ofstream(root_ + "/g") << "new"; }, true},
        {"rewritten in place", [&] { std::ofstream(path, std::ios::in | std::ios::out) << "INSIDE"; }, false},
        {"grown", [&] { std::ofstream(path, std::ios::app) << "!"; }, false},
        {"replaced by rename",
         [&] {
             // The new file holds the same six bytes as the old one, so only its being another
             // file can give it away.
             std::ofstream(root_ + "/sub/new") << "inside";
             fs::rename(root_ + "/sub/new", path);
         },
         false},
        {"removed", [&] { fs::remove(path); }, false},
        {"its times set back", [&] { fs::last_write_time(path, fs::last_write_time(path)); }, false},
        {"moved away and back",
         [&] {
             fs::rename(path, root_ + "/aside");
             fs::rename(root_ + "/aside", path);
         },
         false},
    };
    for (const auto& c : cases) {
        // Puts the content back and creates the file again after the case that removed it. This
        // comes before the file is held, so it does not count as a change.
        std::ofstream(path, std::ios::trunc) << "inside";
        const HeldRoot root(root_);
        const std::optional<HeldFile> file = root.existing(path);
        ASSERT_TRUE(file) << c.what;
        // File times advance in steps, and a change within the same step as the hold could leave
        // them equal. Both the file and its folder are waited for, because some cases touch only
        // the folder. The tick file lies outside r, so making it alters neither.
        for (const std::string& held : {path, root_ + "/sub"}) wait_for_the_next_tick(held, base_.path() + "/tick");
        c.change();
        EXPECT_EQ(file->unchanged(), c.unchanged) << c.what;
    }
}

TEST_F(HeldRootTest, AFileHeldAnewCountsOnlyLaterChanges) {
    const std::string path = root_ + "/sub/f";
    const HeldRoot root(root_);
    const std::optional<HeldFile> file = root.existing(path);
    ASSERT_TRUE(file);
    wait_for_the_next_tick(root_ + "/sub", base_.path() + "/tick");
    std::ofstream(root_ + "/sub/g") << "new";
    // Without this the later check would prove little: the first hold must already count as
    // changed for the new one to differ from it.
    ASSERT_FALSE(file->unchanged());
    const std::optional<HeldFile> now = file->as_now();
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->unchanged());
    // The first hold is still open, so an equal number means the same open file and not a second
    // opening of the path.
    EXPECT_EQ(now->descriptor(), file->descriptor());

    // Another file under the name is not this one held anew.
    std::ofstream(root_ + "/sub/new") << "inside";
    // Equal content does not help the newcomer: as_now asks for the same file, not for the same
    // bytes.
    fs::rename(root_ + "/sub/new", path);
    EXPECT_EQ(file->as_now(), std::nullopt);
}

TEST_F(HeldRootTest, WhatCannotBeOpenedIsStillHeldAndWhatDoesNotResolveIsNot) {
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    std::ofstream(root_ + "/locked") << "x";
    fs::permissions(root_ + "/locked", fs::perms::none);
    const HeldRoot root(root_);
    // A FIFO opens without waiting for a writer.
    const std::optional<HeldFile> fifo = root.existing(root_ + "/fifo");
    ASSERT_TRUE(fifo);
    EXPECT_GE(fifo->descriptor(), 0);
    const std::optional<HeldFile> directory = root.existing(root_ + "/sub");
    ASSERT_TRUE(directory);
    EXPECT_GE(directory->descriptor(), 0);
    // The superuser may open a file whatever its permission bits, so the expected -1 holds only
    // for other users.
    if (::geteuid() != 0) {
        const std::optional<HeldFile> locked = root.existing(root_ + "/locked");
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->descriptor(), -1);
    }
    // Three different reasons to refuse: the root is not inside itself, the second name does not
    // exist, and the third file exists but lies beside the root.
    for (const std::string& path : {root_, root_ + "/missing", base_.path() + "/outside/f"}) {
        EXPECT_EQ(root.existing(path), std::nullopt) << path;
    }
    // A root that is gone holds nothing.
    const HeldRoot missing(base_.path() + "/missing");
    EXPECT_EQ(missing.existing(base_.path() + "/missing/f"), std::nullopt);
    EXPECT_EQ(missing.output(base_.path() + "/missing/o.wav"), std::nullopt);
}

}  // namespace
}  // namespace qmtts
