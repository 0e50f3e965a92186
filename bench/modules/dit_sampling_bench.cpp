// The DiT sampling loop at the DiT benchmark size (input 320 = latent 80 + two frame conditions and
// one vector of 80, hidden 1024, 22 blocks, batch 2, T = 500 frames): `sample` with 10 Euler steps
// without guidance, with CFG and with APG, in ms per step and in total, against a host loop of
// predict / predict_cfg with the same updates; then prefix-cache chunk decoding against
// predict_sequence over the whole history for growing histories. Threads 1, 4 and 8; peak RSS.
//
//   bench_modules_dit_sampling_bench [--quick] [--layers N] [--frames T] [--threads N]
//   (--quick: 2 blocks, 50 frames, 8 threads)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/execution_context.h"
#include "engine/core/process_memory.h"
#include "engine/modules/dit/dit_runtime.h"
#include "tests/support/model_writers/dit_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds random conditions for `branches` guidance branches. The branches multiply the batch: two
// branches of batch 2 make four rows in each condition buffer.
modules::DitConditioning conditioning(const model_writers::DitTestCase& t, std::int64_t branches, bool mask,
                                      model_writers::SeededValues& draw) {
    modules::DitConditioning c;
    c.batch = t.inputs.batch;
    c.frames = t.inputs.frames;
    c.branches = branches;
    const std::int64_t rows = branches * c.batch;
    // The widths describe the buffers filled below, so each entry must agree with the factor 80
    // used there.
    c.frame_condition_widths = {80, 80};
    c.vector_condition_widths = {80};
    // For two branches at the default size each buffer holds 4 * 500 * 80 = 160,000 values.
    c.frame_conditions = {draw.uniform(rows * c.frames * 80, 1.0f), draw.uniform(rows * c.frames * 80, 1.0f)};
    c.vector_conditions = {draw.uniform(rows * 80, 1.0f)};
    // Sized by batch and frames without the branches, unlike the conditions, so 1000 entries by
    // default. Only the APG mode asks for it.
    if (mask) c.guidance_mask.assign(static_cast<std::size_t>(c.batch * c.frames), 1.0f);
    return c;
}

// One row of the sampling table. With a single branch the host loop uses plain `predict` and
// applies no guidance, so for "euler" the last two fields do not enter its update.
struct Mode {
    const char* name;
    std::int64_t branches;
    modules::DitGuidance guidance;
    float scale;
};

