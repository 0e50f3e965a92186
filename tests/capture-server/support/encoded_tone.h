#pragma once
// Lossy test inputs made in the test: a sine tone encoded by FFmpeg's libraries into a
// container file, as any recorder using them would write it (with its own start-up delay
// and end padding declared in the container).

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace qmaudio::testing {

struct LossyFormat {
  const char* muxer;    // "ogg", "mp3"
  const char* encoder;  // "libvorbis", "libopus", "libmp3lame"
};

// Writes `seconds` of a mono sine of `frequency` Hz, amplitude 0.5 and phase 0 at the first
// sample, recorded at `rate`. An encoder that cannot take `rate` gets the tone resampled to
// 48 kHz, as encoders of that format do. An error text, empty on success.
inline std::string write_encoded_tone(const std::string& path, LossyFormat format, int rate, double seconds,
                                      double frequency) {
  const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder);
  if (!codec) return std::string("no encoder ") + format.encoder;
  AVFormatContext* output = nullptr;
  if (avformat_alloc_output_context2(&output, nullptr, format.muxer, path.c_str()) < 0) return "no muxer";
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVStream* stream = avformat_new_stream(output, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwrContext* swr = nullptr;
  std::string error;
  auto fail = [&](const char* what) {
    if (error.empty()) error = what;
  };

  int coded_rate = rate;
  if (codec->supported_samplerates) {
    coded_rate = 48000;
    for (const int* r = codec->supported_samplerates; *r; ++r)
      if (*r == rate) coded_rate = rate;
  }
  context->sample_rate = coded_rate;
  context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&context->ch_layout, &mono);
  context->time_base = AVRational{1, coded_rate};
  context->bit_rate = 64000;
  if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  // One channel: packed and planar samples lie alike, so the whole tone is one plane.
  std::vector<float> tone(static_cast<std::size_t>(std::lround(seconds * rate)));
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  std::vector<std::uint8_t> coded;
  const int bytes = av_get_bytes_per_sample(context->sample_fmt);
  if (avcodec_open2(context, codec, nullptr) < 0) fail("encoder refused its settings");
  if (error.empty() && swr_alloc_set_opts2(&swr, &mono, context->sample_fmt, coded_rate, &mono, AV_SAMPLE_FMT_FLT,
                                           rate, 0, nullptr) >= 0 &&
      swr_init(swr) >= 0) {
    const int room = swr_get_out_samples(swr, static_cast<int>(tone.size())) + coded_rate;
    coded.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(bytes));
    std::uint8_t* out = coded.data();
    const auto* in = reinterpret_cast<const std::uint8_t*>(tone.data());
    int made = swr_convert(swr, &out, room, &in, static_cast<int>(tone.size()));
    std::uint8_t* tail = coded.data() + static_cast<std::size_t>(std::max(made, 0)) * bytes;
    const int flushed = made < 0 ? -1 : swr_convert(swr, &tail, room - made, nullptr, 0);
    if (made < 0 || flushed < 0) fail("resampling failed");
    else coded.resize(static_cast<std::size_t>(made + flushed) * static_cast<std::size_t>(bytes));
  } else {
    fail("no resampler");
  }

  if (error.empty() && avcodec_parameters_from_context(stream->codecpar, context) < 0) fail("stream parameters");
  stream->time_base = context->time_base;
  if (error.empty() && avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) fail("cannot create the file");
  if (error.empty() && avformat_write_header(output, nullptr) < 0) fail("header");

  auto drain = [&] {
    while (error.empty() && avcodec_receive_packet(context, packet) == 0) {
      av_packet_rescale_ts(packet, context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(output, packet) < 0) fail("writing a packet");
    }
  };
  const std::size_t total = coded.size() / static_cast<std::size_t>(bytes);
  const std::size_t step = context->frame_size > 0 ? static_cast<std::size_t>(context->frame_size) : 1024;
  for (std::size_t at = 0; error.empty() && at < total; at += step) {
    const std::size_t count = std::min(step, total - at);
    av_frame_unref(frame);
    frame->nb_samples = static_cast<int>(count);
    frame->format = context->sample_fmt;
    frame->sample_rate = coded_rate;
    av_channel_layout_copy(&frame->ch_layout, &mono);
    frame->pts = static_cast<std::int64_t>(at);
    if (av_frame_get_buffer(frame, 0) < 0) fail("frame");
    else {
      std::memcpy(frame->data[0], coded.data() + at * bytes, count * bytes);
      if (avcodec_send_frame(context, frame) < 0) fail("encoding");
    }
    drain();
  }
  if (error.empty() && avcodec_send_frame(context, nullptr) < 0) fail("flushing the encoder");
  drain();
  if (error.empty() && av_write_trailer(output) < 0) fail("trailer");

  if (output->pb) avio_closep(&output->pb);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_free_context(output);
  return error;
}

}  // namespace qmaudio::testing
