/*
 * Appends known samples to a segment writer and checks the numbered WAV files it leaves, including
 * what happens when a file cannot be created or written. Each test gives the writer a descriptor
 * of a fresh temporary directory and compares the bytes on disk, the SegmentInfo records collected
 * by the callback and the writer's own counters. A segment reaches the callback once it is full,
 * closed by closeSegment() or ended by a failed write, so files still open show on disk alone.
 * Failures are compared through the text and errno printed to stderr, which is captured around the
 * append in question.
 */
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture-server/src/capture/segment_writer.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using testing::le32;
using testing::read_wav;

class SegmentWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/qma-segments-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  // Write permission comes back first, because a test that stopped early could leave the directory
  // at 0500 and its entries could not be deleted. If the directory is already gone, remove_all
  // simply removes nothing.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  // The callback captures the fixture, so the writer must not outlive the test; the tests hold it
  // in a local variable.
  std::unique_ptr<SegmentWriter> make(std::int64_t segmentFrames) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::make_unique<SegmentWriter>(fd, "mic", segmentFrames,
                                           [this](const SegmentInfo& info) { closed_.push_back(info); });
  }

  // A file that cannot be opened gives an empty vector, so callers reading at offset 40 depend on
  // the header having been written.
  std::vector<std::uint8_t> bytes_of(const std::string& name) {
    std::ifstream file(dir_ + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // A ramp, so every sample's place can be checked.
  static std::vector<std::int16_t> ramp(std::size_t n, int from = 0) {
    std::vector<std::int16_t> samples(n);
    // Wraps at 30000 to stay within 16 bits: in ramp(40000), position 16000 holds 16000 and
    // position 31999 holds 1999.
    for (std::size_t k = 0; k < n; ++k) samples[k] = static_cast<std::int16_t>((from + static_cast<int>(k)) % 30000);
    return samples;
  }

  std::string dir_;
  std::vector<SegmentInfo> closed_;
};

TEST_F(SegmentWriterTest, HeaderIsTheCanonicalFortyFourBytesWithClampedSizes) {
  // The argument counts bytes, not frames: 1920000 is 60 s of 16000 samples at 2 bytes each.
  const auto h = SegmentWriter::header(1920000);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, hence data plus 36.
  EXPECT_EQ(le32(&h[4]), 1920036u);
  EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(&h[16]), 16u);
  EXPECT_EQ(testing::le16(&h[20]), 1);
  EXPECT_EQ(testing::le16(&h[22]), 1);
  EXPECT_EQ(le32(&h[24]), 16000u);
  EXPECT_EQ(le32(&h[28]), 32000u);
  EXPECT_EQ(testing::le16(&h[32]), 2);
  EXPECT_EQ(testing::le16(&h[34]), 16);
  EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
  EXPECT_EQ(le32(&h[40]), 1920000u);
  // Five billion does not fit the 32-bit size fields. Both must stop at the maximum; adding 36
  // must not wrap the first one round to a small number.
  const auto huge = SegmentWriter::header(5000000000LL);
  EXPECT_EQ(le32(&huge[4]), 4294967295u);
  EXPECT_EQ(le32(&huge[40]), 4294967295u);
  EXPECT_EQ(le32(&SegmentWriter::header(-10)[40]), 0u);
}

// One append of 40000 frames spans three files: 16000, 16000 and 8000.
TEST_F(SegmentWriterTest, CutsFullSegmentsAndLeavesTheRestOpen) {
  auto writer = make(16000);
  const auto samples = ramp(40000);
  writer->append(samples);
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[0].index, 1);
  EXPECT_EQ(closed_[0].path, "tracks/mic/000001.wav");
  EXPECT_EQ(closed_[0].frames, 16000);
  EXPECT_EQ(closed_[1].path, "tracks/mic/000002.wav");
  EXPECT_EQ(writer->closedSegments(), 2);
  EXPECT_EQ(writer->totalFrames(), 40000);
  // The open file already holds its 8000 samples on disk, before anything closes it.
  EXPECT_EQ(fs::file_size(dir_ + "/000003.wav"), 44u + 16000u);

  for (const char* name : {"000001.wav", "000002.wav"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  auto second = read_wav(dir_ + "/000002.wav");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frames(), 16000u);
  EXPECT_EQ(second->rate, 16000u);
  // First and last sample of the second file, which shows that no sample is lost or repeated at
  // either cut.
  EXPECT_EQ(second->sample16(0), samples[16000]);
  EXPECT_EQ(second->sample16(15999), samples[31999]);

  writer->closeSegment();
  ASSERT_EQ(closed_.size(), 3u);
  EXPECT_EQ(closed_[2].frames, 8000);
  // Closing brings the header up to date: 8000 frames are 16000 bytes.
  EXPECT_EQ(le32(bytes_of("000003.wav").data() + 40), 16000u);
  // Nothing open: closing again reports nothing.
  writer->closeSegment();
  EXPECT_EQ(closed_.size(), 3u);
  EXPECT_EQ(writer->closedSegments(), 3);
}

