/*
 * Checks the WAV writer byte by byte against real files in a scratch directory. Samples and
 * silence are appended, and the file is then read back, often before it is finished, because the
 * header on disk matters even while recording goes on. Injected write and grow functions simulate
 * interruptions, short writes, full disks and file systems that cannot extend a file. The tests
 * rely on the order of writes: call 0 is the header, and the calls after it carry the data.
 */
#include "capture-server/src/video/wav_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "capture-server/src/devices/capture_error.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

using testing::le16;
using testing::le32;

// A file that cannot be opened yields an empty vector, so callers check the size before they index
// into it.
std::vector<std::uint8_t> bytes_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Returns an empty string when creation succeeds; the new file object is then destroyed at once,
// but the file stays on disk.
std::string creation_error(const std::string& path, int channels, WavIO io = WavIO::posix()) {
  try {
    WavFile file(path, channels, std::move(io));
  } catch (const CaptureError& error) {
    return error.description;
  }
  return "";
}

// The POSIX calls with faults injected into chosen calls of `write`.
struct FaultyIO {
  // Receives the zero-based number of the call, so a fault can be aimed at one particular write.
  std::function<ssize_t(int call, int fd, const void* bytes, std::size_t count)> write;
  // Growing works normally unless a test replaces it.
  std::function<int(int fd, std::int64_t length)> grow = [](int fd, std::int64_t length) {
    return ::ftruncate(fd, length);
  };
  int calls = 0;

  // Both functions capture this object by pointer, so it must stay in place and outlive the file
  // that uses them. Tests therefore declare it before the file.
  WavIO io() {
    return {[this](int fd, const void* bytes, std::size_t count) { return write(calls++, fd, bytes, count); },
            [this](int fd, std::int64_t length) { return grow(fd, length); }};
  }
};

ssize_t pass(int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); }

class WavFileTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  std::string path_ = dir_.file("mic.wav");
};

