/*
 * Writes a growing PCM WAV file whose header is brought up to date from time to time. The
 * constructor writes a header for zero frames, append() and appendSilence() extend the data at the
 * file position, and finish() writes the last header and closes. frames_ is the reference for
 * everything else: length() and the header sizes derive from it, and it advances only after a
 * complete write, so trim() can cut back to it. A failed sample write sets failure_, after which
 * both append calls refuse; finish() still works.
 */
#include "capture-server/src/video/wav_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/files/recording_file.h"

namespace qmaudio {

namespace {

// Low byte first; bits above the lower 16 are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first, so 0x12345678 is stored as 78 56 34 12.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// Sizes beyond 32 bits read as the maximum, negative ones as 0.
void putSize(std::vector<std::uint8_t>& out, std::int64_t value) {
  put32(out, static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 0xFFFFFFFFLL)));
}

// Copies four characters and leaves out the terminator.
void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71, in its stored byte order.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

WavIO WavIO::posix() {
  return {[](int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); },
          [](int fd, std::int64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }};
}

// The RIFF size counts what follows its own field: 4 + (8 + 16) + 8 = 36 bytes besides the data,
// or 60 with the 40-byte format chunk. One second of stereo has 192000 data bytes, so the fields
// read 192036 and 192000, with 4 bytes per frame.
std::vector<std::uint8_t> WavFile::header(std::int64_t dataBytes, int channels) {
  const bool extensible = channels >= 3;
  const auto ch = static_cast<std::uint32_t>(channels);
  std::vector<std::uint8_t> out;
  out.reserve(68);
  putTag(out, "RIFF");
  putSize(out, dataBytes + (extensible ? 60 : 36));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, extensible ? 40 : 16);
  put16(out, extensible ? 0xFFFE : 1);
  put16(out, ch);
  put32(out, static_cast<std::uint32_t>(kSampleRate));
  put32(out, ch * static_cast<std::uint32_t>(kSampleRate) * 2);
  put16(out, ch * 2);
  put16(out, 16);
  if (extensible) {
    // Bytes of extension that follow: 2 + 4 + 16.
    put16(out, 22);
    put16(out, 16);
    put32(out, 0);  // no speaker positions
    out.insert(out.end(), std::begin(kPcmSubFormat), std::end(kPcmSubFormat));
  }
  putTag(out, "data");
  putSize(out, dataBytes);
  return out;
}

WavFile::WavFile(const std::string& path, int channels, WavIO io)
    : channels_(std::max(1, channels)), headerBytes_(channels_ < 3 ? 44 : 68), io_(std::move(io)) {
  fd_ = create_recording_file(path);
  if (fd_ < 0) throw cannot_create(path, errno);
  const auto empty = header(0, channels_);
  int error = 0;
  if (!writeAll(empty.data(), empty.size(), error)) {
    // A constructor that throws has no destructor to run; the file itself stays.
    ::close(fd_);
    throw CaptureError{"cannot write " + file_name_of(path)};
  }
}

WavFile::~WavFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Continues after short writes and interrupted calls. A write of 0 bytes is reported as EIO, since
// retrying it could loop forever. On failure part of the data may already be in the file, which is
// why callers trim.
bool WavFile::writeAll(const std::uint8_t* bytes, std::size_t count, int& error) {
  while (count > 0) {
    const ssize_t written = io_.write(fd_, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (written == 0) {
      error = EIO;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

std::int64_t WavFile::length() const { return headerBytes_ + frames_ * 2 * channels_; }

// pwrite() leaves the file position alone, so the next samples still go to the end. The result is
// ignored, and the next refresh is counted from here either way.
void WavFile::writeHeader() {
  const auto bytes = header(frames_ * 2 * channels_, channels_);
  [[maybe_unused]] const ssize_t ignored = ::pwrite(fd_, bytes.data(), bytes.size(), 0);
  framesAtHeader_ = frames_;
}

void WavFile::refreshHeaderWhenDue() {
  // Due from 480000 new frames, which is 10 s at 48 kHz.
  if (frames_ - framesAtHeader_ > kHeaderRefreshFrames) writeHeader();
}

// The seek matters as much as the cut: truncating does not move the position, and a later write
// past the end would leave a gap.
void WavFile::trim() {
  // Drops a partly written frame or stretch of silence.
  [[maybe_unused]] const int truncated = ::ftruncate(fd_, static_cast<off_t>(length()));
  ::lseek(fd_, static_cast<off_t>(length()), SEEK_SET);
}

bool WavFile::append(std::span<const std::int16_t> samples) {
  if (fd_ < 0 || failure_ || samples.empty()) return false;
  int error = 0;
  // Little-endian samples, as on every host this program runs on.
  if (!writeAll(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes(), error)) {
    failure_ = error;
    trim();
    writeHeader();
    return false;
  }
  // Samples are counted over all channels: 960 stereo samples are 480 frames. A partial frame
  // would be rounded away here while its bytes stay in the file.
  frames_ += static_cast<std::int64_t>(samples.size()) / channels_;
  refreshHeaderWhenDue();
  return true;
}

bool WavFile::appendSilence(std::int64_t n) {
  if (fd_ < 0 || failure_ || n < 1) return false;
  const std::int64_t end = headerBytes_ + (frames_ + n) * 2 * channels_;
  // Growing the file does not move the position, hence the seek. One second added to one second of
  // mono ends at 44 + 96000 * 2 = 192044.
  const bool sparse = io_.grow(fd_, end) == 0 && ::lseek(fd_, static_cast<off_t>(end), SEEK_SET) == end;
  if (!sparse) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(kZeroChunkFrames * 2 * channels_), 0);
    bool written = true;
    for (std::int64_t remaining = n; remaining > 0;) {
      int error = 0;
      const std::int64_t k = std::min(remaining, kZeroChunkFrames);
      // The budget is checked before each chunk of up to one second of audio, not during a write.
      if (!(zeroWritingLeft_ > elapsed()) ||
          !writeAll(zeros.data(), static_cast<std::size_t>(k * 2 * channels_), error)) {
        written = false;
        break;
      }
      remaining -= k;
    }
    // Charged on success and failure alike. Once it is used up, silence that cannot be added
    // sparsely fails at once.
    zeroWritingLeft_ -= elapsed();
    if (!written) {
      // failure_ stays unset, so samples can still be appended after the last whole frame.
      trim();
      return false;
    }
  }
  frames_ += n;
  refreshHeaderWhenDue();
  return true;
}

void WavFile::finish() {
  if (fd_ < 0) return;
  writeHeader();
  ::fsync(fd_);
  ::close(fd_);
  // Makes a second finish() and later appends do nothing, and keeps the destructor from closing
  // the descriptor again.
  fd_ = -1;
}

}  // namespace qmaudio