TEST_F(SegmentWriterTest, OpenFileShowsEachFullSecondInItsHeader) {
  auto writer = make(60 * 16000);
  writer->append(ramp(15999));
  // One frame short of a second, so the header still says zero.
  EXPECT_EQ(le32(bytes_of("000001.wav").data() + 40), 0u);
  writer->append(ramp(1));
  EXPECT_EQ(le32(bytes_of("000001.wav").data() + 40), 32000u);
  writer->append(ramp(100));
  // The 100 extra frames do not show in the header until the next full second.
  EXPECT_EQ(le32(bytes_of("000001.wav").data() + 40), 32000u);
  EXPECT_TRUE(closed_.empty());
}

TEST_F(SegmentWriterTest, ExistingNamesAndLinksAreSkippedNeverWrittenThrough) {
  std::ofstream(dir_ + "/000001.wav") << "keep";
  const std::string outside = dir_ + "-outside";
  // Opening this name without insisting on a new file would create the link's target outside the
  // directory.
  fs::create_symlink(outside, dir_ + "/000002.wav");  // dangling
  std::ofstream(dir_ + "/target") << "target";
  fs::create_symlink(dir_ + "/target", dir_ + "/000003.wav");
  auto writer = make(16000);
  ::testing::internal::CaptureStderr();
  // Each of the first three appends meets a taken name, loses its 10 samples and uses up a number.
  // The fourth creates segment 4, so totalFrames ends at 10 and not 40.
  writer->append(ramp(10));
  writer->append(ramp(10));
  writer->append(ramp(10));
  writer->append(ramp(10));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // 17 is EEXIST, which exclusive creation returns for links as well, dangling or not.
  EXPECT_EQ(errors,
            "[audio] mic: cannot create segment 1 (errno 17)\n"
            "[audio] mic: cannot create segment 2 (errno 17)\n"
            "[audio] mic: cannot create segment 3 (errno 17)\n");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(bytes_of("000001.wav").size(), 4u);
  EXPECT_EQ(bytes_of("target").size(), 6u);
  writer->closeSegment();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].index, 4);
  EXPECT_EQ(closed_[0].frames, 10);
  EXPECT_EQ(writer->totalFrames(), 10);
}

TEST_F(SegmentWriterTest, UnwritableDirectoryLosesThoseSamplesAndTriesTheNextNumber) {
  auto writer = make(16000);
  ::chmod(dir_.c_str(), 0500);
  // A privileged user can write despite mode 0500, so the expectations about the failure apply
  // only when access is really denied.
  const bool permissions_bind = ::access(dir_.c_str(), W_OK) != 0;  // not when run with privileges
  ::testing::internal::CaptureStderr();
  writer->append(ramp(10));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ::chmod(dir_.c_str(), 0700);
  if (permissions_bind) {
    EXPECT_EQ(errors, "[audio] mic: cannot create segment 1 (errno 13)\n");
    EXPECT_EQ(writer->totalFrames(), 0);
    writer->append(ramp(10));
    writer->closeSegment();
    ASSERT_EQ(closed_.size(), 1u);
    // Number 1 was spent on the failed attempt and is not tried again.
    EXPECT_EQ(closed_[0].path, "tracks/mic/000002.wav");
  }
  // A directory removed under the writer: nothing is created anywhere.
  writer->closeSegment();
  // The segment was closed just above, so the next append has to create a file, which fails in a
  // directory that no longer exists.
  const std::int64_t before = writer->totalFrames();
  fs::remove_all(dir_);
  ::testing::internal::CaptureStderr();
  writer->append(ramp(10));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(errno 2)"), std::string::npos);
  EXPECT_EQ(writer->totalFrames(), before);
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SegmentWriterTest, FailedSampleWriteClosesTheSegmentCountingOnlyWholeRuns) {
  auto writer = make(16000);
  writer->append(ramp(100));
  // A file-size limit stops the next run part-way, as a full disk would.
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG, errno 27, instead of ending the
  // process.
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  // Room for the header, the 200 bytes already written and 1000 more, so the next run of 10000
  // bytes breaks off part-way.
  limited.rlim_cur = 44 + 200 + 1000;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  ::testing::internal::CaptureStderr();
  writer->append(ramp(5000));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(errors, "[audio] mic: write failed (errno 27); segment closed\n");
  ASSERT_EQ(closed_.size(), 1u);
  // Part of the second run may have reached the disk, but neither the counters nor the header
  // include it.
  EXPECT_EQ(closed_[0].frames, 100);
  EXPECT_EQ(writer->totalFrames(), 100);
  EXPECT_EQ(le32(bytes_of("000001.wav").data() + 40), 200u);
  // The next samples go to the next file.
  writer->append(ramp(10));
  writer->closeSegment();
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[1].path, "tracks/mic/000002.wav");
}

}  // namespace
}  // namespace qmaudio
