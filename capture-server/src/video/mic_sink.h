#pragma once
// The writer behind both audio sources of a video monitor (a microphone, the system
// sound): it takes interleaved float buffers of any channel count and rate, each stamped
// with the host time of its first frame, feeds the source's monitor and level meter, and
// while a segment records writes the chosen channels into the segment's 48 kHz 16-bit WAV
// file. It places every buffer on the monitor's timeline (trimming what lies before the
// segment's start, filling gaps, and for system sound covering silence from the start to
// the segment's end), converts rates, and turns write errors into a failed source.
// Everything runs on the sink's serial queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/os/audio_files.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/video/source_monitor.h"
#include "capture-server/src/video/source_stats.h"
#include "capture-server/src/video/wav_file.h"

namespace qmaudio {

class MicSink : public std::enable_shared_from_this<MicSink> {
 public:
  static constexpr double kFileRate = 48000.0;
  // A microphone gap up to this long is left as it is.
  static constexpr std::uint64_t kGapToleranceNs = 100'000'000;
  static constexpr const char* kDiskFull = "disk_full";
  static constexpr const char* kWriteFailed = "write_failed";

  // `converters` builds the rate converters (none: only 48 kHz input can be written).
  MicSink(std::shared_ptr<SourceMonitor> monitor, std::shared_ptr<SourceStats> stats, std::string label,
          bool coversSilence, std::shared_ptr<IAudioFiles> converters, WavIO disk = WavIO::posix());

  // Asynchronous: a buffer of whole frames, `channels` > 0, `rate` > 0.
  void write(std::vector<float> samples, int channels, double rate, std::uint64_t hostNs, std::uint64_t arrivalNs);
  // Asynchronous: opens the gate at t0Ns and the segment's file with the picked channels
  // (none: metering only, no file).
  void beginWriting(std::string url, std::uint64_t t0Ns, std::vector<int> channels);
  // Synchronous: finishes the segment's file (covering silence up to `endNs` for system
  // sound) and closes the gate; whether a file was open.
  bool cut(std::optional<std::uint64_t> endNs);
  // Synchronous: ends the sink for good; whether it holds a file.
  bool finish(std::optional<std::uint64_t> endNs);
  // Synchronous: the frame count of the last finished file.
  std::int64_t lastFileFrames();

  // The file format for `channels` channels at `rate`; nothing below one channel.
  static std::optional<AudioFormat> format(double rate, int channels);
  // A float sample as a 16-bit one: ×32767, rounded, clamped; NaN is silence.
  static std::int16_t toInt16(float sample);
  // ⌈(t0Ns − hostNs) × rate / 10^9⌉ frames for a buffer starting before t0, saturating
  // instead of wrapping for very stale times.
  static std::uint64_t headSkip(std::uint64_t hostNs, std::uint64_t t0Ns, double rate);

 private:
  struct Buffer {
    std::vector<float> samples;
    int channels = 0;
    double rate = 0;
    std::uint64_t hostNs = 0;
    std::uint64_t arrivalNs = 0;
  };

  void deliver(Buffer buffer);
  void open(const std::string& url, std::uint64_t t0Ns, std::vector<int> channels);
  void writeBuffer(Buffer buffer);
  bool useRate(double rate, std::int64_t frames);
  void place(std::uint64_t start);
  void appendPicked(const std::vector<float>& picked, std::int64_t frames);
  void appendZeros(std::int64_t frames);
  void convert(const std::vector<float>* samples, std::int64_t frames, bool endOfStream);
  void flush();
  void cover(std::optional<std::uint64_t> endNs);
  bool fillSilence(std::uint64_t from, std::uint64_t to);
  void stopWriting(int error);
  void addLost(std::int64_t frames);
  std::uint64_t nextInstant() const;
  void log(const std::string& text) const;

  const std::shared_ptr<SourceMonitor> monitor_;
  const std::shared_ptr<SourceStats> stats_;
  const std::string label_;
  const bool coversSilence_;
  const std::shared_ptr<IAudioFiles> converters_;
  const WavIO disk_;
  const std::shared_ptr<DispatchQueue> queue_;

  std::vector<int> pick_;
  std::optional<AudioFormat> target_;
  std::unique_ptr<WavFile> wav_;
  WriteGate gate_;
  std::optional<Buffer> pending_;
  std::unique_ptr<IAudioConverter> converter_;
  double sourceRate_ = 0;
  std::optional<std::uint64_t> firstNs_;
  bool heard_ = false;
  std::int64_t framesFinished_ = 0;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace qmaudio
