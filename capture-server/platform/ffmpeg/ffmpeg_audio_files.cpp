#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "capture-server/src/os/file_descriptor.h"

namespace qmaudio::platform {

namespace {

// Container formats of audio files. Anything else (playlists, image sequences, text
// formats, raw streams) is an unknown file type here.
constexpr std::array<std::string_view, 24> kAudioDemuxers{
    "aac", "ac3", "aiff", "amr",  "ape", "asf", "au",       "caf",   "dsf", "eac3", "flac", "ircam",
    "loas", "matroska", "mov", "mp3", "mpc", "mpc8", "ogg", "tak", "tta", "voc", "w64", "wav"};

// Formats beyond these are not audio anyone records; they would only ask for buffers
// that cannot be had.
constexpr int kMaxSampleRate = 768000;
constexpr int kMaxChannels = 64;
constexpr int kIOBufferSize = 65536;

bool is_audio_demuxer(const char* names) {
  std::string_view list(names);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    for (std::string_view known : kAudioDemuxers)
      if (name == known) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Demuxers may ask to open further files or streams named inside the file; none is
// opened.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct IODeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrDeleter {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};

// A NaN carries no sound; it becomes silence rather than a full-scale click.
float audible(float sample) { return std::isnan(sample) ? 0.0f : sample; }

// Decoded samples of one channel as floats, by sample format: `count` samples from
// `first` on, `step` apart (1 in a plane, the channel count when interleaved).
using ChannelReader = void (*)(const std::uint8_t* data, std::size_t first, std::size_t step, std::size_t count,
                               float* out);

struct SampleLayout {
  AVSampleFormat format;
  bool planar;
  ChannelReader read;
};

template <typename T>
T load(const std::uint8_t* data, std::size_t index) {
  T value;
  std::memcpy(&value, data + index * sizeof(T), sizeof(T));
  return value;
}

// Integer samples are scaled by their full range, 2^(bits-1); u8 is offset by its midpoint.
template <typename T>
constexpr double full_scale() {
  if constexpr (std::is_floating_point_v<T>) {
    return 1.0;
  } else {
    return static_cast<double>(std::uint64_t{1} << (8 * sizeof(T) - 1));
  }
}

template <typename T, int kOffset>
void read_channel(const std::uint8_t* data, std::size_t first, std::size_t step, std::size_t count, float* out) {
  constexpr double kScale = full_scale<T>();
  for (std::size_t i = 0; i < count; ++i) {
    const double value = static_cast<double>(load<T>(data, first + i * step)) - kOffset;
    out[i] = audible(static_cast<float>(value / kScale));
  }
}

constexpr ChannelReader read_u8 = read_channel<std::uint8_t, 128>;
constexpr ChannelReader read_s16 = read_channel<std::int16_t, 0>;
constexpr ChannelReader read_s32 = read_channel<std::int32_t, 0>;
constexpr ChannelReader read_s64 = read_channel<std::int64_t, 0>;
constexpr ChannelReader read_flt = read_channel<float, 0>;
constexpr ChannelReader read_dbl = read_channel<double, 0>;

constexpr std::array<SampleLayout, 12> kSampleLayouts{{
    {AV_SAMPLE_FMT_U8, false, read_u8},   {AV_SAMPLE_FMT_U8P, true, read_u8},
    {AV_SAMPLE_FMT_S16, false, read_s16}, {AV_SAMPLE_FMT_S16P, true, read_s16},
    {AV_SAMPLE_FMT_S32, false, read_s32}, {AV_SAMPLE_FMT_S32P, true, read_s32},
    {AV_SAMPLE_FMT_S64, false, read_s64}, {AV_SAMPLE_FMT_S64P, true, read_s64},
    {AV_SAMPLE_FMT_FLT, false, read_flt}, {AV_SAMPLE_FMT_FLTP, true, read_flt},
    {AV_SAMPLE_FMT_DBL, false, read_dbl}, {AV_SAMPLE_FMT_DBLP, true, read_dbl},
}};

const SampleLayout* layout_of(int format) {
  for (const SampleLayout& layout : kSampleLayouts)
    if (layout.format == format) return &layout;
  return nullptr;
}

class FfmpegAudioFile final : public IAudioFile {
 public:
  static std::variant<std::unique_ptr<IAudioFile>, OSStatus> open(int fd);

  explicit FfmpegAudioFile(int fd) : fd_(fd) {}

  AudioFormat processing_format() const override { return format_; }
  std::int64_t frame_position() const override { return position_; }

  std::int64_t length() override {
    while (pending_frames() == 0 && !drained_ && !error_) decode_more();
    return std::max(estimate_, position_ + static_cast<std::int64_t>(pending_frames()));
  }

  std::optional<OSStatus> read(FloatPCMBuffer& buffer, std::uint32_t frames) override {
    buffer.frameLength = 0;
    const std::size_t wanted = std::min(frames, buffer.frameCapacity);
    if (buffer.channels.size() != format_.channelCount) return kAudioFileUnspecifiedError;
    while (pending_frames() < wanted && !drained_ && !error_) decode_more();
    const std::size_t count = std::min(wanted, pending_frames());
    if (count == 0 && error_) return error_;
    for (std::size_t c = 0; c < pending_.size(); ++c)
      std::copy_n(pending_[c].begin() + static_cast<std::ptrdiff_t>(pending_start_), count, buffer.channels[c].begin());
    pending_start_ += count;
    if (pending_start_ == pending_[0].size()) {
      for (auto& channel : pending_) channel.clear();
      pending_start_ = 0;
    }
    buffer.frameLength = static_cast<std::uint32_t>(count);
    position_ += static_cast<std::int64_t>(count);
    return std::nullopt;
  }

 private:
  static int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<FfmpegAudioFile*>(opaque);
    for (;;) {
      ssize_t n = ::pread(self->fd_.get(), buffer, static_cast<std::size_t>(size), self->offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      self->offset_ += n;
      return static_cast<int>(n);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FfmpegAudioFile*>(opaque);
    struct stat status {};
    if (whence & AVSEEK_SIZE) return ::fstat(self->fd_.get(), &status) == 0 ? status.st_size : AVERROR(errno);
    whence &= ~AVSEEK_FORCE;
    std::int64_t target = -1;
    if (whence == SEEK_SET) target = offset;
    else if (whence == SEEK_CUR) target = self->offset_ + offset;
    else if (whence == SEEK_END && ::fstat(self->fd_.get(), &status) == 0) target = status.st_size + offset;
    if (target < 0) return AVERROR(EINVAL);
    self->offset_ = target;
    return target;
  }

  std::size_t pending_frames() const { return pending_.empty() ? 0 : pending_[0].size() - pending_start_; }

  void append(const AVFrame& frame) {
    const SampleLayout* layout = layout_of(frame.format);
    if (!layout || frame.ch_layout.nb_channels != static_cast<int>(format_.channelCount) ||
        frame.sample_rate != static_cast<int>(format_.sampleRate)) {
      error_ = kAudioFileInvalidFileError;  // the stream changed its format midway
      return;
    }
    const std::size_t channels = format_.channelCount;
    auto [first, end] = recorded_part(frame);
    const std::size_t frames = end - first;
    for (std::size_t c = 0; c < channels; ++c) {
      std::vector<float>& out = pending_[c];
      const std::size_t at = out.size();
      out.resize(at + frames);
      if (layout->planar) layout->read(frame.extended_data[c], first, 1, frames, out.data() + at);
      else layout->read(frame.extended_data[0], first * channels + c, channels, frames, out.data() + at);
    }
  }

  // The samples of a decoded frame that belong to the recording: lossy coders start with a
  // delay and end with padding, both declared by the container and handed over with the
  // frames. The container measures the padding on the frames' timestamps, and these may run
  // ahead of the samples: the first output of a Vorbis stream is the recording's first
  // sample, yet it can be stamped with the duration of the packet that only primed the
  // decoder. By how much they run ahead shows at the first frame, against the start the
  // container declares; the padding is taken off the samples, not the stamps.
  std::pair<std::size_t, std::size_t> recorded_part(const AVFrame& frame) {
    std::int64_t skip = 0;
    std::int64_t discard = 0;
    if (const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_SKIP_SAMPLES);
        side && side->size >= 8) {
      skip = AV_RL32(side->data);
      discard = AV_RL32(side->data + 4);
    }
    if (!stamps_checked_) {
      stamps_checked_ = true;
      if (frame.pts != AV_NOPTS_VALUE && declared_start_ != AV_NOPTS_VALUE)
        stamps_ahead_ = av_rescale_q(frame.pts - declared_start_, codec_->pkt_timebase,
                                     AVRational{1, static_cast<int>(format_.sampleRate)}) + skip;
    }
    skip_pending_ += skip;
    const auto frames = static_cast<std::int64_t>(frame.nb_samples);
    const std::int64_t first = std::min(skip_pending_, frames);
    skip_pending_ -= first;
    const std::int64_t padding = discard > 0 ? std::clamp<std::int64_t>(discard - stamps_ahead_, 0, frames - first) : 0;
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(frames - padding)};
  }

  // Decodes until some frames arrive, the stream ends or an error is recorded.
  void decode_more() {
    for (;;) {
      int result = avcodec_receive_frame(codec_.get(), frame_.get());
      if (result == 0) {
        append(*frame_);
        av_frame_unref(frame_.get());
        return;
      }
      if (result == AVERROR_EOF) {
        drained_ = true;
        return;
      }
      if (result != AVERROR(EAGAIN)) {
        error_ = kAudioFileInvalidFileError;
        return;
      }
      if (input_ended_) {
        // Everything has been sent: ask the decoder for what it still holds.
        if (avcodec_send_packet(codec_.get(), nullptr) < 0) drained_ = true;
        continue;
      }
      result = av_read_frame(format_context_.get(), packet_.get());
      if (result == AVERROR_EOF) {
        input_ended_ = true;
        continue;
      }
      if (result < 0) {
        error_ = kAudioFileUnspecifiedError;
        return;
      }
      if (packet_->stream_index != stream_index_) {
        av_packet_unref(packet_.get());
        continue;
      }
      result = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A damaged packet is skipped, as decoders recover at the next one.
      if (result < 0 && result != AVERROR_INVALIDDATA) {
        error_ = kAudioFileInvalidFileError;
        return;
      }
    }
  }

  FileDescriptor fd_;
  std::int64_t offset_ = 0;
  std::unique_ptr<AVIOContext, IODeleter> io_;
  std::unique_ptr<AVFormatContext, FormatDeleter> format_context_;
  std::unique_ptr<AVCodecContext, CodecDeleter> codec_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  int stream_index_ = -1;
  AudioFormat format_;
  std::int64_t estimate_ = 0;
  std::int64_t position_ = 0;
  std::vector<std::vector<float>> pending_;
  std::size_t pending_start_ = 0;
  bool input_ended_ = false;
  bool drained_ = false;
  std::optional<OSStatus> error_;
  // The coder's delay and padding, applied here rather than by the library.
  std::int64_t declared_start_ = AV_NOPTS_VALUE;  // the stream's first sample, as the container says
  bool stamps_checked_ = false;
  std::int64_t stamps_ahead_ = 0;  // samples by which the frames' stamps run ahead of the samples
  std::int64_t skip_pending_ = 0;  // start-up delay still to drop
};

std::variant<std::unique_ptr<IAudioFile>, OSStatus> FfmpegAudioFile::open(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return kAudioFileUnspecifiedError;
  auto file = std::make_unique<FfmpegAudioFile>(own);

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  if (!buffer) return kAudioFileUnspecifiedError;
  AVIOContext* io = avio_alloc_context(buffer, kIOBufferSize, 0, file.get(), read_packet, nullptr, seek);
  if (!io) {
    av_free(buffer);
    return kAudioFileUnspecifiedError;
  }
  file->io_.reset(io);

  const AVInputFormat* input_format = nullptr;
  int result = av_probe_input_buffer2(io, &input_format, "", nullptr, 0, 0);
  if (result == AVERROR_INVALIDDATA || (result >= 0 && (!input_format || !is_audio_demuxer(input_format->name))))
    return kAudioFileUnsupportedFileTypeError;
  if (result < 0) return kAudioFileUnspecifiedError;

  AVFormatContext* context = avformat_alloc_context();
  if (!context) return kAudioFileUnspecifiedError;
  context->pb = io;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = refuse_nested_open;
  // On failure the context is freed and the pointer cleared; the custom IO stays ours.
  if (avformat_open_input(&context, "", input_format, nullptr) < 0) return kAudioFileInvalidFileError;
  file->format_context_.reset(context);
  if (avformat_find_stream_info(context, nullptr) < 0) return kAudioFileInvalidFileError;

  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return kAudioFileUnsupportedDataFormatError;
  AVStream* stream = context->streams[index];
  for (unsigned k = 0; k < context->nb_streams; ++k)
    if (static_cast<int>(k) != index) context->streams[k]->discard = AVDISCARD_ALL;

  file->codec_.reset(avcodec_alloc_context3(decoder));
  if (!file->codec_ || avcodec_parameters_to_context(file->codec_.get(), stream->codecpar) < 0)
    return kAudioFileUnspecifiedError;
  file->codec_->pkt_timebase = stream->time_base;
  // Delay and padding come with the frames and are applied by `recorded_part`.
  file->codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  file->declared_start_ = stream->start_time;
  if (avcodec_open2(file->codec_.get(), decoder, nullptr) < 0) return kAudioFileUnsupportedDataFormatError;

  const int rate = file->codec_->sample_rate;
  const int channels = file->codec_->ch_layout.nb_channels;
  if (rate > kMaxSampleRate || channels > kMaxChannels) return kAudioFileUnsupportedDataFormatError;
  file->format_ = AudioFormat{static_cast<double>(std::max(rate, 0)), static_cast<std::uint32_t>(std::max(channels, 0))};
  file->pending_.resize(file->format_.channelCount);
  file->stream_index_ = index;
  if (rate > 0) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      file->estimate_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    else if (context->duration != AV_NOPTS_VALUE && context->duration > 0)
      file->estimate_ = av_rescale(context->duration, rate, AV_TIME_BASE);
  }
  file->packet_.reset(av_packet_alloc());
  file->frame_.reset(av_frame_alloc());
  if (!file->packet_ || !file->frame_) return kAudioFileUnspecifiedError;
  return std::unique_ptr<IAudioFile>(std::move(file));
}

class SwrConverter final : public IAudioConverter {
 public:
  // `downmix`: every channel averaged into one output channel; otherwise the channels are
  // kept and the output interleaves them.
  SwrConverter(SwrContext* swr, std::uint32_t channels, bool downmix)
      : swr_(swr), channels_(channels), outChannels_(downmix ? 1 : channels), downmix_(downmix) {}

