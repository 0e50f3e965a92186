/*
 * Meters incoming buffers and writes the picked channels as 48 kHz Int16 frames on a continuous
 * timeline. write() and beginWriting() queue their work, while cut() and finish() wait for it, so
 * buffers, file and converter are touched on one serial queue only. A buffer goes through
 * deliver(), then writeBuffer(), which trims what lies before the segment's start, readies a
 * converter, fills any gap and appends. The statistics are shared with other code and are changed
 * under their own lock. cut() readies the sink for another segment; after finish() it takes
 * nothing more.
 */
#include "capture-server/src/video/mic_sink.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/mic_channels.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
// Silence and gaps are written in pieces of this many frames, so a long gap never needs
// one long buffer.
constexpr std::int64_t kZeroChunkFrames = 48000;

std::int64_t rounded(double value) { return static_cast<std::int64_t>(std::llround(value)); }

// Moves a time forward only: raising 500 to 400 leaves 500. The caller holds the stats lock.
void raise(std::optional<std::uint64_t>& field, std::uint64_t value) {
  if (!field || *field < value) field = value;
}

// The first sample of a file turns an opening or monitoring source into a recording one.
void firstSample(SourceStats& stats, std::uint64_t ns) {
  // The caller holds the stats lock. A source that has already failed keeps its state, since only
  // opening and monitoring turn into recording.
  if (stats.firstSampleNs) return;
  stats.firstSampleNs = ns;
  if (stats.state == RecorderState::opening || stats.state == RecorderState::monitoring)
    stats.state = RecorderState::recording;
}

}  // namespace

MicSink::MicSink(std::shared_ptr<SourceMonitor> monitor, std::shared_ptr<SourceStats> stats, std::string label,
                 bool coversSilence, std::shared_ptr<IAudioFiles> converters, WavIO disk)
    : monitor_(std::move(monitor)),
      stats_(std::move(stats)),
      label_(std::move(label)),
      coversSilence_(coversSilence),
      converters_(std::move(converters)),
      disk_(std::move(disk)),
      queue_(make_serial_queue("quillmarsh-audio.video-mic.sink", QualityOfService::user_interactive)) {}

// Checked before the cast, which would turn a negative count into a huge unsigned one.
std::optional<AudioFormat> MicSink::format(double rate, int channels) {
  if (channels < 1) return std::nullopt;
  return AudioFormat{rate, static_cast<std::uint32_t>(channels)};
}

