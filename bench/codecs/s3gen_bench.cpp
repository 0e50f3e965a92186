// S3Gen at its default architecture with random weights: token_to_mel for 100 and 400 speech
// tokens with 10 steps, guided (batch 2) and mean-flow, at 1, 4 and 8 threads, with the stage
// times (embed, encoder, mu, cfm), the decoder compute per step and the mel real-time factor
// (50 frames per second); synthesize end to end; the ratio to a torch reference on the same
// tokens and noise in the same run, whole and per estimator step (torch time over engine time)
// (skipped with a note without /usr/bin/python3 and torch); peak resident and virtual memory.
// That reference is this repository's own torch network (the S3Gen fixture generator's,
// tools/fixtures/s3gen), not the original implementation: the output says so.
//
//   bench_codecs_s3gen_bench [--quick] [--threads N] [--tokens 100,400] [--torch-tokens 100]
//   (--quick: 100 tokens, no torch; --threads: only N; --tokens: these request lengths, 2 frames each;
//   --torch-tokens: the longest request torch is timed on)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/io/json.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using codecs::s3gen::S3GenConfig;
using Clock = std::chrono::steady_clock;

// The engine calls and the torch command line all take this step count, and it divides the cfm
// time when a row has no decoder runs to divide by.
constexpr std::int64_t kSteps = 10;
// Goes to the engine calls and into the torch inputs file alike, so both sides solve the same
// problem.
constexpr float kGuidance = 0.7f;
constexpr double kFramesPerSecond = 50.0;
// The system's torch runs this network several times slower than the engine, and slower still
// at one thread: by default it is timed up to 100 tokens (--torch-tokens N raises that).
constexpr const char* kTorchReference =
    "own torch: this repository's torch network of S3Gen (tools/fixtures/s3gen/make_s3gen_fixtures.py, "
    "float32, CPU), not the original implementation";
// Set while main parses its options, before the first row reads it. The limit is inclusive: a
// request of exactly this length is still timed on torch.
std::int64_t max_torch_tokens = 100;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One input set handed to both the engine and torch, so that their times can be divided by each
// other.
struct Request {
    codecs::s3gen::S3GenConditioning conditioning;
    std::vector<std::int32_t> tokens;
    std::vector<float> noise;
};

// The seed follows from the length (100 tokens give 2124, 400 give 2424), so rows of equal length
// get equal input at every thread count and in both modes. Tokens, embedding and noise come from
// one generator in turn; reordering the draws changes the data.
Request make_request(const S3GenConfig& config, std::int64_t tokens) {
    model_writers::SeededValues values(2024 + static_cast<std::uint64_t>(tokens));
    Request r;
    for (std::int64_t i = 0; i < tokens; ++i) {
        r.tokens.push_back(static_cast<std::int32_t>(values.next_u64() % static_cast<std::uint64_t>(config.vocab_size)));
    }
    // No prompt tokens or features are filled in, which matches the empty prompt arrays torch_ms
    // writes.
    r.conditioning.prompt_feature_channels = config.mel_channels;
    r.conditioning.speaker_embedding = values.uniform(config.speaker_embedding_dim, 1.0f);
    r.conditioning.speaker_embedding_dim = config.speaker_embedding_dim;
    // One value per mel channel and output frame: at 2 frames per token, 100 tokens need 200
    // frames of noise.
    r.noise = values.uniform(config.mel_channels * tokens * config.token_mel_ratio, 1.7f);
    return r;
}

std::string json_floats(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ",";
        out += io::json::stringify_number(values[i]);
    }
    return out + "]";
}

// The torch reference's whole time and estimator time per step, in milliseconds; negative when
// it could not run.
struct TorchTimes {
    double total_ms = -1.0;
    double step_ms = -1.0;
};