  AudioConverterOutputStatus convert(Int16PCMBuffer& output, const InputBlock& input,
                                     std::optional<std::string>& error) override {
    output.frameLength = 0;
    for (;;) {
      take_pending(output);
      if (output.frameLength == output.frameCapacity) return AudioConverterOutputStatus::haveData;
      if (flushed_) return AudioConverterOutputStatus::endOfStream;
      if (input_ended_) {
        // The resampler's tail once the input has ended.
        if (!resample(nullptr, 0, error)) return AudioConverterOutputStatus::error;
        flushed_ = true;
        continue;
      }
      AudioConverterInputStatus status = AudioConverterInputStatus::haveData;
      const FloatPCMBuffer* block = input(output.frameCapacity - output.frameLength, status);
      if (status == AudioConverterInputStatus::endOfStream) {
        input_ended_ = true;
        continue;
      }
      if (status == AudioConverterInputStatus::noDataNow || !block || block->frameLength == 0)
        return output.frameLength > 0 ? AudioConverterOutputStatus::haveData : AudioConverterOutputStatus::inputRanDry;
      if (block->channels.size() != channels_) {
        error = "input block has another channel count";
        return AudioConverterOutputStatus::error;
      }
      if (downmix_) {
        mix(*block);
      } else {
        interleave(*block);
      }
      if (!resample(mono_.data(), static_cast<int>(block->frameLength), error)) return AudioConverterOutputStatus::error;
    }
  }