// 1.0 becomes 32767, −1.0 becomes −32767 and 2.0 is clamped to 32767. NaN is handled first because
// clamping lets it through and converting it to an integer is undefined.
std::int16_t MicSink::toInt16(float sample) {
  if (std::isnan(sample)) return 0;
  const double scaled = std::round(static_cast<double>(sample) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Frames to drop so that the first one kept is not earlier than t0Ns, hence the rounding up. At
// 48000 Hz, 10,000,000 ns behind gives exactly 480 frames, and one nanosecond more gives 481.
std::uint64_t MicSink::headSkip(std::uint64_t hostNs, std::uint64_t t0Ns, double rate) {
  if (hostNs >= t0Ns || !(rate > 0)) return 0;
  const std::uint64_t behind = t0Ns - hostNs;
  const double whole = std::floor(rate);
  if (whole == rate && rate <= static_cast<double>(std::numeric_limits<std::uint64_t>::max() >> 1)) {
    // Exact in 128 bits: up to 2^64 ns times a 64-bit rate.
    const unsigned __int128 product = static_cast<unsigned __int128>(behind) * static_cast<std::uint64_t>(rate);
    const unsigned __int128 frames = (product + kNsPerSecond - 1) / kNsPerSecond;
    if (frames > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(frames);
  }
  const long double frames = std::ceil(static_cast<long double>(behind) * rate / 1e9L);
  if (frames >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

void MicSink::log(const std::string& text) const { write_standard_error("[audio] " + label_ + ": " + text + "\n"); }

void MicSink::write(std::vector<float> samples, int channels, double rate, std::uint64_t hostNs,
                    std::uint64_t arrivalNs) {
  // The task holds a shared reference, so the sink outlives its queued buffers; it must therefore
  // be owned by a shared_ptr.
  queue_->async([self = shared_from_this(), buffer = Buffer{std::move(samples), channels, rate, hostNs,
                                                            arrivalNs}]() mutable { self->deliver(std::move(buffer)); });
}

// Runs behind the buffers queued earlier, so the newest of them is already in pending_ when open()
// looks there.
void MicSink::beginWriting(std::string url, std::uint64_t t0Ns, std::vector<int> channels) {
  queue_->async([self = shared_from_this(), url = std::move(url), t0Ns, channels = std::move(channels)]() mutable {
    self->open(url, t0Ns, std::move(channels));
  });
}

bool MicSink::cut(std::optional<std::uint64_t> endNs) {
  bool hadFile = false;
  queue_->sync([&] {
    if (finished_) return;
    hadFile = wav_ != nullptr;
    // The converter's tail must reach the file first, because cover() works out the remaining
    // silence from the frame count. Only then can the file be finished.
    flush();
    cover(endNs);
    if (wav_) wav_->finish();
    wav_.reset();
    // With the gate closed, later buffers are still metered, and the newest one is held until the
    // next open().
    gate_ = WriteGate{};
    pick_.clear();
    target_.reset();
    converter_.reset();
    sourceRate_ = 0;
    firstNs_.reset();
    heard_ = false;
    broken_ = false;
    pending_.reset();
  });
  return hadFile;
}

// May be called again: the file object is kept, so a repeated call gives the same answer without
// finishing the file twice.
bool MicSink::finish(std::optional<std::uint64_t> endNs) {
  bool holdsFile = false;
  queue_->sync([&] {
    if (!finished_) {
      flush();
      cover(endNs);
      if (wav_) wav_->finish();
      pending_.reset();
      finished_ = true;
    }
    holdsFile = wav_ != nullptr;
  });
  return holdsFile;
}

std::int64_t MicSink::lastFileFrames() {
  std::int64_t frames = 0;
  queue_->sync([&] { frames = framesFinished_; });
  return frames;
}

void MicSink::deliver(Buffer buffer) {
  if (finished_) return;
  monitor_->delivered(buffer.hostNs);
  if (const auto& levels = monitor_->levels) {
    if (levels->channelCount() != buffer.channels) levels->reconfigure(buffer.channels);
    // The division needs at least one channel, which the recorder's callback checks before it
    // calls write().
    levels->feed(buffer.samples.data(), buffer.samples.size(),
                 static_cast<std::int64_t>(buffer.samples.size() / static_cast<std::size_t>(buffer.channels)));
  }
  if (!gate_.t0Ns) {
    // Only the newest buffer is held, each one replacing the last. It may span the segment's
    // start, and its audio would otherwise be missing from the head of the file.
    pending_ = std::move(buffer);
    return;
  }
  writeBuffer(std::move(buffer));
}

void MicSink::open(const std::string& url, std::uint64_t t0Ns, std::vector<int> channels) {
  // A second call is ignored until cut() clears the gate. As the gate is set before anything can
  // fail, a failed open leaves no file and writeBuffer() drops what follows.
  if (finished_ || gate_.t0Ns) return;
  gate_.t0Ns = t0Ns;
  pick_ = std::move(channels);
  // Taken out of the optional by value: the buffer that arrived before the file is written
  // once the file exists.
  const bool hasHeld = pending_.has_value();
  Buffer held = hasHeld ? std::move(*pending_) : Buffer{};
  pending_.reset();
  if (pick_.empty()) return;
  const int count = static_cast<int>(pick_.size());
  target_ = format(kFileRate, count);
  if (!target_) {
    log("no 48 kHz Int16 format for " + std::to_string(count) + " channel(s)");
    stats_->fail(RecorderFailure::writerFailed);
    return;
  }
  struct stat existing {};
  // lstat does not follow links, so even a symbolic link with a missing target counts as an
  // existing file.
  if (::lstat(url.c_str(), &existing) == 0) {
    log("the segment's file is already there");
    stats_->fail(RecorderFailure::exists);
    return;
  }
  try {
    wav_ = std::make_unique<WavFile>(url, count, disk_);
  } catch (const CaptureError& error) {
    log(error.description);
    stats_->fail(RecorderFailure::writerFailed);
    return;
  }
  if (coversSilence_) {
    // When silence is covered the timeline begins at the segment's start, even if no buffer ever
    // arrives.
    firstNs_ = t0Ns;
    std::lock_guard guard(stats_->lock);
    firstSample(*stats_, t0Ns);
    raise(stats_->lastSampleNs, t0Ns);
  }
  if (hasHeld) writeBuffer(std::move(held));
}

void MicSink::addLost(std::int64_t frames) {
  std::lock_guard guard(stats_->lock);
  if (!stats_->rolledFailed) stats_->framesLost += std::max<std::int64_t>(frames, 0);
}

// The time just after the last frame in the file: 72000 frames put it 1.5 s after firstNs_, which
// must be set. The product is taken in 128 bits because it would outgrow 64 after about 106 hours
// of audio.
std::uint64_t MicSink::nextInstant() const {
  const std::int64_t frames = wav_ ? wav_->frames() : 0;
  const unsigned __int128 ns = static_cast<unsigned __int128>(frames) * kNsPerSecond / 48000;
  return *firstNs_ + static_cast<std::uint64_t>(ns);
}

void MicSink::writeBuffer(Buffer buffer) {
  const int c = buffer.channels;
  const double r = buffer.rate;
  if (c <= 0 || !(r > 0)) return;
  const std::int64_t n = static_cast<std::int64_t>(buffer.samples.size() / static_cast<std::size_t>(c));
  if (n < 1) return;
  const std::uint64_t h = buffer.hostNs;
  // The time of the last frame, not the buffer's end: 480 frames at 48000 Hz end 479 frame lengths
  // after h. A buffer whose last frame precedes t0 is dropped without counting as lost.
  const std::uint64_t last = h + static_cast<std::uint64_t>(static_cast<double>(n - 1) / r * 1e9);
  if (!wav_ || !gate_.t0Ns) return;
  const std::uint64_t t0 = *gate_.t0Ns;
  if (last < t0) return;
  if (broken_) {
    // Losses are counted in file frames, so 441 frames at 44100 Hz count as 480.
    addLost(rounded(static_cast<double>(n) * kFileRate / r));
    return;
  }

  std::uint64_t start = h;
  std::int64_t m = n;
  // For 512 frames at 48000 Hz starting 10 ms before t0, 480 are erased and 32 remain, with start
  // moved to t0.
  if (h < t0) {
    const std::uint64_t skip = headSkip(h, t0, r);
    if (skip >= static_cast<std::uint64_t>(n)) return;
    buffer.samples.erase(buffer.samples.begin(), buffer.samples.begin() + static_cast<std::ptrdiff_t>(skip) * c);
    start = h + static_cast<std::uint64_t>(rounded(static_cast<double>(skip) / r * 1e9));
    m = n - static_cast<std::int64_t>(skip);
  }

  // Comes before place(), since a change of rate flushes the old converter into the file and
  // place() measures gaps from the file's length.
  if (!useRate(r, m)) return;
  place(start);
  heard_ = true;
  const std::vector<float> picked = MicChannels::select(buffer.samples, c, pick_);
  // Taken after place(), so gap frames and a flushed tail are not counted as written from this
  // buffer.
  const std::int64_t before = wav_->frames();
  if (converter_) {
    convert(&picked, m, false);
  } else {
    appendPicked(picked, m);
  }
  const std::int64_t written = wav_->frames() - before;
  const bool failed = wav_->failure().has_value();
  {
    std::lock_guard guard(stats_->lock);
    // A converter may hold its input back, so a buffer can add no frames yet; the first-sample
    // time then waits for one that does.
    if (written > 0) {
      firstSample(*stats_, start);
      if (!stats_->firstArrivalLatencyNs)
        stats_->firstArrivalLatencyNs = static_cast<std::int64_t>(buffer.arrivalNs - start);
      raise(stats_->lastSampleNs, start);
      stats_->framesWritten += written;
    }
    if (!failed) raise(stats_->endNs, start + static_cast<std::uint64_t>(static_cast<double>(m) / r * 1e9));
  }
  if (failed) {
    // If 480 file frames were due and 100 were written before the failure, 380 count as lost.
    addLost(rounded(static_cast<double>(m) * kFileRate / r) - written);
    stopWriting(*wav_->failure());
  }
}

// The converter for a buffer at `rate`; false when the buffer cannot be written (the
// segment is then broken and its `frames` count as lost).
bool MicSink::useRate(double rate, std::int64_t frames) {
  // At the file's own rate no converter is needed. On any change the old converter is drained
  // first, so its tail stays ahead of the new audio.
  if (rate == sourceRate_ && (converter_ || rate == kFileRate)) return true;
  flush();
  sourceRate_ = rate;
  if (rate == kFileRate) return true;
  const int count = static_cast<int>(pick_.size());
  const std::optional<AudioFormat> input = format(rate, count);
  if (target_ && input && converters_) converter_ = converters_->make_converter(*input, kFileRate, false);
  if (converter_) return true;
  log("no converter from " + HALInput::rate_text(rate) + " Hz to 48000 Hz for " + std::to_string(count) +
      " channel(s)");
  broken_ = true;
  stats_->fail(RecorderFailure::writerFailed);
  addLost(rounded(static_cast<double>(frames) * kFileRate / rate));
  return false;
}

// Puts a buffer starting at `start` on the file's timeline: the file's first instant, a
// gap filled, or for system sound the silence since the segment's start.
void MicSink::place(std::uint64_t start) {
  if (!firstNs_) {
    firstNs_ = start;
    return;
  }
  const std::uint64_t e = nextInstant();
  if (!coversSilence_ || heard_) {
    // A start that is early or within the tolerance is appended directly, which absorbs timing
    // jitter. The check also keeps the unsigned start − e below from wrapping.
    if (start <= e + kGapToleranceNs) return;
    // A gap of 500 ms, if above the tolerance, becomes 24000 frames.
    const auto gap = static_cast<std::int64_t>(static_cast<double>(start - e) / 1e9 * kFileRate);
    if (gap <= 0) return;
    if (coversSilence_) {
      if (!wav_->appendSilence(gap)) {
        std::lock_guard guard(stats_->lock);
        if (!wav_->failure()) stats_->paddingFailed = true;
        return;
      }
    } else {
      appendZeros(gap);
    }
    std::lock_guard guard(stats_->lock);
    stats_->gapFrames += gap;
    return;
  }
  // If the leading silence cannot be added, the timeline is moved to begin at this buffer, so
  // nextInstant() still matches the frames in the file.
  if (!fillSilence(e, start)) {
    firstNs_ = start;
    std::lock_guard guard(stats_->lock);
    stats_->firstSampleNs = start;
  }
}

void MicSink::appendPicked(const std::vector<float>& picked, std::int64_t frames) {
  const std::size_t count = std::min(picked.size(), static_cast<std::size_t>(frames) * pick_.size());
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = toInt16(picked[i]);
  wav_->append(samples);
}

// One block of zeros serves every piece: 100000 frames go out as 48000, 48000 and 4000. A write
// failure ends the loop early.
void MicSink::appendZeros(std::int64_t frames) {
  const std::vector<std::int16_t> zeros(static_cast<std::size_t>(std::min(frames, kZeroChunkFrames)) * pick_.size(),
                                        0);
  for (std::int64_t left = frames; left > 0 && !wav_->failure();) {
    const std::int64_t piece = std::min(left, kZeroChunkFrames);
    wav_->append(std::span(zeros.data(), static_cast<std::size_t>(piece) * pick_.size()));
    left -= piece;
  }
}

// Feeds one buffer through the converter and appends whatever comes out. With null samples and
// endOfStream set, it drains what the converter still holds.
void MicSink::convert(const std::vector<float>* samples, std::int64_t frames, bool endOfStream) {
  if (!converter_ || !wav_ || !target_) return;
  const std::uint32_t p = static_cast<std::uint32_t>(pick_.size());
  std::optional<FloatPCMBuffer> input;
  if (samples && frames >= 1) {
    input.emplace(AudioFormat{sourceRate_, p}, static_cast<std::uint32_t>(frames));
    input->frameLength = static_cast<std::uint32_t>(frames);
    const std::size_t values = std::min(static_cast<std::size_t>(frames) * p, samples->size());
    // Splits interleaved values into channels: with two channels, value 5 goes to channel 1, frame
    // 2.
    for (std::size_t i = 0; i < values; ++i) input->channels[i % p][i / p] = (*samples)[i];
  }
  // 441 frames at 44100 Hz give room for 480 + 1024 = 1504 frames; the loop below collects any
  // further output.
  const auto capacity = static_cast<std::uint32_t>(
      samples ? std::floor(static_cast<double>(frames) * kFileRate / std::max(sourceRate_, 1.0)) + 1024 : 1024);
  bool handed = false;
  // Hands the input over once. Later pulls report noDataNow, which keeps the stream open for the
  // next buffer, or endOfStream, which makes the converter give up its tail.
  const IAudioConverter::InputBlock pull = [&](std::uint32_t, AudioConverterInputStatus& status) -> const FloatPCMBuffer* {
    if (!handed && input) {
      handed = true;
      status = AudioConverterInputStatus::haveData;
      return &*input;
    }
    status = endOfStream ? AudioConverterInputStatus::endOfStream : AudioConverterInputStatus::noDataNow;
    return nullptr;
  };
  for (;;) {
    Int16PCMBuffer output(*target_, capacity);
    std::optional<std::string> error;
    const AudioConverterOutputStatus status = converter_->convert(output, pull, error);
    if (status == AudioConverterOutputStatus::error) return;
    if (output.frameLength > 0)
      wav_->append(std::span(output.samples.data(), static_cast<std::size_t>(output.frameLength) * p));
    if (status != AudioConverterOutputStatus::haveData) return;
  }
}

// The converter is dropped after its end of stream, so the next buffer that needs one gets a fresh
// converter.
void MicSink::flush() {
  if (!converter_) return;
  convert(nullptr, 0, true);
  converter_.reset();
  if (wav_ && wav_->failure()) stopWriting(*wav_->failure());
}

// Extends a silence-covering file to endNs, then records its length. It must follow flush(), or
// the converter's tail would be counted as missing time. Without an end time only the length is
// recorded.
void MicSink::cover(std::optional<std::uint64_t> endNs) {
  if (coversSilence_ && !broken_ && endNs && wav_ && !wav_->failure() && firstNs_) {
    const std::uint64_t e = nextInstant();
    if (e < *endNs && fillSilence(e, *endNs)) {
      std::lock_guard guard(stats_->lock);
      raise(stats_->endNs, *endNs);
    }
  }
  // The frame count of the file as it is finished, silence included.
  framesFinished_ = wav_ ? wav_->frames() : 0;
}

bool MicSink::fillSilence(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return true;
  const std::int64_t frames = rounded(static_cast<double>(to - from) / 1e9 * kFileRate);
  if (frames <= 0) return true;
  if (!wav_->appendSilence(frames)) {
    log(std::to_string(frames) + " frames of silence could not be added");
    std::lock_guard guard(stats_->lock);
    stats_->paddingFailed = true;
    return false;
  }
  std::lock_guard guard(stats_->lock);
  stats_->silenceFrames += frames;
  return true;
}

// Acts once per segment, as broken_ stays set until cut(). wav_ is kept rather than reset, so
// cut() and finish() still report that there was a file.
void MicSink::stopWriting(int error) {
  if (broken_ || !wav_) return;
  broken_ = true;
  converter_.reset();
  wav_->finish();
  if (firstNs_) {
    std::lock_guard guard(stats_->lock);
    // The end is taken from the frames the file holds, not from the buffer that failed.
    raise(stats_->endNs, nextInstant());
  }
  log("the disk took no more at frame " + std::to_string(wav_->frames()) + " (errno " + std::to_string(error) + ")");
  // A used-up disk quota is reported like a full disk.
  stats_->fail(error == ENOSPC || error == EDQUOT ? kDiskFull : kWriteFailed);
}

}  // namespace qmaudio