// `draw` is shared and moves on with each use, so adding or reordering draws changes the values in
// later rows.
void sampling_rows(const model_writers::DitTestCase& t, const assets::TensorSource& source, int threads,
                   model_writers::SeededValues& draw) {
    constexpr std::int64_t kSteps = 10;
    for (const Mode& mode : {Mode{"euler", 1, modules::DitGuidance::cfg, 1.0f},
                             Mode{"cfg", 2, modules::DitGuidance::cfg, 1.7f},
                             Mode{"apg", 2, modules::DitGuidance::apg, 1.7f}}) {
        // A new context and runtime per mode keep graphs and conditioning from carrying over. The
        // context is declared first so that it is destroyed after the runtime using it.
        core::ExecutionContext context({core::BackendType::cpu, 0, threads, ""});
        modules::DitRuntimeConfig config;
        config.dit = t.config;
        config.guidance = mode.guidance;
        // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
        config.graph_context_bytes = 256u << 20;
        modules::DitRuntime runtime(context, source, config, t.names);
        // The conditions are set before the first prediction and then serve both the device run
        // and the host loop.
        runtime.prepare_conditioning(conditioning(t, mode.branches, mode.guidance == modules::DitGuidance::apg, draw));
        modules::DitSamplingRequest request;
        // One latent per batch entry, not per branch: 2 * 80 * 500 = 80,000 values even with
        // guidance.
        request.latent = draw.uniform(t.inputs.batch * 80 * t.inputs.frames, 1.0f);
        request.steps = kSteps;
        request.schedule_kind = modules::DitTimeSchedule::cosine;
        request.guidance_scale = mode.scale;
        runtime.sample(request);  // builds the graph set
        Clock::time_point start = Clock::now();
        // Repeats the same request, so the time covers sampling with the graphs already built.
        runtime.sample(request);
        const double device = ms_since(start);

        // The same loop driven from the host: one prediction per step, the update on the host.
        std::vector<float> x = request.latent;
        // An untimed call on the same path the loop will take, so its first-use cost does not
        // count against the host. The result is dropped and `x` stays as it was.
        if (mode.branches == 1) runtime.predict(x, 0.0f, 0);
        else runtime.predict_cfg(x, 0.0f);
        start = Clock::now();
        for (std::int64_t i = 0; i < kSteps; ++i) {
            // Ten equal steps of 0.1, evaluated at the start of each, so the model sees times 0,
            // 0.1 and so on up to 0.9.
            const float dt = 1.0f / static_cast<float>(kSteps);
            const float t_now = static_cast<float>(i) * dt;
            if (mode.branches == 1) {
                const std::vector<float> v = runtime.predict(x, t_now, 0);
                for (std::size_t k = 0; k < x.size(); ++k) x[k] += v[k] * dt;
            } else {
                const std::vector<float> v = runtime.predict_cfg(x, t_now);
                for (std::size_t k = 0; k < x.size(); ++k) {
                    // The result is twice as long as `x`: the guided branch first, the one it is
                    // pushed away from second. With values 2 and 1 and scale 1.7 the velocity is 1
                    // + (2 - 1) * 1.7 = 2.7, which adds 0.27 at a step of 0.1. Scale 1 would give
                    // back the first branch.
                    x[k] += (v[x.size() + k] + (v[k] - v[x.size() + k]) * mode.scale) * dt;
                }
            }
        }
        const double host = ms_since(start);
        // A last column below 1 means the device loop is faster: 900 ms against 1000 ms prints
        // 0.900.
        std::printf("sample %-5s threads=%d  device %8.1f ms total %7.1f ms/step   host loop %8.1f ms total %7.1f "
                    "ms/step   device/host %.3f\n",
                    mode.name, threads, device, device / kSteps, host, host / kSteps, device / host);
    }
}