 private:
  // All channels averaged into one.
  void mix(const FloatPCMBuffer& block) {
    const std::size_t frames = block.frameLength;
    mono_.assign(frames, 0.0f);
    for (const std::vector<float>& channel : block.channels)
      for (std::size_t i = 0; i < frames; ++i) mono_[i] += audible(channel[i]);
    if (channels_ > 1) {
      const float scale = 1.0f / static_cast<float>(channels_);
      for (float& sample : mono_) sample *= scale;
    }
  }

  void interleave(const FloatPCMBuffer& block) {
    const std::size_t frames = block.frameLength;
    mono_.assign(frames * channels_, 0.0f);
    for (std::size_t c = 0; c < channels_; ++c)
      for (std::size_t i = 0; i < frames; ++i) mono_[i * channels_ + c] = audible(block.channels[c][i]);
  }

  // Resamples `frames` interleaved frames (nothing: the tail) onto the pending output.
  bool resample(const float* samples, int frames, std::optional<std::string>& error) {
    const int room = swr_get_out_samples(swr_.get(), frames);
    if (room < 0) {
      error = "resampler cannot size its output";
      return false;
    }
    const std::size_t start = pending_.size();
    pending_.resize(start + static_cast<std::size_t>(room) * outChannels_);
    auto* out = reinterpret_cast<std::uint8_t*>(pending_.data() + start);
    const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
    const int made = swr_convert(swr_.get(), &out, room, samples ? &in : nullptr, frames);
    if (made < 0) {
      error = "resampler failed";
      pending_.resize(start);
      return false;
    }
    pending_.resize(start + static_cast<std::size_t>(made) * outChannels_);
    return true;
  }

