// Qwen3 speech decoder: real-time factor of whole decoding (f32 and q8_0 matrices; 1, 4 and 8
// threads), streaming first-event latency and real-time factor for the windowed and stateful
// modes under the fixed and grow chunk policies, graph rebuilds, and the ratio to the torch
// reference on the same codes, dimensions and thread count in the same run (whole decoding, and
// every stream in the same chunks: windowed, each chunk decoded afresh with its context;
// stateful, each chunk once with torch carrying its own history; skipped with a note without
// /usr/bin/python3 and torch; torch should be linked to an optimised BLAS: the script prints the
// one it has on standard error).
//
//   bench_codecs_qwen3_decoder_bench [--quick] [--width production|narrow] [--frames N,N,...]
//                                    [--threads N,N,...] [--no-streaming] [--no-q8] [--no-torch]
//
// --width production (the default) is the released decoder (waveform decoder 1536 channels,
// 125 and 40 frames); narrow keeps the transformer and codebooks but starts the waveform decoder
// at 384 channels (300 and 1000 frames), so a run stays within a couple of minutes on a shared
// machine. --quick: 1 thread, one length. --no-torch: the engine alone (for comparing two
// builds of it). Weights are random.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/qwen3_decoder_runtime.h"
#include "engine/io/json.h"
#include "engine/runtime/streaming_audio_controller.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

model_writers::Qwen3SpeechDecoderSizes narrow_sizes() {
    model_writers::Qwen3SpeechDecoderSizes s = model_writers::tiny_qwen3_speech_decoder_sizes();
    s.codebook_size = 2048;
    s.codebook_dim = 512;
    s.latent_dim = 1024;
    s.hidden_size = 512;
    s.intermediate_size = 1024;
    s.decoder_dim = 384;
    s.num_attention_heads = 16;
    s.num_key_value_heads = 16;
    s.num_hidden_layers = 8;
    s.num_quantizers = 16;
    s.num_semantic_quantizers = 1;
    s.sliding_window = 72;
    s.head_dim = 64;
    return s;
}

codecs::Qwen3SpeechCodes random_codes(std::int64_t frames, std::int64_t codebooks, std::int64_t size) {
    model_writers::SeededValues values(99);
    codecs::Qwen3SpeechCodes codes{{}, frames, codebooks};
    for (std::int64_t i = 0; i < frames * codebooks; ++i) {
        codes.values.push_back(static_cast<std::int32_t>(values.next_u64() % static_cast<std::uint64_t>(size)));
    }
    return codes;
}

struct Bench {
    std::filesystem::path model;
    codecs::Qwen3AudioTokenizerDecoderConfig config;
    std::shared_ptr<const assets::TensorSource> source;

    std::unique_ptr<codecs::Qwen3SpeechTokenizerDecoderRuntime> runtime(core::ExecutionContext& context,
                                                                        assets::TensorStorageType projection,
                                                                        bool stateful) const {
        return std::make_unique<codecs::Qwen3SpeechTokenizerDecoderRuntime>(
            source, config, context, 256ul << 20, 64ul << 20, projection, assets::TensorStorageType::f32, false,
            stateful);
    }
};

std::vector<long long> numbers(const std::string& list) {
    std::vector<long long> values;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        values.push_back(std::stoll(list.substr(start, end - start)));
        start = end + 1;
    }
    return values;
}

struct Options {
    bool quick = false;
    bool production = true;
    bool streaming = true;
    bool q8 = true;
    bool torch = true;
    std::vector<long long> frames;
    std::vector<long long> threads;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--width") {
            options.production = value() != "narrow";
        } else if (arg == "--frames") {
            options.frames = numbers(value());
        } else if (arg == "--threads") {
            options.threads = numbers(value());
        } else if (arg == "--no-streaming") {
            options.streaming = false;
        } else if (arg == "--no-torch") {
            options.torch = false;
        } else if (arg == "--no-q8") {
            options.q8 = false;
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            std::exit(2);
        }
    }
    if (options.frames.empty()) {
        options.frames = options.production ? std::vector<long long>{125, 40} : std::vector<long long>{300, 1000};
        if (options.quick) {
            options.frames.resize(1);
        }
    }
    if (options.threads.empty()) {
        options.threads = options.quick ? std::vector<long long>{1} : std::vector<long long>{1, 4, 8};
    }
    return options;
}