TEST_F(WavFileTest, EmptyFileHeaderByChannelCount) {
  const struct {
    int channels;
    int effective;
    // One or two channels use the plain 44-byte header, more than two the extensible one of 68
    // bytes. Counts below 1 are treated as 1. The RIFF size leaves out its first 8 bytes, which
    // gives 36 and 60 for an empty file.
    std::size_t headerBytes;
    std::uint32_t riff;
  } cases[] = {{1, 1, 44, 36}, {2, 2, 44, 36}, {3, 3, 68, 60}, {0, 1, 44, 36}, {-4, 1, 44, 36}, {8, 8, 68, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::string path = dir_.file("empty" + std::to_string(c.channels) + ".wav");
    WavFile file(path, c.channels);
    EXPECT_EQ(file.channels(), c.effective);
    file.finish();
    const auto bytes = bytes_of(path);
    ASSERT_EQ(bytes.size(), c.headerBytes);
    EXPECT_EQ(le32(&bytes[4]), c.riff);
    EXPECT_EQ(le16(&bytes[22]), c.effective);
    // The last four header bytes hold the data size in both layouts.
    EXPECT_EQ(le32(&bytes[c.headerBytes - 4]), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Recordings may be read and written by their owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(WavFileTest, ThreeChannelsWriteTheExtensibleHeader) {
  WavFile file(path_, 3);
  // Two frames of three 16-bit samples make 12 data bytes, so the RIFF size is 60 + 12 = 72.
  const std::vector<std::int16_t> frame{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(file.append(frame));
  file.finish();
  // clang-format off
  const std::vector<std::uint8_t> expected{
      'R', 'I', 'F', 'F', 72, 0, 0, 0, 'W', 'A', 'V', 'E',
      'f', 'm', 't', ' ', 40, 0, 0, 0,
      0xFE, 0xFF, 3, 0,                         // extensible, 3 channels
      0x80, 0xBB, 0, 0,                         // 48,000 Hz
      0x00, 0x65, 0x04, 0,                      // 288,000 bytes a second
      6, 0, 16, 0,                              // block align, bits
      22, 0, 16, 0, 0, 0, 0, 0,                 // extension size, valid bits, no channel mask
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      'd', 'a', 't', 'a', 12, 0, 0, 0,
      1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
  // clang-format on
  EXPECT_EQ(bytes_of(path_), expected);
}

TEST_F(WavFileTest, HeaderOnDiskIsRefreshedAfter480000Frames) {
  // The two lengths sit on either side of the refresh. One frame short, the data size on disk is
  // still 0; at 480,000 frames of 4 bytes it reads 1,920,000.
  for (const std::int64_t frames : {479'999, 480'000}) {
    SCOPED_TRACE(frames);
    const std::string path = dir_.file(std::to_string(frames) + ".wav");
    WavFile file(path, 2);
    const std::vector<std::int16_t> block(2 * 1000, 7);
    for (std::int64_t done = 0; done < frames; done += 1000) {
      // Shortens the last block where needed: 479,999 frames are 479 full blocks and one of 999.
      const std::int64_t n = std::min<std::int64_t>(1000, frames - done);
      ASSERT_TRUE(file.append(std::span(block).first(static_cast<std::size_t>(2 * n))));
    }
    // Read while the file is still open and unfinished, since finishing would update the header
    // and hide the difference.
    const auto header = bytes_of(path);
    EXPECT_EQ(le32(&header[40]), frames == 480'000 ? 1'920'000u : 0u);
  }
}

TEST_F(WavFileTest, WriteFaults) {
  const struct {
    const char* name;
    std::function<ssize_t(int, int, const void*, std::size_t)> write;
    bool appended;
    std::optional<int> failure;
    std::int64_t frames;
  } cases[] = {
      {"interrupted writes are retried",
       [](int call, int fd, const void* b, std::size_t n) -> ssize_t {
         // Calls 1 and 2 are the first two attempts to write the samples; the third attempt goes
         // through.
         if (call == 1 || call == 2) {
           errno = EINTR;
           return -1;
         }
         return pass(fd, b, n);
       },
       true, std::nullopt, 4},
      {"short writes continue",
       [](int call, int fd, const void* b, std::size_t n) {
         // The 16 bytes go out three at a time, so writes end in the middle of samples and the
         // writer has to resume at the exact byte.
         return pass(fd, b, call == 0 ? n : std::min<std::size_t>(n, 3));
       },
       true, std::nullopt, 4},
      {"a write of 0 bytes is an input-output error",
       [](int call, int fd, const void* b, std::size_t n) -> ssize_t { return call == 0 ? pass(fd, b, n) : 0; }, false,
       EIO, 0},
      // 5 bytes reach the file before the disk fills: the partial frames are cut off.
      {"a failure mid-way keeps the whole frames",
       [](int call, int fd, const void* b, std::size_t n) -> ssize_t {
         // The append never completes, so the expected frame count stays 0 and the file shrinks
         // back to its 44-byte header.
         if (call == 1) return pass(fd, b, 5);
         if (call == 2) {
           errno = ENOSPC;
           return -1;
         }
         return pass(fd, b, n);
       },
       false, ENOSPC, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".wav");
    FaultyIO faulty{c.write};
    WavFile file(path, 2, faulty.io());
    const std::vector<std::int16_t> samples{1, -1, 2, -2, 3, -3, 4, -4};
    EXPECT_EQ(file.append(samples), c.appended);
    EXPECT_EQ(file.failure(), c.failure);
    EXPECT_EQ(file.frames(), c.frames);
    // A failed file is a valid WAV file of the frames written even before it is finished.
    if (c.appended) file.finish();
    auto wav = testing::read_wav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->frames(), static_cast<std::size_t>(c.frames));
    // An exact size check: bytes left over from a broken write would show here even if the header
    // ignored them.
    EXPECT_EQ(bytes_of(path).size(), 44u + static_cast<std::size_t>(c.frames) * 4);
    if (c.failure) {
      EXPECT_FALSE(file.append(samples));  // a failed file takes nothing more
      EXPECT_FALSE(file.appendSilence(10));
    }
  }
}

TEST_F(WavFileTest, CreationFailures) {
  { WavFile first(path_, 1); }
  // On Linux errno 17 is EEXIST: an existing recording is refused, not overwritten.
  EXPECT_EQ(creation_error(path_, 1), "cannot create mic.wav (errno 17)");
  ASSERT_EQ(::symlink(path_.c_str(), dir_.file("link.wav").c_str()), 0);
  // The link itself counts as an existing file, so creation does not write through it, and the
  // message names the link rather than its target.
  EXPECT_EQ(creation_error(dir_.file("link.wav"), 1), "cannot create link.wav (errno 17)");
  // Even the header cannot be written, so the constructor throws after the file has already been
  // created.
  FaultyIO full{[](int, int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  }};
  // Counts this process's open descriptors. The one used for reading the directory is included
  // both times and cancels out.
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = open_descriptors();
  EXPECT_EQ(creation_error(dir_.file("full.wav"), 2, full.io()), "cannot write full.wav");
  EXPECT_EQ(open_descriptors(), before);  // the descriptor is not leaked
  EXPECT_TRUE(std::filesystem::exists(dir_.file("full.wav")));
}

TEST_F(WavFileTest, SilenceIsSparseWhereTheFileCanGrow) {
  WavFile file(path_, 1);
  // Zero or negative lengths are refused and add nothing.
  EXPECT_FALSE(file.appendSilence(0));
  EXPECT_FALSE(file.appendSilence(-3));
  const std::vector<std::int16_t> one{9};
  ASSERT_TRUE(file.append(one));
  ASSERT_TRUE(file.appendSilence(480'000));  // also past the header refresh
  ASSERT_TRUE(file.append(one));
  // The refresh happened during the silence, at 1 + 480,000 frames. The sample appended afterwards
  // is not in the header until the file is finished.
  EXPECT_EQ(le32(&bytes_of(path_)[40]), 2u * 480'001);
  file.finish();
  // Finishing twice is allowed and changes nothing, but a finished file takes no more samples.
  file.finish();
  EXPECT_FALSE(file.append(one));
  auto wav = testing::read_wav(path_);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->frames(), 480'002u);
  EXPECT_EQ(wav->sample16(0), 9);
  EXPECT_EQ(wav->sample16(240'000), 0);
  EXPECT_EQ(wav->sample16(480'001), 9);
}

TEST_F(WavFileTest, SilenceIsWrittenAsZerosWithinItsBudget) {
  // The file cannot grow sparsely and each write takes 0.3 s: the first stretch of two
  // chunks is written (starting each within the budget of 0.5 s), after which the budget is
  // spent and silence fails at once, leaving the file healthy for samples.
  FaultyIO slow{[](int call, int fd, const void* b, std::size_t n) {
                  if (call > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  return pass(fd, b, n);
                },
                [](int, std::int64_t) {
                  // Refusing to grow forces the fallback of writing real zeros.
                  errno = EOPNOTSUPP;
                  return -1;
                }};
  WavFile file(path_, 2, slow.io());
  // Zeros go out in chunks of at most 48,000 frames. The second chunk starts after about 0.3 s,
  // still within the budget, and ends at about 0.6 s, which uses it up.
  ASSERT_TRUE(file.appendSilence(50'000));
  EXPECT_EQ(slow.calls, 3);  // header, 48,000 and 2,000 frames
  EXPECT_EQ(file.frames(), 50'000);
  EXPECT_FALSE(file.appendSilence(10));
  // The count has not moved: the refused silence did not even attempt a write.
  EXPECT_EQ(slow.calls, 3);
  EXPECT_EQ(file.failure(), std::nullopt);
  const std::vector<std::int16_t> frame{5, 6};
  EXPECT_TRUE(file.append(frame));
  file.finish();
  auto wav = testing::read_wav(path_);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->frames(), 50'001u);
  // Samples are indexed as channels times frame plus channel, so this is the second channel of the
  // last silent frame.
  EXPECT_EQ(wav->sample16(2 * 49'999 + 1), 0);
  EXPECT_EQ(wav->sample16(2 * 50'000 + 1), 6);
}

TEST_F(WavFileTest, FailedZeroWritingCutsBackToTheLastWholeFrame) {
  FaultyIO failing{[](int call, int fd, const void* b, std::size_t n) -> ssize_t {
                     if (call < 2) return pass(fd, b, n);
                     // An odd count stops inside a sample: 1,001 of the 2,000 bytes are 500 frames
                     // and half of another.
                     if (call == 2) return pass(fd, b, 1001);  // part of the silence, then the disk is full
                     errno = ENOSPC;
                     return -1;
                   },
                   [](int, std::int64_t) { return -1; }};
  WavFile file(path_, 1, failing.io());
  const std::vector<std::int16_t> one{3};
  ASSERT_TRUE(file.append(one));
  EXPECT_FALSE(file.appendSilence(1000));
  EXPECT_EQ(file.failure(), std::nullopt);  // silence that failed does not fail the file
  EXPECT_EQ(file.frames(), 1);
  // The 44-byte header plus the single 2-byte frame: all of the partly written silence is gone
  // again.
  EXPECT_EQ(bytes_of(path_).size(), 46u);
}

}  // namespace
}  // namespace qmaudio