// Hands the request over through a JSON file beside the model, overwritten on each call, and reads
// two numbers back from the script's standard output.
TorchTimes torch_ms(const std::filesystem::path& model, const Request& request, std::int32_t mode, int threads) {
    if (!std::filesystem::exists("/usr/bin/python3")) return {};
    const std::filesystem::path inputs = model.parent_path() / "inputs.json";
    // Left without its closing bracket, which the literal after the tokens in the write below
    // supplies.
    std::string tokens = "[";
    for (std::size_t i = 0; i < request.tokens.size(); ++i) {
        if (i > 0) tokens += ",";
        tokens += std::to_string(request.tokens[i]);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is started to read it.
    std::ofstream(inputs) << "{\"prompt_tokens\":[],\"speech_tokens\":" << tokens
                          << "],\"prompt_frames\":0,\"prompt_features\":[],\"speaker_embedding\":"
                          << json_floats(request.conditioning.speaker_embedding)
                          << ",\"noise\":" << json_floats(request.noise) << ",\"guidance\":" << kGuidance << "}";
    const std::string command = "/usr/bin/python3 " + std::string(QUILLMARSH_BENCH_CODECS_DIR) + "/s3gen_torch.py " +
                                model.string() + " " + inputs.string() + " " + std::to_string(mode) + " " +
                                std::to_string(kSteps) + " " + std::to_string(threads) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    TorchTimes times;
    // A script that prints only one number has already filled total_ms; resetting both fields
    // keeps the caller's total_ms > 0 test from accepting half a result.
    if (std::fscanf(pipe, "%lf %lf", &times.total_ms, &times.step_ms) != 2) times = TorchTimes{};
    // Waits for the child to exit, so it does not compete for cores with the next engine timing.
    pclose(pipe);
    return times;
}

// Linux reports ru_maxrss in KiB, hence the division. Peaks cover the process since its start and
// never fall, so a later line includes the earlier thread counts; the torch child is not counted.
std::string memory_line() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::string line = "peak RSS " + std::to_string(usage.ru_maxrss / 1024) + " MiB";
    std::ifstream status("/proc/self/status");
    for (std::string entry; std::getline(status, entry);) {
        // rfind with position 0 is a prefix test. The matching lines are appended with their own
        // units; VmSize is the current size, not a peak.
        if (entry.rfind("VmPeak:", 0) == 0 || entry.rfind("VmSize:", 0) == 0) line += ", " + entry;
    }
    return line;
}

