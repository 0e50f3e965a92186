// The causal decoder runtime at a small language-model shape: hidden 512, 4 layers, 8 query heads
// over 4 key/value heads of width 64, intermediate 1408, vocabulary 8192, F16 weights and F16
// caches. BM_DecodeStep: one generated step over a cache of `capacity` slots, by decode_token
// (whole mask uploaded) or decode_token_into (one mask word), after a 64-token prompt.
// BM_ChunkedPrefill: a 512-row prompt written into the decode cache in blocks of `block` rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/modules/decoder/causal_decoder_runtime.h"

namespace engine::modules {
namespace {

using core::TensorShape;

// The weights and the runtime configuration are both built from these constants, so changing one
// here keeps the two in step. The query side is kHeads * kHeadDim = 8 * 64 = 512 wide, and the
// key/value side is 4 * 64 = 256.
constexpr std::int64_t kHidden = 512;
constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kKvHeads = 4;
constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kIntermediate = 1408;
constexpr std::int64_t kLayers = 4;
constexpr std::int64_t kVocab = 8192;
// Must stay below the smallest benchmarked capacity, 512, so that the prompt leaves free slots to
// decode into.
constexpr std::int64_t kPrompt = 64;

// The generator is seeded by the caller, so the same arguments give the same values on each call
// in a run.
std::vector<float> noise(std::int64_t n, unsigned seed, float scale) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& v : values) {
        v = normal(generator);
    }
    return values;
}

// Weights of the benchmark decoder, made once per program on the execution context's back end.
struct BenchDecoder {
    // Declared before the store, which takes its back end from this member during construction.
    // Reordering the two would hand the store an unconstructed context.
    core::ExecutionContext execution{core::BackendConfig{core::BackendType::cpu, 0, 1, ""}};
    core::BackendWeightStore store{execution.backend(), core::BackendType::cpu, "bench decoder", 1024 * 1024};
    CausalDecoderRuntimeWeights weights;
    // Advanced by each projection so that no two matrices share values. Seven projections in each
    // of 4 layers plus the output head use seeds 1 to 29, clear of the 99 used for the embedding.
    unsigned seed = 1;

    BenchDecoder() {
        // Shapes are output first, then input, so k_proj is {256, 512}. The noise length has to
        // equal the product of the two dimensions.
        const auto projection = [&](std::int64_t out, std::int64_t in) {
            return LinearWeights{store.make_from_f32(TensorShape::from_dims({out, in}), assets::TensorStorageType::f16,
                                                     noise(out * in, seed++, 0.02f)),
                                 {},
                                 false};
        };
        const auto norm = [&](std::int64_t width) {
            return NormWeights{store.make_f32(TensorShape::from_dims({width}), std::vector<float>(width, 1.0f)),
                               true,
                               {},
                               false};
        };
        weights.token_embedding = store.make_from_f32(TensorShape::from_dims({kVocab, kHidden}),
                                                      assets::TensorStorageType::f16,
                                                      noise(kVocab * kHidden, 99, 1.0f));
        for (std::int64_t i = 0; i < kLayers; ++i) {
            DecoderLayerWeights layer;
            layer.input_layernorm = norm(kHidden);
            layer.self_attention.q_proj = projection(kHeads * kHeadDim, kHidden);
            layer.self_attention.k_proj = projection(kKvHeads * kHeadDim, kHidden);
            layer.self_attention.v_proj = projection(kKvHeads * kHeadDim, kHidden);
            layer.self_attention.o_proj = projection(kHidden, kHeads * kHeadDim);
            layer.self_attention.q_norm = norm(kHeadDim);
            layer.self_attention.k_norm = norm(kHeadDim);
            layer.post_attention_layernorm = norm(kHidden);
            layer.mlp.gate_proj = projection(kIntermediate, kHidden);
            layer.mlp.up_proj = projection(kIntermediate, kHidden);
            layer.mlp.down_proj = projection(kHidden, kIntermediate);
            weights.layers.push_back(layer);
        }
        weights.final_norm = norm(kHidden);
        weights.lm_head = projection(kVocab, kHidden);
        // Runs once, after the last tensor has been made in the store.
        store.upload();
    }
};

// Built on the first call and kept until program exit, so the weights outlive the runtimes that
// refer to them.
BenchDecoder& decoder() {
    static BenchDecoder instance;
    return instance;
}

