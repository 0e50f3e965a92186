// The capture server's audio hot paths. Hardware input and process taps run once per IO
// cycle (mixing to mono for audio captures, interleaving for monitor recorders) and must keep up with the
// device on its user-interactive queue; synthesised buffers are converted to 16-bit as
// they arrive; decoding turns a whole file into mono 16-bit WAV at 16 kHz; a capture
// track's sink converts and writes every block a source delivers.
// items_per_second counts input frames.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/src/capture/track_sink.h"
#include "capture-server/src/decode/decode.h"
#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/devices/process_tap.h"
#include "capture-server/src/devices/system_tap.h"
#include "capture-server/src/video/mic_sink.h"
#include "capture-server/src/voices/synthesize.h"

namespace qmaudio {
namespace {

// A typical hardware cycle at 48 kHz.
constexpr std::size_t kCycleFrames = 512;

std::vector<float> noise(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> values(n);
  for (float& v : values) v = dist(rng);
  return values;
}

// One cycle's buffer list: `streams` buffers of `channels` interleaved channels each.
struct Cycle {
  Cycle(std::size_t streams, std::uint32_t channels) {
    for (std::size_t s = 0; s < streams; ++s) data.push_back(noise(kCycleFrames * channels, 1 + s));
    for (std::vector<float>& samples : data)
      buffers.push_back({channels, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()});
  }
  std::vector<std::vector<float>> data;
  std::vector<AudioBuffer> buffers;
};

// Arguments: number of buffers, channels per buffer.
void BM_HALInputMono(benchmark::State& state) {
  Cycle cycle(static_cast<std::size_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto mono = HALInput::mono(cycle.buffers);
    benchmark::DoNotOptimize(mono->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCycleFrames));
}
BENCHMARK(BM_HALInputMono)->ArgNames({"buffers", "channels"})->Args({1, 1})->Args({1, 2})->Args({2, 1})->Args({1, 8});

void BM_HALInputInterleave(benchmark::State& state) {
  Cycle cycle(static_cast<std::size_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto frames = HALInput::interleave(cycle.buffers);
    benchmark::DoNotOptimize(frames->first.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCycleFrames));
}
BENCHMARK(BM_HALInputInterleave)->ArgNames({"buffers", "channels"})->Args({1, 2})->Args({2, 1})->Args({4, 2});

// A process tap's cycle mixed to mono: its stereo interleaved mixdown, or non-interleaved
// buffers. Arguments: number of buffers, channels per buffer, non-interleaved.
void BM_ProcessTapMono(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(1));
  Cycle cycle(static_cast<std::size_t>(state.range(0)), channels);
  for (auto _ : state) {
    auto mono = CoreAudioTap::mono(cycle.buffers, channels, state.range(2) != 0);
    benchmark::DoNotOptimize(mono->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCycleFrames));
}
BENCHMARK(BM_ProcessTapMono)
    ->ArgNames({"buffers", "channels", "planar"})
    ->Args({1, 2, 0})
    ->Args({2, 1, 1})
    ->Args({1, 1, 0});

// One synthesiser buffer (about 50 ms at 22050 Hz) to little-endian 16-bit bytes.
void BM_SynthesizedBufferToInt16(benchmark::State& state) {
  constexpr std::size_t kFrames = 1024;
  const std::vector<float> floats = noise(kFrames);
  std::vector<std::int16_t> ints(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) ints[i] = static_cast<std::int16_t>(floats[i] * 30000.0f);
  SpeechBuffer buffer;
  buffer.sampleRate = 22050;
  buffer.frameLength = kFrames;
  if (state.range(0) == 0) {
    buffer.format = SpeechSampleFormat::float32;
    buffer.floatChannelData = floats.data();
  } else {
    buffer.format = SpeechSampleFormat::int16;
    buffer.int16ChannelData = ints.data();
  }
  for (auto _ : state) {
    auto bytes = Synthesize::int16Mono(buffer);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}
BENCHMARK(BM_SynthesizedBufferToInt16)->ArgName("int16")->Arg(0)->Arg(1);

void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

// A WAV file of noise: 16-bit integer (format 1) or 32-bit float (format 3) samples.
void write_wav(const std::string& path, std::uint16_t channels, std::uint32_t rate, std::size_t frames, bool as_float) {
  const std::vector<float> samples = noise(frames * channels);
  const std::uint16_t bytes_per_sample = as_float ? 4 : 2;
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * bytes_per_sample);
  std::string file = "RIFF";
  put_u32(file, data_bytes + 36);
  file += "WAVEfmt ";
  put_u32(file, 16);
  put_u16(file, as_float ? 3 : 1);
  put_u16(file, channels);
  put_u32(file, rate);
  put_u32(file, rate * channels * bytes_per_sample);
  put_u16(file, static_cast<std::uint16_t>(channels * bytes_per_sample));
  put_u16(file, static_cast<std::uint16_t>(8 * bytes_per_sample));
  file += "data";
  put_u32(file, data_bytes);
  for (float s : samples) {
    if (as_float) {
      std::uint32_t bits;
      std::memcpy(&bits, &s, 4);
      put_u32(file, bits);
    } else {
      put_u16(file, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
    }
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
}

// Ten seconds of audio decoded to mono 16-bit WAV at 16 kHz, as POST decode does.
// Arguments: input channels, input rate, float samples.
void BM_DecodeFile(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const std::size_t frames = std::size_t{rate} * 10;
  char pattern[] = "/tmp/qma-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string input = dir + "/in.wav";
  const std::string output = dir + "/out.wav";
  write_wav(input, channels, rate, frames, state.range(2) != 0);
  auto files = platform::make_ffmpeg_audio_files();
  for (auto _ : state) {
    auto result = Decode::run(*files, input, output, 16000);
    if (!std::holds_alternative<Decode::Result>(result)) {
      state.SkipWithError("decoding failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecodeFile)
    ->ArgNames({"channels", "rate", "float"})
    ->Args({2, 44100, 0})
    ->Args({1, 48000, 1})
    ->Args({6, 48000, 0})
    ->Unit(benchmark::kMillisecond);

// A capture track's sink: 48 kHz blocks of 10 ms converted to 16 kHz and written into
// 60-second segments, one minute of audio per iteration (so one segment closes, with its
// fsync, as often as in a real capture). The work runs on the sink's own queue; finish waits
// for it. "cpu_share" is the wall time spent per second of audio: the share of one core
// a running track takes.
void BM_TrackSink(benchmark::State& state) {
  constexpr double kRate = 48000.0;
  constexpr std::size_t kBlock = 480;
  constexpr int kSeconds = 60;
  const std::vector<float> block = noise(kBlock);
  char pattern[] = "/tmp/qma-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto converters = platform::make_ffmpeg_audio_files();
  auto events = std::make_shared<EventLog>();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string capture = dir + "/" + std::to_string(run++);
    std::filesystem::create_directory(capture);
    auto sink = std::get<std::shared_ptr<TrackSink>>(TrackSink::make("remote", capture, kSeconds, events, converters));
    state.ResumeTiming();
    std::uint64_t host_ns = 1000000000;
    for (int k = 0; k < kSeconds * 100; ++k) {
      sink->write(block, kRate, host_ns);
      host_ns += 10000000;
    }
    benchmark::DoNotOptimize(sink->finish());
  }
  const double audio_seconds = static_cast<double>(state.iterations()) * kSeconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(audio_seconds * kRate));
  state.counters["cpu_share"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrackSink)->UseRealTime()->Unit(benchmark::kMillisecond);

// The system tap's cycle as interleaved frames: a stereo interleaved buffer as it is, or
// two non-interleaved buffers woven together. Arguments: number of buffers, channels per
// buffer, non-interleaved.
void BM_SystemTapInterleave(benchmark::State& state) {
  const auto perBuffer = static_cast<std::uint32_t>(state.range(1));
  Cycle cycle(static_cast<std::size_t>(state.range(0)), perBuffer);
  const auto channels = static_cast<std::uint32_t>(state.range(0)) * perBuffer;
  for (auto _ : state) {
    auto frames = CoreAudioSystemTap::interleave(cycle.buffers, channels, state.range(2) != 0);
    benchmark::DoNotOptimize(frames->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCycleFrames));
}
BENCHMARK(BM_SystemTapInterleave)->ArgNames({"buffers", "channels", "planar"})->Args({1, 2, 0})->Args({2, 1, 1});

// A video monitor's audio sink: 10 ms buffers of a stereo source for one minute into one
// segment file, picking both channels, at 48 kHz (written directly) or 44.1 kHz (through
// the resampler). "cpu_share" is the wall time spent per second of audio.
void BM_MicSink(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto blockFrames = static_cast<std::size_t>(rate / 100);
  constexpr int kSeconds = 60;
  const std::vector<float> block = noise(blockFrames * 2);
  char pattern[] = "/tmp/qma-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto converters = platform::make_ffmpeg_audio_files();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stats = std::make_shared<SourceStats>("mic", "microphone", "mic.wav");
    auto monitor = std::make_shared<SourceMonitor>(nullptr, std::make_shared<LevelMeter>(2, 48000, 0.05),
                                                   SourceMonitor::kHoldNs, SourceMonitor::kGapNs, false, false);
    auto sink = std::make_shared<MicSink>(monitor, stats, "video mic", false, converters);
    const std::uint64_t t0 = 1000000000;
    sink->beginWriting(dir + "/" + std::to_string(run++) + ".wav", t0, {0, 1});
    state.ResumeTiming();
    std::uint64_t hostNs = t0;
    for (int k = 0; k < kSeconds * 100; ++k) {
      sink->write(block, 2, rate, hostNs, hostNs);
      hostNs += 10000000;
    }
    benchmark::DoNotOptimize(sink->finish(std::nullopt));
  }
  const double audioSeconds = static_cast<double>(state.iterations()) * kSeconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(audioSeconds * rate));
  state.counters["cpu_share"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MicSink)->ArgName("rate")->Arg(48000)->Arg(44100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmaudio

BENCHMARK_MAIN();