// Prints one output row in pieces: the engine's figures first, then the torch part, then the
// newline. The engine call is timed once, without a warm-up, so set-up done inside the call counts
// in the total.
void token_to_mel_row(const codecs::s3gen::S3GenRuntime& runtime, const std::filesystem::path& model,
                      const S3GenConfig& config, std::int64_t tokens, int threads, bool with_torch) {
    const Request request = make_request(config, tokens);
    codecs::s3gen::S3GenTimingBreakdown timing;
    const Clock::time_point start = Clock::now();
    const codecs::s3gen::S3GenMel mel = runtime.token_to_mel(request.conditioning, request.tokens, tokens, kSteps,
                                                             kGuidance, true, request.noise, 1, &timing);
    const double total = ms_since(start);
    // Guided rows average the decoder's compute time over its runs. Mean-flow rows, or a guided
    // one with no runs, spread the whole cfm time over the steps instead: 500 ms over 10 steps
    // gives 50 ms.
    const double per_step = config.flow_mode == 0 && timing.decoder.runs > 0
                                ? timing.decoder.compute_ms / static_cast<double>(timing.decoder.runs)
                                : timing.cfm_total_ms / static_cast<double>(kSteps);
    std::printf("%-9s tokens %4lld threads %d  total %9.1f ms  embed %6.2f  encoder %7.1f  mu %6.2f  cfm %9.1f"
                "  step %8.1f ms  mel RTF %.3f",
                config.flow_mode == 0 ? "guided" : "meanflow", static_cast<long long>(tokens), threads, total,
                timing.embed_ms, timing.encoder_ms, timing.mu_ms, timing.cfm_total_ms, per_step,
                total / 1000.0 / (static_cast<double>(mel.frames) / kFramesPerSecond));
    // Tested before torch_ms is called, so an over-long request costs only a note.
    if (with_torch && tokens > max_torch_tokens) {
        std::printf("  (own torch only up to %lld tokens)", static_cast<long long>(max_torch_tokens));
    } else if (with_torch) {
        const TorchTimes reference = torch_ms(model, request, config.flow_mode, threads);
        if (reference.total_ms > 0.0) {
            // The two figures read in opposite directions. The ratio is engine over torch (300 ms
            // against 600 ms gives 0.500), the step speed-up torch over engine (60 ms against 30
            // ms gives 2.00x).
            std::printf("  own torch %9.1f ms  ratio %.3f  own torch step %8.1f ms  step speed-up %.2fx",
                        reference.total_ms,
                        total / reference.total_ms, reference.step_ms, reference.step_ms / per_step);
        } else {
            std::printf("  (own torch skipped: no /usr/bin/python3 with torch)");
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

// The checkpoint is written once and loaded anew for each pair of thread count and mode; the
// request lengths of a pair share one runtime.
int main(int argc, char** argv) {
    bool quick = false;
    int only_threads = 0;
    std::vector<std::int64_t> only_tokens;
    // An option that needs a value but stands last fails its i + 1 test and ends in the usage
    // message with exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--torch-tokens" && i + 1 < argc) {
            // atoll returns 0 for text that is no number, which becomes 1 here.
            max_torch_tokens = std::max<std::int64_t>(1, std::atoll(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            only_threads = std::atoi(argv[++i]);
        } else if (arg == "--tokens" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) only_tokens.push_back(std::atoll(item.c_str()));
        } else {
            std::fprintf(stderr, "usage: bench_codecs_s3gen_bench [--quick] [--threads N] [--tokens 100,400] [--torch-tokens 100]\n");
            return 2;
        }
    }
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_s3gen_bench");
    std::filesystem::create_directories(dir);
    const std::filesystem::path model = dir / "s3gen.safetensors";
    S3GenConfig with_mixer;
    with_mixer.flow_mode = 1;  // the file carries the time mixer; the guided runtime never reads it
    Clock::time_point start = Clock::now();
    model_writers::write_s3gen_weights(model, with_mixer, 5);
    std::printf("default-architecture checkpoint written in %.0f ms\n", ms_since(start));
    if (!quick) std::printf("%s\n", kTorchReference);

    const std::vector<int> thread_counts = only_threads > 0 ? std::vector<int>{only_threads} : std::vector<int>{1, 4, 8};
    // Lengths given with --tokens win over --quick, which then still limits the thread counts and
    // leaves torch out.
    const std::vector<std::int64_t> token_counts = !only_tokens.empty() ? only_tokens
                                                   : quick              ? std::vector<std::int64_t>{100}
                                                                        : std::vector<std::int64_t>{100, 400};
    codecs::s3gen::S3GenRuntimeOptions options;
    // Matches the float32 of the torch reference.
    options.weight_type = assets::TensorStorageType::f32;
    for (int threads : thread_counts) {
        // Declared outside the mode loop, so it outlives both runtimes built on it.
        core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, {}});
        for (std::int32_t mode : {0, 1}) {
            S3GenConfig config;
            config.flow_mode = mode;
            start = Clock::now();
            const codecs::s3gen::S3GenRuntime runtime(assets::open_tensor_source(model), context, config, options,
                                                      codecs::s3gen::S3GenWeightBinding{});
            std::printf("loaded (%s, %d threads) in %.0f ms\n", mode == 0 ? "guided" : "meanflow", threads,
                        ms_since(start));
            for (std::int64_t tokens : token_counts) token_to_mel_row(runtime, model, config, tokens, threads, !quick);
            // End to end is timed for the guided mode alone, and at 100 tokens whatever --tokens
            // says.
            if (mode == 0) {
                const Request request = make_request(config, 100);
                codecs::s3gen::S3GenTimingBreakdown timing;
                start = Clock::now();
                const codecs::s3gen::S3GenInferenceOutputs out = runtime.synthesize(
                    request.conditioning, request.tokens, 100, kSteps, kGuidance, true, {}, 3, 3, &timing);
                const double total = ms_since(start);
                // Here the audio length comes from the samples at 24000 per second: 96000 samples
                // are 4 s, so a 2000 ms total gives an RTF of 0.500.
                std::printf("synthesize tokens  100 threads %d  total %9.1f ms  token2mel %9.1f  vocoder %7.1f  "
                            "RTF %.3f (%lld samples)\n",
                            threads, total, timing.token2mel_total_ms, timing.vocoder_ms,
                            total / 1000.0 / (static_cast<double>(out.waveform_samples) / 24000.0),
                            static_cast<long long>(out.waveform_samples));
            }
        }
        std::printf("%s\n", memory_line().c_str());
    }
    // Takes the checkpoint and the torch inputs file with it, as both lie in this directory.
    std::filesystem::remove_all(dir);
    return 0;
}