CausalDecoderRuntimeConfig runtime_config() {
    CausalDecoderRuntimeConfig config;
    config.label = "bench_decode";
    config.decoder.hidden_size = kHidden;
    config.decoder.num_attention_heads = kHeads;
    config.decoder.num_key_value_heads = kKvHeads;
    config.decoder.head_dim = kHeadDim;
    config.decoder.intermediate_size = kIntermediate;
    config.decoder.layers = kLayers;
    config.decoder.logits_size = kVocab;
    config.decoder.static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows);
    config.decoder.static_cache_type = GGML_TYPE_F16;
    config.prefill_graph_arena_bytes = 16 * 1024 * 1024;
    config.decode_graph_arena_bytes = 16 * 1024 * 1024;
    return config;
}

// A runtime on its own back end with the case's thread count, over the shared weights.
struct BenchRuntime {
    // Must come before the runtime, whose constructor receives this context.
    core::ExecutionContext execution;
    CausalDecoderRuntime runtime;

    // The first construction also builds the shared weights through decoder(). Both benchmarks do
    // this before their timed loops, so that cost is not measured.
    explicit BenchRuntime(int threads)
        : execution(core::BackendConfig{core::BackendType::cpu, 0, threads, ""}),
          runtime(execution, runtime_config(), decoder().weights) {}
};

std::vector<int> tokens(std::int64_t count) {
    std::vector<int> ids;
    for (std::int64_t i = 0; i < count; ++i) {
        // Gives 7, 138, 269 and so on, wrapped into the vocabulary: i = 63 gives 8260 % 8192 = 68.
        // Since 131 is odd and 8192 is a power of two, ids do not repeat within 8192 tokens.
        ids.push_back(static_cast<int>((7 + 131 * i) % kVocab));
    }
    return ids;
}

void BM_DecodeStep(benchmark::State& state) {
    const auto capacity = static_cast<long long>(state.range(1));
    const bool into = state.range(2) != 0;
    BenchRuntime bench(static_cast<int>(state.range(0)));
    CausalDecoderRuntime& runtime = bench.runtime;
    const std::vector<int> prompt = tokens(kPrompt);
    runtime.prefill_tokens_into_decode_cache(prompt, capacity);
    // Lives outside the loop so that decode_token_into receives the same object at every step.
    CausalDecoderStepResult result;
    int token = 1;
    for (auto _ : state) {
        // A full cache has no slot for another step, so the prompt is written again with the clock
        // stopped. At capacity 512 this comes after 512 - 64 = 448 steps.
        if (runtime.decode_valid_steps() == capacity) {
            state.PauseTiming();
            runtime.prefill_tokens_into_decode_cache(prompt, capacity);
            state.ResumeTiming();
        }
        if (into) {
            runtime.decode_token_into(token, result);
        } else {
            result = runtime.decode_token(token);
        }
        // The next token does not depend on the logits, so both variants decode the same sequence:
        // 1, 18, 35 and so on.
        token = (token + 17) % static_cast<int>(kVocab);
        benchmark::DoNotOptimize(result.logits.data());
    }
    state.SetLabel(into ? "decode_token_into" : "decode_token");
}

// Argument order must match the state.range indices: 0 is threads, 1 is capacity, 2 is into. The
// product gives 8 cases. Wall-clock time is used because the main thread's CPU time would miss
// work done on other threads.
BENCHMARK(BM_DecodeStep)
    ->ArgNames({"threads", "capacity", "into"})
    ->ArgsProduct({{1, 4}, {512, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ChunkedPrefill(benchmark::State& state) {
    constexpr long long steps = 512;
    const long long block = state.range(1);
    BenchRuntime bench(static_cast<int>(state.range(0)));
    // Holds 512 * 512 = 262144 floats, made once outside the timed loop.
    const std::vector<float> rows = noise(steps * kHidden, 5, 1.0f);
    for (auto _ : state) {
        // Each iteration writes all 512 rows again, as 16 blocks of 32 or 4 blocks of 128.
        const CausalDecoderStepResult result =
            bench.runtime.prefill_embeddings_into_cache(rows, steps, steps, block, 0);
        benchmark::DoNotOptimize(result.logits.data());
    }
    // The library multiplies the value by the iteration count and divides by elapsed time: 10
    // iterations in 2 seconds would report 5120 / 2 = 2560 rows/s.
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ChunkedPrefill)
    ->ArgNames({"threads", "block"})
    ->ArgsProduct({{1, 4}, {32, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace engine::modules

// Expands to main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
