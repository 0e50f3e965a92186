#pragma once
// One audio segment of a video monitor: a 48 kHz 16-bit PCM WAV file that stays readable
// while it grows. The header is rewritten every 10 s of audio; after a failed write the
// file is cut back to the last whole frame under a correct header. Silence is added as a
// sparse extension where the file system allows, otherwise written as zeros within a
// budget of 0.5 s for the file's whole life, so a slow disk cannot hold up the audio queue.
// Used by one audio sink on its serial queue; no lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qmaudio {

// The two file calls a writer makes through its owner, replaceable to inject faults.
struct WavIO {
  // Bytes written, or −1 with errno set.
  std::function<ssize_t(int fd, const void* bytes, std::size_t count)> write;
  // Sets the file's length: 0, or −1 with errno set.
  std::function<int(int fd, std::int64_t length)> grow;

  // write(2) and ftruncate(2).
  static WavIO posix();
};

class WavFile {
 public:
  static constexpr std::int64_t kSampleRate = 48000;
  // The header is rewritten once more than this many frames are not yet described by it.
  static constexpr std::int64_t kHeaderRefreshFrames = 479'999;
  static constexpr double kZeroWritingBudgetSeconds = 0.5;
  static constexpr std::int64_t kZeroChunkFrames = 48000;

  // Creates `path` (exclusively, never through a link, mode 0600) with an empty header.
  // Channel counts below 1 count as 1. Throws CaptureError.
  WavFile(const std::string& path, int channels, WavIO io = WavIO::posix());
  // Closes the descriptor without a final header when not finished.
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Interleaved samples, a whole number of frames; true when all were written.
  bool append(std::span<const std::int16_t> samples);
  bool appendSilence(std::int64_t frames);
  // The final header, flushed to storage, and the descriptor closed; once.
  void finish();

  // errno of the write that failed; nothing while the file is healthy.
  std::optional<int> failure() const { return failure_; }
  std::int64_t frames() const { return frames_; }
  int channels() const { return channels_; }
  int headerBytes() const { return headerBytes_; }

  // 44 bytes of plain PCM for 1 or 2 channels, 68 of the extensible format from 3.
  static std::vector<std::uint8_t> header(std::int64_t dataBytes, int channels);

 private:
  bool writeAll(const std::uint8_t* bytes, std::size_t count, int& error);
  void writeHeader();
  void trim();
  std::int64_t length() const;
  void refreshHeaderWhenDue();

  int channels_;
  int headerBytes_;
  int fd_ = -1;
  WavIO io_;
  std::int64_t frames_ = 0;
  std::int64_t framesAtHeader_ = 0;
  std::optional<int> failure_;
  double zeroWritingLeft_ = kZeroWritingBudgetSeconds;
};

}  // namespace qmaudio
