#pragma once
// What a movie holds, read back through libavformat and libavcodec: its stream facts,
// every decoded frame's time and burned-in counter, and the mean colour of chosen
// rectangles of every frame.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "tests/capture-server/support/synthetic_frames.h"

namespace qmaudio::testing {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct MeanColour {
  double y = 0, cb = 0, cr = 0;
};

struct MovieFacts {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = -1;
  int hasBFrames = -1;
  int width = 0, height = 0;
  std::vector<std::int64_t> ptsUs;          // decoded frames, in microseconds of movie time
  std::vector<int> indices;                 // their burned-in counters
  std::vector<std::vector<MeanColour>> means;  // per frame, one per rectangle asked for
  std::int64_t endUs = 0;                   // the last packet's end
};

// The mean of a 4:2:0 frame's planes over a rectangle (even corners keep chroma aligned).
inline MeanColour mean_colour(const AVFrame& frame, const Rect& r) {
  MeanColour mean;
  double n = 0, nc = 0;
  for (int y = r.y; y < r.y + r.height && y < frame.height; ++y)
    for (int x = r.x; x < r.x + r.width && x < frame.width; ++x, ++n) mean.y += frame.data[0][y * frame.linesize[0] + x];
  for (int y = r.y / 2; y < (r.y + r.height) / 2 && y < (frame.height + 1) / 2; ++y)
    for (int x = r.x / 2; x < (r.x + r.width) / 2 && x < (frame.width + 1) / 2; ++x, ++nc) {
      mean.cb += frame.data[1][y * frame.linesize[1] + x];
      mean.cr += frame.data[2][y * frame.linesize[2] + x];
    }
  if (n > 0) mean.y /= n;
  if (nc > 0) mean.cb /= nc, mean.cr /= nc;
  return mean;
}

inline MovieFacts read_movie(const std::string& path, const std::vector<Rect>& regions = {}) {
  MovieFacts facts;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return facts;
  avformat_find_stream_info(format, nullptr);
  AVStream* stream = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  facts.codec = stream->codecpar->codec_id;
  facts.profile = stream->codecpar->profile;
  facts.hasBFrames = decoder->has_b_frames;
  facts.width = stream->codecpar->width;
  facts.height = stream->codecpar->height;
  const AVRational us{1, 1'000'000};
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      facts.ptsUs.push_back(av_rescale_q(frame->pts, stream->time_base, us));
      facts.indices.push_back(burned_index(frame->data[0], frame->linesize[0], frame->width));
      std::vector<MeanColour> means;
      for (const Rect& region : regions) means.push_back(mean_colour(*frame, region));
      facts.means.push_back(std::move(means));
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    facts.endUs = std::max(facts.endUs, av_rescale_q(packet->pts + packet->duration, stream->time_base, us));
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return facts;
}

}  // namespace qmaudio::testing