// How the torch reference decodes the codes: whole, or with chunk_frames > 0 chunk by chunk as a
// stream of the given mode and chunk policy does (windowed: each chunk with up to context_frames
// frames before it).
struct TorchStream {
    std::int64_t chunk_frames = 0;
    std::int64_t context_frames = 0;
    bool stateful = false;
    bool grow = false;
};

struct TorchTimes {
    double total_ms = -1.0;  // negative: no torch here
    double first_event_ms = -1.0;
};

// The torch reference's best time for the codes (and a stream's first event in that run).
TorchTimes torch_ms(const Bench& bench, const codecs::Qwen3SpeechCodes& codes, int threads, int repeats,
                    const TorchStream& stream = {}) {
    if (!std::filesystem::exists("/usr/bin/python3")) {
        return {};
    }
    const std::filesystem::path codes_file = bench.model / "codes.i32";
    std::ofstream(codes_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(codes.values.data()),
               static_cast<std::streamsize>(codes.values.size() * sizeof(std::int32_t)));
    const std::string script = std::string(QUILLMARSH_BENCH_CODECS_DIR) + "/qwen3_decoder_torch.py";
    std::string command = "/usr/bin/python3 " + script + " " + bench.model.string() + " " + codes_file.string() + " " +
                          std::to_string(codes.codebooks) + " " + std::to_string(threads) + " " +
                          std::to_string(repeats);
    if (stream.chunk_frames > 0) {
        for (const std::int64_t value : {stream.chunk_frames, stream.context_frames}) {
            command.push_back(' ');
            command.append(std::to_string(value));
        }
        command.append(stream.stateful ? " stateful" : " windowed");
        command.append(stream.grow ? " grow" : " fixed");
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    TorchTimes times;
    if (std::fscanf(pipe, "%lf", &times.total_ms) != 1 ||
        (stream.chunk_frames > 0 && std::fscanf(pipe, "%lf", &times.first_event_ms) != 1)) {
        times.total_ms = -1.0;
    }
    if (pclose(pipe) != 0) {
        times.total_ms = -1.0;  // the script failed: a stateful stream that strayed, or no torch
    }
    return times;
}

void whole_decode(const Bench& bench, std::int64_t frames, int threads, assets::TensorStorageType storage,
                  const char* storage_name, int repeats, bool with_torch) {
    core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, ""});
    auto runtime = bench.runtime(context, storage, false);
    const codecs::Qwen3SpeechCodes codes =
        random_codes(frames, bench.config.num_quantizers, bench.config.codebook_size);
    const Clock::time_point first = Clock::now();
    runtime->decode(codes);  // builds the graphs
    const double cold = ms_since(first);
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const Clock::time_point start = Clock::now();
        runtime->decode(codes);
        best = std::min(best, ms_since(start));
    }
    const double audio_ms = static_cast<double>(frames) * 80.0;
    std::printf("decode  frames=%-5lld threads=%d %-5s  cold %9.1f ms  warm %9.1f ms  RTF %.4f  graphs %lld",
                static_cast<long long>(frames), threads, storage_name, cold, best, best / audio_ms,
                static_cast<long long>(runtime->graphs_built()));
    if (with_torch) {
        const double reference = torch_ms(bench, codes, threads, repeats).total_ms;
        if (reference > 0.0) {
            std::printf("  torch %9.1f ms  torch/engine %.2f", reference, reference / best);
        } else {
            std::printf("  (torch reference skipped: no /usr/bin/python3 with torch)");
        }
    }
    std::printf("\n");
}

constexpr std::int64_t kLeftContextFrames = 25;

