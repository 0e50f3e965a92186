#pragma once

// The tiny decoder of the decoder tests: hidden 64, 4 query heads and 2 key/value heads of
// width 16, intermediate 128, vocabulary 97, two layers. Weights and inputs come from the
// generator that tools/fixtures/modules/make_fixtures.py uses for its numpy reference, so the
// reference (tests/fixtures/modules/decoder.json) holds only results.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/decoder/decoder_layer_module.h"
#include "engine/modules/decoder/decoder_stack_modules.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules::testing {

inline constexpr std::int64_t kHidden = 64;
inline constexpr std::int64_t kHeads = 4;
inline constexpr std::int64_t kKvHeads = 2;
inline constexpr std::int64_t kHeadDim = 16;
inline constexpr std::int64_t kIntermediate = 128;
inline constexpr std::int64_t kVocab = 97;
inline constexpr std::int64_t kLayers = 2;

// splitmix64 from the seed; the top 20 bits u of each draw give offset + scale * (u / 2^19 - 1)
// in float32, reproduced bit for bit by the fixture generator.
inline std::vector<float> seeded(std::uint64_t seed, std::size_t n, float scale, float offset = 0.0f) {
    std::vector<float> values(n);
    std::uint64_t state = seed;
    for (float& value : values) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        const auto r = static_cast<float>(static_cast<double>(z >> 44) * 0x1p-19 - 1.0);
        value = offset + scale * r;
    }
    return values;
}

inline DecoderLayerConfig tiny_layer_config() {
    DecoderLayerConfig config;
    config.hidden_size = kHidden;
    config.num_attention_heads = kHeads;
    config.num_key_value_heads = kKvHeads;
    config.head_dim = kHeadDim;
    config.intermediate_size = kIntermediate;
    return config;
}

inline CausalDecoderConfig tiny_causal_config() {
    CausalDecoderConfig config;
    config.hidden_size = kHidden;
    config.num_attention_heads = kHeads;
    config.num_key_value_heads = kKvHeads;
    config.head_dim = kHeadDim;
    config.intermediate_size = kIntermediate;
    config.layers = kLayers;
    config.logits_size = kVocab;
    return config;
}

// The decoder's weights in one store on the CPU back end: projections in the given storage type,
// norms in F32. The packed QKV and gate/up weights are the separate ones stacked.
class TinyDecoderWeights {
public:
    explicit TinyDecoderWeights(assets::TensorStorageType storage = assets::TensorStorageType::f32)
        : storage_(storage) {
        for (std::int64_t layer = 0; layer < kLayers; ++layer) {
            weights_.layers.push_back(make_layer(static_cast<std::uint64_t>(1000 * (layer + 1))));
        }
        weights_.norm = norm(9001, kHidden);
        weights_.logits_proj = projection(seeded(9002, kVocab * kHidden, 0.125f), kVocab, kHidden);
        store_.upload();
    }