  void take_pending(Int16PCMBuffer& output) {
    const std::size_t count = std::min<std::size_t>(output.frameCapacity - output.frameLength,
                                                     (pending_.size() - pending_start_) / outChannels_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_), count * outChannels_,
                output.samples.begin() + static_cast<std::ptrdiff_t>(output.frameLength) * outChannels_);
    output.frameLength += static_cast<std::uint32_t>(count);
    pending_start_ += count * outChannels_;
    if (pending_start_ == pending_.size()) {
      pending_.clear();
      pending_start_ = 0;
    }
  }

  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  std::uint32_t channels_;
  std::uint32_t outChannels_;
  bool downmix_;
  std::vector<float> mono_;  // the block as the resampler takes it
  std::vector<std::int16_t> pending_;
  std::size_t pending_start_ = 0;
  bool input_ended_ = false;
  bool flushed_ = false;
};

class FfmpegAudioFiles final : public IAudioFiles {
 public:
  FfmpegAudioFiles() {
    // The server's standard error carries its own lines only.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  }

  std::variant<std::unique_ptr<IAudioFile>, OSStatus> open_for_reading(int fd) override {
    return FfmpegAudioFile::open(fd);
  }

  std::unique_ptr<IAudioConverter> make_converter(AudioFormat from, double to_rate, bool downmix) override {
    if (!(from.sampleRate >= 1) || from.sampleRate > kMaxSampleRate || from.channelCount == 0 ||
        from.channelCount > static_cast<std::uint32_t>(kMaxChannels) || !(to_rate >= 1) || to_rate > kMaxSampleRate)
      return nullptr;
    // Kept channels are discrete and in order: no layout, so nothing is remixed.
    AVChannelLayout layout = AV_CHANNEL_LAYOUT_MONO;
    if (!downmix && from.channelCount > 1) {
      layout = AVChannelLayout{};
      layout.order = AV_CHANNEL_ORDER_UNSPEC;
      layout.nb_channels = static_cast<int>(from.channelCount);
    }
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, static_cast<int>(to_rate), &layout, AV_SAMPLE_FMT_FLT,
                            static_cast<int>(from.sampleRate), 0, nullptr) < 0)
      return nullptr;
    if (swr_init(swr) < 0) {
      swr_free(&swr);
      return nullptr;
    }
    return std::make_unique<SwrConverter>(swr, from.channelCount, downmix || from.channelCount == 1);
  }
};

}  // namespace

std::shared_ptr<IAudioFiles> make_ffmpeg_audio_files() { return std::make_shared<FfmpegAudioFiles>(); }

}  // namespace qmaudio::platform
