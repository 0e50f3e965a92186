/*
 * Tests the path and text file helpers, and the trimming of ASCII whitespace. The fixture lays out
 * one folder with a file, a directory, a link to each and a link to nothing, and its tests run
 * against that same layout. The helpers share one view of links: a link counts as what it leads
 * to, and a dangling one counts as missing. The trimming test needs no files.
 */
#include "engine/io/files.h"

#include "engine/io/ascii_whitespace.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

#include <gtest/gtest.h>


namespace {

using io_test::error_of;

namespace fs = std::filesystem;
using namespace engine::io;

class FilesTest : public io_test::ScratchDirectoryTest {
protected:
    void SetUp() override {
        // The base SetUp has to come first, since everything below is created under root_.
        ScratchDirectoryTest::SetUp();
        fs::create_directories(root_ / "dir");
        // The carriage return and the two-byte character at the end are there for the byte-exact
        // read: a text conversion or a lost tail would show.
        write("file.txt", "line one\r\nline two\n\xC3\xA9");
        fs::create_symlink(root_ / "file.txt", root_ / "link_to_file");
        fs::create_symlink(root_ / "dir", root_ / "link_to_dir");
        // Creating a link does not check its target, so this succeeds although nothing named gone
        // exists.
        fs::create_symlink(root_ / "gone", root_ / "dangling");
    }
};

TEST_F(FilesTest, PathTestsFollowLinksAndNeverThrow) {
    const struct {
        const char* name;
        bool is_file;
        bool is_directory;
    } cases[] = {
        {"file.txt", true, false},  {"dir", false, true},       {"link_to_file", true, false},
        {"link_to_dir", false, true}, {"dangling", false, false}, {"missing", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_existing_file(root_ / c.name), c.is_file) << c.name;
        EXPECT_EQ(is_existing_directory(root_ / c.name), c.is_directory) << c.name;
    }
    // A path too long for the system is an error inside, false outside.
    EXPECT_FALSE(is_existing_file(root_ / std::string(5000, 'x')));
}

TEST_F(FilesTest, RequireGivesCanonicalPathsOrNamesWhatIsMissing) {
    // The second argument is the word that appears in the error text. On success the path comes
    // back resolved: the detour over .. disappears, and a link turns into the file it leads to.
    EXPECT_EQ(require_directory(root_ / "dir" / ".." / "dir", "model"), fs::canonical(root_ / "dir"));
    EXPECT_EQ(require_file(root_ / "link_to_file", "weights"), fs::canonical(root_ / "file.txt"));
    EXPECT_EQ(error_of([&] { require_directory(root_ / "file.txt", "model"); }),
              "missing model directory: " + (root_ / "file.txt").native());
    EXPECT_EQ(error_of([&] { require_file(root_ / "dir", "weights"); }),
              "missing weights file: " + (root_ / "dir").native());
    // The message names the link as the caller gave it, not the target that is missing, so the
    // text can be matched to the path that was asked for.
    EXPECT_EQ(error_of([&] { require_file(root_ / "dangling", "weights"); }),
              "missing weights file: " + (root_ / "dangling").native());
}

TEST_F(FilesTest, FindAndCollectKeepTheOrderGiven) {
    const std::vector<std::string> names = {"missing", "dir", "dangling", "file.txt"};
    // Directories count as existing, so dir wins over file.txt because it stands earlier in the
    // list. The missing name and the dangling link are skipped without an error.
    EXPECT_EQ(find_first_existing(root_, names), fs::canonical(root_ / "dir"));
    EXPECT_EQ(find_first_existing(root_, {"missing", "dangling"}), std::nullopt);
    EXPECT_EQ(collect_existing(root_, names),
              (std::vector<fs::path>{fs::canonical(root_ / "dir"), fs::canonical(root_ / "file.txt")}));
    EXPECT_TRUE(collect_existing(root_, {}).empty());
}

TEST_F(FilesTest, ReadTextFileIsByteExact) {
    EXPECT_EQ(read_text_file(root_ / "file.txt"), "line one\r\nline two\n\xC3\xA9");
    // An empty file is a valid text, unlike the missing file and the directory below, which raise
    // errors.
    EXPECT_EQ(read_text_file(write("empty", "")), "");
    EXPECT_EQ(error_of([&] { read_text_file(root_ / "missing"); }),
              "failed to open text file: " + (root_ / "missing").native());
    // A directory opens but cannot be read: an error, not an empty text.
    EXPECT_EQ(error_of([&] { read_text_file(root_ / "dir"); }),
              "failed to read text file: " + (root_ / "dir").native());
}

// Bytes are removed at the two ends only: the space inside "key value" stays. A zero byte is not
// whitespace either, and its case passes the length 3 because the literal would otherwise end at
// its first byte.
TEST(AsciiWhitespace, TrimsOnlyTheSixAsciiBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {" \t \t", ""},
        {"", ""},
        {" \t\n\v\f\rkey value\r\n", "key value"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
        {"a", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_ascii_whitespace(c.in), c.out);
    }
}

}  // namespace
