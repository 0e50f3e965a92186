// The 16-bit WAV encoder against the documented layout, its rounding, and writing by rename
// into a held folder with every way the write can fail, touching no file but its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tts-server/src/paths/file_descriptor.h"
#include "tts-server/src/wav/wav_writer.h"

namespace qmtts {
namespace {

namespace fs = std::filesystem;
using tts_server_testing::read_file;
using tts_server_testing::TemporaryRoot;

// Reads four bytes, lowest first. The top byte is cast before its shift because a byte of 0x80 or
// more, shifted left by 24 as a plain int, would not fit a signed int. There is no bounds check,
// so at + 3 must lie inside the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The two bytes join into an int from 0 to 65535, and the cast brings back the sign: 0x01, 0x80
// gives 0x8001, read as -32767.
std::int16_t s16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Both calls share one vector, so the expected bytes also show that the second value is added
// after the first and replaces nothing.
TEST(Wav16, AppendsLittleEndian) {
    std::vector<std::uint8_t> bytes;
    put16(bytes, 0x1234);
    put32(bytes, 0xA1B2C3D4U);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
}

// The second argument counts frames, not samples: 3 frames of 2 channels at 2 bytes each make 12
// data bytes. From that follow the RIFF size 36 + 12 = 48, the frame size 2 * 2 = 4 and the byte
// rate 44100 * 4 = 176400.
TEST(Wav16, HeaderOfAStereoFile) {
    const float samples[] = {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F};
    const std::vector<std::uint8_t> bytes = wav16(samples, 3, 44100, 2);
    // This must be an ASSERT: it ends the test on a wrong size, before begin() + 44 below could
    // run past the end.
    ASSERT_EQ(bytes.size(), 44U + 12U);
    const std::vector<std::uint8_t> expected_head{
        'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
        0x44, 0xAC, 0, 0,           // 44100
        0x10, 0xB1, 2, 0,           // 176400 bytes per second
        4, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), expected_head);
}

// With no frames a null sample pointer is accepted. The RIFF size leaves out its own first 8
// bytes, so a bare 44-byte header stores 36.
TEST(Wav16, ZeroFramesGiveAHeaderAlone) {
    const std::vector<std::uint8_t> bytes = wav16(nullptr, 0, 24000, 1);
    ASSERT_EQ(bytes.size(), 44U);
    EXPECT_EQ(u32_at(bytes, 4), 36U);
    EXPECT_EQ(u32_at(bytes, 40), 0U);
}

// The scale is 32767 on both sides, so -1 gives -32767 and not -32768. 0.5 becomes 16383.5, a tie
// that goes to 16384, and 0.25 becomes 8191.75, rounded to 8192. Finite values out of range are
// clamped, while NaN and both infinities become silence.
TEST(Wav16, ScalesClampsAndRoundsTiesAwayFromZero) {
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {0.0F, 0},         {0.5F, 16384},     {-0.5F, -16384},  {1.0F, 32767},    {-1.0F, -32767},
        {2.0F, 32767},     {-7.0F, -32767},   {0.25F, 8192},    {1.0F / 32767.0F, 1},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
    };
    std::vector<float> samples;
    for (const auto& c : cases) samples.push_back(c.in);
    const std::vector<std::uint8_t> bytes = wav16(samples.data(), samples.size(), 8000, 1);
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(s16_at(bytes, 44 + 2 * i), cases[i].out) << cases[i].in;
}

TEST(Wav16, FitsOnlyWhileTheSizesStayBelowFourGibibytes) {
    // data + 44 header bytes must stay below 2^32.
    EXPECT_TRUE(fits_wav16(2147483625ULL, 1));
    // One frame decides it: 2147483625 mono frames make 4294967250 bytes, 4294967294 with the
    // header, but one more frame reaches 2^32 exactly. In stereo a frame has 4 bytes, so the edge
    // lies at about half the count.
    EXPECT_FALSE(fits_wav16(2147483626ULL, 1));
    EXPECT_TRUE(fits_wav16(1073741812ULL, 2));
    EXPECT_FALSE(fits_wav16(1073741813ULL, 2));
    // 2^63 frames of 4 bytes wrap to 0 in 64-bit arithmetic, so a check that simply multiplied
    // would accept them.
    EXPECT_FALSE(fits_wav16(std::numeric_limits<std::uint64_t>::max() / 2 + 1, 2));
    EXPECT_TRUE(fits_wav16(0, 1));
    EXPECT_FALSE(fits_wav16(1, 0));
}

