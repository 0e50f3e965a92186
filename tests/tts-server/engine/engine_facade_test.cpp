// The facade's helpers: file digests against published SHA-256 vectors and the system's own
// sha256sum, the session thread count, and the memory figure that /status reports.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tts-server/src/engine/engine.h"

namespace qmtts {
namespace {

using tts_server_testing::TemporaryRoot;

// An empty file is a valid input and has a digest of its own; only a path that can't be hashed
// gives nullopt.
TEST(Sha256File, MatchesPublishedVectors) {
    TemporaryRoot root;
    const struct {
        std::string contents;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // A failure prints the size, since the contents may run to a million characters.
    for (const auto& c : cases) EXPECT_EQ(sha256_file(root.write("f", c.contents)), c.digest) << c.contents.size();
}

TEST(Sha256File, FilesLongerThanOneBlockMatchSha256sum) {
    TemporaryRoot root;
    // Two whole 4 MiB blocks and a partial third.
    std::string contents(8U * 1024U * 1024U + 12345U, '\0');
    // The cast keeps the low eight bits of the shifted product: index 0 gives 0, index 1 gives 187
    // (0xBB).
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 2654435761U) >> 13);
    const std::string path = root.write("big", contents);
    // The single quotes keep the path one shell word, and pclose runs on every way out of the
    // test, early assertion failures included.
    const std::unique_ptr<FILE, decltype(&::pclose)> tool(::popen(("sha256sum '" + path + "'").c_str(), "r"), &::pclose);
    ASSERT_TRUE(tool);
    // sha256sum prints 64 hex digits and then the file name, so only the digits are read; the
    // zeroed 65th byte ends the string, which fread does not do.
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, tool.get()), 64U);
    EXPECT_EQ(sha256_file(path), std::string(digest));
}

TEST(Sha256File, OnlyRegularFilesAreHashed) {
    TemporaryRoot root;
    const std::string fifo = root.path() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // refusal must come without such a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(sha256_file(fifo), std::nullopt);
    EXPECT_EQ(sha256_file(root.path()), std::nullopt);
    EXPECT_EQ(sha256_file(root.path() + "/missing"), std::nullopt);
}

TEST(SessionThreads, HardwareThreadsBetweenOneAndEight) {
    // Zero is what std::thread::hardware_concurrency returns when it can't tell, and it still
    // yields one thread.
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {8, 8}, {16, 8}, {128, 8}};
    for (const auto& [hardware, threads] : cases) EXPECT_EQ(session_threads(hardware), threads) << hardware;
}

TEST(ResidentBytes, FollowsMemoryTheProcessTouches) {
    const std::uint64_t before = resident_bytes();
    EXPECT_GT(before, 0U);
    constexpr std::size_t k_size = 64U * 1024U * 1024U;
    // Filling with ones writes to every page, which makes the block resident and not merely
    // reserved.
    const std::vector<char> block(k_size, 1);
    volatile char sink = block[k_size - 1];
    (void)sink;
    // Half the block, 32 MiB, is enough: other memory of the process may be given back between the
    // two readings.
    EXPECT_GE(resident_bytes(), before + k_size / 2);
}

}  // namespace
}  // namespace qmtts