// Compares decoding one chunk on top of cached history with running the model over the full
// history again. Each round the history grows by one chunk, so the two columns show how each cost
// scales.
void prefix_rows(const model_writers::DitTestCase& t, const assets::TensorSource& source, int threads,
                 model_writers::SeededValues& draw) {
    constexpr std::int64_t kChunk = 10, kChunks = 8, kRows = 1;
    core::ExecutionContext context({core::BackendType::cpu, 0, threads, ""});
    modules::DitRuntimeConfig config;
    config.dit = t.config;
    config.graph_context_bytes = 256u << 20;
    modules::DitRuntime runtime(context, source, config, t.names);
    // Prepares one time value, 0.5; `bank_row` 0 in the sequence request below refers to this
    // single entry.
    runtime.prepare_modulations({0.5f}, {}, {});
    // Room for 10 * (8 + 1) = 90 frames. The last round starts at frame 70 and passes two chunks,
    // which ends exactly at 90, so raising `kChunks` has to raise this too, as the expression
    // does.
    runtime.reserve_prefix_cache({kChunk * (kChunks + 1), 1, kRows, 1, kChunk, kChunk, GGML_TYPE_F32});
    const std::int64_t channels = t.config.in_channels;
    std::vector<float> history;
    for (std::int64_t c = 0; c < kChunks; ++c) {
        // Two chunks in one buffer: the first half joins the history this round, the second half
        // is the part being predicted.
        const std::vector<float> chunk = draw.uniform(2 * kChunk * channels, 1.0f);
        Clock::time_point start = Clock::now();
        // Called once per round, so unlike the sequence below its figure includes whatever a first
        // call costs. The position c * 10 is the number of frames already in the history.
        runtime.predict_prefix(chunk, c * kChunk, 0, 1.0f);
        const double decode = ms_since(start);
        // Keeps only the first half. The second was input for this round's prediction, and the
        // next round draws new values.
        history.insert(history.end(), chunk.begin(), chunk.begin() + kChunk * channels);
        std::vector<float> whole = history;
        // Rebuilds what the cached path has seen. In round 2 the history has grown to 30 frames,
        // and with the second half the sequence is 40 long.
        whole.insert(whole.end(), chunk.begin() + kChunk * channels, chunk.end());
        const std::int64_t length = static_cast<std::int64_t>(whole.size()) / channels;
        modules::DitSequenceRequest q;
        // Points at a local vector, so `whole` must not be resized or go away before the last
        // `predict_sequence` of the round.
        q.tokens = &whole;
        q.rows = kRows;
        q.length = length;
        q.bank_row = 0;
        // Asks for the last chunk alone, frames 30 to 39 of 40 in round 2, the same part the
        // cached decode predicts.
        q.output_start = length - kChunk;
        q.output_count = kChunk;
        runtime.predict_sequence(q);  // builds the graph for this length
        start = Clock::now();
        runtime.predict_sequence(q);
        const double sequence = ms_since(start);
        // The history shown is the count before this round, from 0 to 70 in steps of 10.
        std::printf("prefix threads=%d  history %3lld  chunk decode %7.1f ms   whole sequence %7.1f ms\n", threads,
                    static_cast<long long>(c * kChunk), decode, sequence);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t layers = 22;
    std::int64_t frames = 500;
    // 0 means no explicit choice: 1, 4 and 8 threads, or 8 alone with --quick.
    int threads = 0;
    bool quick = false;
    // Later flags override earlier ones. --quick sets both sizes, so --layers and --frames take
    // effect only when they follow it.
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quick") {
            quick = true;
            layers = 2;
            frames = 50;
        } else if (flag == "--layers" && i + 1 < argc) {
            layers = std::stoll(argv[++i]);
        } else if (flag == "--frames" && i + 1 < argc) {
            frames = std::stoll(argv[++i]);
        } else if (flag == "--threads" && i + 1 < argc) {
            threads = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_modules_dit_sampling_bench [--quick] [--layers N] [--frames T] [--threads N]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const model_writers::DitTestCase test_case = model_writers::dit_benchmark_case(layers, frames);
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_dit_sampling_bench");
    std::filesystem::create_directories(dir);
    model_writers::write_dit_weights(dir / "dit.safetensors", test_case);
    std::printf("DiT: %lld blocks, batch %lld, T = %lld frames, random weights\n", static_cast<long long>(layers),
                static_cast<long long>(test_case.inputs.batch), static_cast<long long>(frames));
    const assets::TensorSourcePtr source = assets::open_tensor_source(dir / "dit.safetensors");
    const std::vector<int> thread_counts = threads > 0 ? std::vector<int>{threads}
                                           : quick     ? std::vector<int>{8}
                                                       : std::vector<int>{1, 4, 8};
    // One seeded generator runs through the thread counts in turn, so a repeated command draws the
    // same values, while two thread counts within a run work on different ones.
    model_writers::SeededValues draw(7);
    for (const int t : thread_counts) {
        sampling_rows(test_case, *source, t, draw);
        prefix_rows(test_case, *source, t, draw);
    }
    // The peak belongs to the whole process, so it is read after the last measurement and also
    // covers writing the weights.
    const core::ProcessMemoryPeak peak = core::process_memory_peak();
    std::printf("peak RSS %.1f MiB\n", static_cast<double>(peak.resident_peak_bytes) / (1024.0 * 1024.0));
    // The weight file is needed until the last runtime has been built from it, so the directory
    // goes at the very end.
    std::filesystem::remove_all(dir);
    return 0;
}