// Each test writes through the held folder descriptor and then looks at the result through the
// path, so both must name the same folder.
class WriteByRenameTest : public ::testing::Test {
protected:
    // A failed open leaves -1 here; a fatal failure in SetUp makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_GE(folder_.get(), 0); }

    std::string out() const { return root_.path() + "/out.wav"; }
    bool write(const std::string& name, std::string& message) const {
        return write_by_rename(folder_.get(), name, bytes_, message);
    }
    // Every name in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root_.path())) found.push_back(entry.path().filename());
        // Directory iteration has no fixed order, so the comparisons with literal lists need the
        // sort.
        std::sort(found.begin(), found.end());
        return found;
    }

    TemporaryRoot root_;
    // Must stay declared after root_: members are initialised in order of declaration, and this
    // one needs the path.
    FileDescriptor folder_{::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const std::vector<std::uint8_t> bytes_{1, 2, 3, 4, 5};
};

TEST_F(WriteByRenameTest, ReplacesTheOutputAndLeavesNoTemporaryFile) {
    root_.write("out.wav", "old contents");
    // The mask is fixed so that the permissions checked below do not depend on the caller's
    // environment: 0666 under 022 leaves 0644. It belongs to the whole process and is put back
    // right after the write.
    const mode_t previous = ::umask(022);
    std::string message;
    EXPECT_TRUE(write("out.wav", message)) << message;
    ::umask(previous);
    EXPECT_EQ(read_file(out()), std::string("\1\2\3\4\5"));
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(fs::status(out()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(WriteByRenameTest, FilesAtTheOldTemporaryNameAreNeitherRemovedNorFollowed) {
    // Not the server's: a user's own file and a link someone planted.
    root_.write("out.wav.partial", "a user's file");
    // If the write went through the planted link, this file would hold the five bytes instead of
    // its text.
    const std::string target = root_.write("elsewhere", "untouched");
    fs::create_symlink(target, root_.path() + "/other.wav.partial");
    std::string message;
    EXPECT_TRUE(write("out.wav", message)) << message;
    EXPECT_TRUE(write("other.wav", message)) << message;
    EXPECT_EQ(read_file(out()).size(), 5U);
    EXPECT_EQ(read_file(root_.path() + "/other.wav").size(), 5U);
    EXPECT_EQ(read_file(root_.path() + "/out.wav.partial"), "a user's file");
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_TRUE(fs::is_symlink(root_.path() + "/other.wav.partial"));
    EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "other.wav", "other.wav.partial", "out.wav",
                                                 "out.wav.partial"}));
}

TEST_F(WriteByRenameTest, FailuresLeaveTheOutputAsItWasAndNoTemporaryFile) {
    std::string message;
    // No name fits: the temporary's name is longer still.
    EXPECT_FALSE(write(std::string(255, 'n'), message));
    EXPECT_EQ(message, "the output cannot be created");
    EXPECT_EQ(names(), std::vector<std::string>{});

    // The rename cannot replace a directory.
    fs::create_directories(root_.path() + "/taken/inside");
    // Here the failure comes at the last step, after the temporary file has been made, so the list
    // of names below also proves that it was cleaned up.
    EXPECT_FALSE(write("taken", message));
    EXPECT_EQ(message, "the output cannot be renamed into place");
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(fs::exists(root_.path() + "/taken/inside"));
}

TEST_F(WriteByRenameTest, AShortWriteRemovesTheTemporaryFile) {
    // Must come before the limit is lowered, since these four bytes would already exceed it.
    root_.write("out.wav", "kept");
    // The file-size limit makes the write fail part-way, as a full disk would.
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Three bytes is less than the five to be written. Only the soft limit changes, because an
    // unprivileged process could not raise a lowered hard limit again. SIGXFSZ is ignored above
    // since its default action ends the process instead of letting the write return an error.
    small.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    // The result is kept and checked only after the limit and the handler are restored, so that no
    // early exit leaves them changed and no test output meets the limit.
    const bool written = write("out.wav", message);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(message, "the output cannot be written");
    EXPECT_EQ(read_file(out()), "kept");
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});
}

}  // namespace
}  // namespace qmtts
