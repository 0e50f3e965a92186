// Peak memory of one stage of a long synthesis request, at the real shapes (synthetic weights, q8_0
// matrices, language model at H 896): how a stage's working memory grows with the request's length.
// One stage and one length per run, in a process of its own, so that nothing an earlier length
// left resident counts; the figures are the resident set after the stage's weights are loaded
// ("base") and the rise of the peak resident set (VmHWM, reset after loading) over it during the
// call, with its wall time.
//
//   lm N         CosyVoice3 language model, N speech tokens forced (min = max = N) after a
//                25-token voice prompt and 10 text tokens
//   lm-prompt N  the same model prefilling N text tokens, then one speech token
//   flow N       CosyVoice3 flow decoder, N target tokens after a 250-token prompt (one Euler step:
//                every step runs the same graphs)
//   vocoder N    CosyVoice3 HiFT vocoder on 2 N mel frames
//   hift-s3gen F the S3Gen (Chatterbox) HiFT vocoder on F mel frames
//   talker-prompt N  the Qwen3-TTS talker's prompt graph over N rows (the representative
//                full-size model, q8_0 matrices, the CPU session's packed projections): built,
//                allocated and run once; a prompt of N text tokens has about N + 10 rows
//
//   bench_models_long_request_memory_bench STAGE N [--threads 8]
//   (talker-prompt writes the full-size model into the build tree the first time: minutes)

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/process_memory.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_hift_runtime.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using namespace engine::models::cosyvoice3;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArena = std::size_t{1} << 30;
constexpr std::size_t kWeightContext = std::size_t{16} << 20;
constexpr auto kType = assets::TensorStorageType::q8_0;
constexpr std::int64_t kFlowPromptTokens = 250;

// Measures `call` from a base taken now (after the stage's weights are resident).
template <typename Call>
void measure(const char* stage, std::int64_t n, const char* unit, Call&& call) {
    bench_support::reset_peak_rss();
    const double base = bench_support::status_mib("VmRSS:");
    const auto start = Clock::now();
    try {
        call();
    } catch (const std::exception& error) {
        std::printf("%s %lld %s: refused: %s\n", stage, static_cast<long long>(n), unit, error.what());
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double load[3] = {0.0, 0.0, 0.0};
    getloadavg(load, 3);
    std::printf("%s %lld %s: base %.0f MiB, peak rise %.0f MiB, %.1f s (load average %.2f)\n", stage,
                static_cast<long long>(n), unit, base, bench_support::status_mib("VmHWM:") - base, seconds, load[0]);
}

std::vector<float> bench_mel(std::int64_t frames) {
    std::vector<float> mel(static_cast<std::size_t>(80 * frames));
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = -4.0f + 2.5f * std::sin(0.05f * static_cast<float>(i));
    return mel;
}

CosyVoice3FlowRequest flow_request(std::int64_t tokens) {
    CosyVoice3FlowRequest request;
    for (std::int64_t i = 0; i < kFlowPromptTokens + tokens; ++i) {
        const auto id = static_cast<std::int32_t>((i * 1229 + 77) % 6561);
        (i < kFlowPromptTokens ? request.prompt_speech_tokens : request.speech_tokens).push_back(id);
    }
    request.prompt_mel_frames = 2 * kFlowPromptTokens;
    request.prompt_mel = bench_mel(request.prompt_mel_frames);
    request.speaker_embedding.resize(192);
    for (std::size_t i = 0; i < 192; ++i) request.speaker_embedding[i] = 0.3f * std::sin(0.7f * i + 0.1f);
    request.steps = 1;
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s lm|lm-prompt|flow|vocoder|hift-s3gen|talker-prompt N [--threads 8]\n", argv[0]);
        return 2;
    }
    const std::string stage = argv[1];
    const std::int64_t n = std::atoll(argv[2]);
    int threads = 8;
    if (argc == 5 && std::string(argv[3]) == "--threads") threads = std::atoi(argv[4]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    core::ExecutionContext context({core::BackendType::cpu, 0, threads, ""});
    model_writers::CosyVoice3PackageOptions options;
    options.hidden_size = 896;
    options.demo = true;

    if (stage == "lm" || stage == "lm-prompt") {
        CosyVoice3Qwen2ARRuntime lm(model_writers::cosyvoice3_language_model_assets(options), context, kArena,
                                    kWeightContext, kType);
        const bool prompt = stage == "lm-prompt";
        CosyVoice3ARRequest request;
        request.target_text_tokens.assign(prompt ? n : 10, 1000);
        request.prompt_speech_tokens.assign(25, 77);
        request.min_tokens = prompt ? 1 : n;
        request.max_tokens = prompt ? 1 : n;
        measure(stage.c_str(), n, "tokens", [&] { lm.generate(request); });
    } else if (stage == "flow") {
        CosyVoice3DiTFlowRuntime flow(model_writers::cosyvoice3_flow_assets(options), context, kArena, kWeightContext,
                                      kType, {});
        measure("flow", n, "tokens", [&] { flow.generate(flow_request(n)); });
    } else if (stage == "vocoder") {
        CosyVoice3HiftRuntime vocoder(model_writers::cosyvoice3_flow_assets(options), context, kType);
        const std::vector<float> mel = bench_mel(2 * n);
        measure("vocoder", 2 * n, "frames", [&] { vocoder.synthesize(mel, 2 * n, 1); });
    } else if (stage == "hift-s3gen") {
        // The geometry S3Gen runs (its amplitudes do not change the memory).
        modules::HiftVocoderConfig config = modules::hift_s3gen_default_config();
        config.conv_pre_kernel_size = 7;
        config.causal = false;
        const std::filesystem::path weights = bench_support::scratch_path("long_request_hift", ".safetensors");
        model_writers::write_hift_vocoder_weights(weights, config, 3);
        const modules::HiftVocoderComponent vocoder = modules::HiftVocoderComponent::load_from_safetensors(
            weights.string(), {core::BackendType::cpu, 0, threads, ""}, config);
        std::filesystem::remove(weights);
        // The component takes channel-major mel.
        const std::vector<float> mel = bench_mel(n);
        measure("hift-s3gen", n, "frames", [&] { vocoder.synthesize(mel, n, 1, 0); });
    } else if (stage == "talker-prompt") {
        namespace qwen3 = models::qwen3_tts;
        const std::filesystem::path directory =
            std::filesystem::path(QUILLMARSH_GENERATED_MODELS_DIR) / "qwen3_tts_bench";
        model_writers::write_qwen3_tts_representative_model_once(directory);
        const auto runtime = std::make_shared<const qwen3::Qwen3TalkerWeightsRuntime>(
            qwen3::load_qwen3_tts_assets(directory), core::BackendConfig{core::BackendType::cpu, 0, threads, ""},
            std::size_t{32} << 20, std::size_t{4} << 20, std::size_t{4} << 20, kType, qwen3::Qwen3TTSPerfMode::mixed,
            std::int64_t{1}, true, GGML_TYPE_F32, false, false);
        std::vector<float> rows(static_cast<std::size_t>(n * runtime->config().talker.hidden_size));
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0.02f * std::sin(0.37f * static_cast<float>(i));
        measure("talker-prompt", n, "rows", [&] {
            qwen3::TalkerPrefillGraph graph(runtime, n);
            graph.run_with_state(rows);
            std::printf("talker-prompt %lld rows: graph memory planned %.0f MiB\n", static_cast<long long>(n),
                        static_cast<double>(graph.planned_bytes()) / (1024.0 * 1024.0));
        });
    } else {
        std::fprintf(stderr, "unknown stage %s\n", stage.c_str());
        return 2;
    }
    return 0;
}