    const CausalDecoderWeights& causal() const { return weights_; }
    const DecoderLayerWeights& layer(std::size_t i) const { return weights_.layers.at(i); }

private:
    NormWeights norm(std::uint64_t seed, std::int64_t width) {
        return {store_.make_f32(core::TensorShape::from_dims({width}),
                                seeded(seed, static_cast<std::size_t>(width), 0.25f, 1.0f)),
                true,
                {},
                false};
    }
    LinearWeights projection(std::vector<float> values, std::int64_t out, std::int64_t in) {
        return {store_.make_from_f32(core::TensorShape::from_dims({out, in}), storage_, std::move(values)), {}, false};
    }
    static std::vector<float> stacked(const std::vector<std::vector<float>>& parts) {
        std::vector<float> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    DecoderLayerWeights make_layer(std::uint64_t base) {
        const std::int64_t q = kHeads * kHeadDim;
        const std::int64_t kv = kKvHeads * kHeadDim;
        const auto draw = [&](std::uint64_t index, std::int64_t out, std::int64_t in, float scale) {
            return seeded(base + index, static_cast<std::size_t>(out * in), scale);
        };
        const std::vector<float> wq = draw(1, q, kHidden, 0.125f);
        const std::vector<float> wk = draw(2, kv, kHidden, 0.125f);
        const std::vector<float> wv = draw(3, kv, kHidden, 0.125f);
        const std::vector<float> gate = draw(8, kIntermediate, kHidden, 0.125f);
        const std::vector<float> up = draw(9, kIntermediate, kHidden, 0.125f);

        DecoderLayerWeights layer;
        layer.input_layernorm = norm(base + 0, kHidden);
        layer.self_attention.q_proj = projection(wq, q, kHidden);
        layer.self_attention.k_proj = projection(wk, kv, kHidden);
        layer.self_attention.v_proj = projection(wv, kv, kHidden);
        layer.self_attention.qkv_weight = projection(stacked({wq, wk, wv}), q + 2 * kv, kHidden).weight;
        layer.self_attention.o_proj = projection(draw(4, kHidden, q, 0.125f), kHidden, q);
        layer.self_attention.q_norm = norm(base + 5, kHeadDim);
        layer.self_attention.k_norm = norm(base + 6, kHeadDim);
        layer.post_attention_layernorm = norm(base + 7, kHidden);
        layer.mlp.gate_proj = projection(gate, kIntermediate, kHidden);
        layer.mlp.up_proj = projection(up, kIntermediate, kHidden);
        layer.mlp.gate_up_proj = projection(stacked({gate, up}), 2 * kIntermediate, kHidden);
        layer.mlp.down_proj = projection(draw(10, kHidden, kIntermediate, 0.0625f), kHidden, kIntermediate);
        return layer;
    }

    assets::TensorStorageType storage_;
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::BackendWeightStore store_{backend_.get(), core::BackendType::cpu, "tiny decoder", 1024 * 1024};
    CausalDecoderWeights weights_;
};

// The F32 weights, made once per test program.
inline const TinyDecoderWeights& tiny_f32_weights() {
    static const TinyDecoderWeights weights;
    return weights;
}

inline const Fixture& decoder_fixture() { return fixture_file("decoder.json"); }

// The stack's and the layer's test input: 2 sequences of 5 steps.
inline std::vector<float> tiny_input() { return seeded(7001, 2 * 5 * kHidden, 1.0f); }

// Rows [first, first + count) of dimension 1 of a [batch, steps, width] array, row-major.
inline std::vector<float> steps_of(const std::vector<float>& values, std::int64_t batch, std::int64_t steps,
                                   std::int64_t width, std::int64_t first, std::int64_t count) {
    std::vector<float> out;
    for (std::int64_t b = 0; b < batch; ++b) {
        const auto begin = values.begin() + static_cast<std::ptrdiff_t>((b * steps + first) * width);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(count * width));
    }
    return out;
}

// F16 mask bit patterns as the floats a graph input converts back.
inline std::vector<float> mask_floats(const std::vector<std::uint16_t>& bits) {
    std::vector<float> values;
    for (std::uint16_t b : bits) {
        values.push_back(ggml_fp16_to_fp32(b));
    }
    return values;
}

}  // namespace engine::modules::testing

namespace engine::modules::testing {

// A graph that is built once, allocated once and computed several times, its inputs rewritten
// between runs: a decode graph over static caches.
class StepGraph {
public:
    explicit StepGraph(core::BackendType backend_type = core::BackendType::cpu) {
        ggml_init_params params{
            .mem_size = kTensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(kNodes, false),
            .mem_buffer = nullptr,
            .no_alloc = true};
        ctx_.reset(ggml_init(params));
        context_.ggml = ctx_.get();
        context_.backend_type = backend_type;
        graph_ = ggml_new_graph_custom(ctx_.get(), kNodes, false);
        core::set_backend_threads(backend_.get(), 1);
    }

    core::ModuleBuildContext& context() { return context_; }
    ggml_cgraph* graph() { return graph_; }

    TensorValue input(const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
        TensorValue value = core::make_tensor(context_, type, shape);
        ggml_set_input(value.tensor);
        return value;
    }

    // Adds the outputs after whatever the builds put in the graph, then allocates every tensor
    // of the context (cache tensors included; views of other graphs' tensors are initialised).
    void finish(const std::vector<TensorValue>& outputs) {
        for (const TensorValue& output : outputs) {
            ggml_set_output(output.tensor);
            ggml_build_forward_expand(graph_, output.tensor);
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
    }

    void compute() { ASSERT_EQ(ggml_backend_graph_compute(backend_.get(), graph_), GGML_STATUS_SUCCESS); }

private:
    static constexpr std::size_t kTensors = 4096;
    static constexpr std::size_t kNodes = 8192;

    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::GgmlContextPtr ctx_;
    core::BackendBufferPtr buffer_;
    core::ModuleBuildContext context_;
    ggml_cgraph* graph_ = nullptr;
};

// F16 mask values of `queries` new steps at cache slots [first, first + queries) of a cache of
// `slots`: query i sees slots 0..first + i.
inline std::vector<float> cache_mask(std::int64_t queries, std::int64_t slots, std::int64_t first) {
    std::vector<float> values;
    for (std::int64_t i = 0; i < queries; ++i) {
        for (std::int64_t s = 0; s < slots; ++s) {
            values.push_back(s <= first + i ? 0.0f : -INFINITY);
        }
    }
    return values;
}

}  // namespace engine::modules::testing