void streaming(const Bench& bench, bool stateful, runtime::StreamingAudioChunkPolicy policy, int threads,
               std::int64_t frames, bool with_torch) {
    core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, ""});
    auto decoder = bench.runtime(context, assets::TensorStorageType::f32, stateful);
    const codecs::Qwen3SpeechCodes codes =
        random_codes(frames, bench.config.num_quantizers, bench.config.codebook_size);
    const std::int64_t chunk_frames = 12;
    runtime::StreamingAudioController<std::int32_t> controller;
    double first_event_ms = -1.0;
    Clock::time_point start;
    const auto decode = [&](const runtime::StreamingAudioWindow<std::int32_t>& window) {
        const std::int64_t count = window.context_frames + window.emit_frames;
        codecs::Qwen3SpeechCodes piece{
            {window.data, window.data + count * window.frame_values}, count, window.frame_values};
        return decoder->decode_stream_chunk(piece, window.context_frames, chunk_frames);
    };
    const auto sink = [&](const runtime::StreamEvent&) {
        if (first_event_ms < 0.0) {
            first_event_ms = ms_since(start);
        }
    };
    start = Clock::now();
    controller.begin({policy, chunk_frames, bench.config.num_quantizers, kLeftContextFrames, 0}, decode, sink);
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto first = codes.values.begin() + f * codes.codebooks;
        controller.push(std::vector<std::int32_t>(first, first + codes.codebooks));
    }
    controller.finish();
    const double total = ms_since(start);
    std::printf(
        "stream  %-8s %-5s frames=%lld threads=%d  first event %8.1f ms  total %9.1f ms  RTF %.4f  graphs %lld",
        stateful ? "stateful" : "windowed", policy == runtime::StreamingAudioChunkPolicy::grow ? "grow" : "fixed",
        static_cast<long long>(frames), threads, first_event_ms, total, total / (static_cast<double>(frames) * 80.0),
        static_cast<long long>(decoder->graphs_built()));
    // torch decodes the same chunks: windowed, each afresh with its left context; stateful, each
    // once with its own carried history
    if (with_torch) {
        const TorchTimes reference = torch_ms(
            bench, codes, threads, 1,
            {chunk_frames, kLeftContextFrames, stateful, policy == runtime::StreamingAudioChunkPolicy::grow});
        if (reference.total_ms > 0.0) {
            std::printf("  torch %9.1f ms (first event %7.1f ms)  torch/engine %.2f (first event %.2f)",
                        reference.total_ms, reference.first_event_ms, reference.total_ms / total,
                        reference.first_event_ms / first_event_ms);
        } else {
            std::printf("  (torch reference skipped or failed)");
        }
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
    Bench bench;
    bench.model = bench_support::scratch_path("quillmarsh_qwen3_decoder_bench");
    const model_writers::Qwen3SpeechDecoderSizes sizes =
        options.production ? model_writers::qwen3_tts_representative_model().decoder : narrow_sizes();
    std::printf("decoder width %lld (%s), load average at start: ", static_cast<long long>(sizes.decoder_dim),
                options.production ? "production" : "narrow");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    std::filesystem::create_directories(bench.model / "speech_tokenizer");
    model_writers::write_qwen3_speech_decoder_weights(bench.model / "speech_tokenizer" / "model.safetensors", sizes, 5);
    std::ofstream(bench.model / "speech_tokenizer" / "config.json")
        << io::json::stringify(model_writers::qwen3_speech_tokenizer_config_json(sizes));
    bench.config =
        codecs::parse_qwen3_audio_tokenizer_decoder_config(model_writers::qwen3_speech_tokenizer_config_json(sizes));
    bench.source = assets::open_tensor_source(bench.model / "speech_tokenizer" / "model.safetensors");

    const int repeats = options.quick ? 1 : 2;
    for (long long frames : options.frames) {
        for (long long t : options.threads) {
            whole_decode(bench, frames, static_cast<int>(t), assets::TensorStorageType::f32, "f32", repeats,
                         options.torch);
            if (options.q8) {
                whole_decode(bench, frames, static_cast<int>(t), assets::TensorStorageType::q8_0, "q8_0", repeats,
                             false);
            }
        }
    }
    if (options.streaming) {
        const int stream_threads = options.quick ? 1 : 4;
        for (bool stateful : {false, true}) {
            for (auto policy :
                 {runtime::StreamingAudioChunkPolicy::fixed, runtime::StreamingAudioChunkPolicy::grow}) {
                streaming(bench, stateful, policy, stream_threads, 120, options.torch);
            }
        }
    }
    std::filesystem::remove_all(bench.model);
    return 0;
}
