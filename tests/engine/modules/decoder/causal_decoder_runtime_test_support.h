#pragma once

// What the causal decoder runtime tests share: the tiny decoder as a runtime on one CPU thread, its
// token table kept on the host, and a counter of logged keys.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/debug/logging.h"
#include "engine/modules/decoder/causal_decoder_runtime.h"
#include "tests/engine/modules/decoder/tiny_decoder.h"
#include "tests/support/log_key_counter.h"

// Every back-end buffer ggml allocates passes here (each runtime test links with a wrap of the
// entry point), so a test can tell that steady-state decoding allocates none.
namespace {
std::atomic<int> backend_buffer_allocations{0};
}  // namespace

extern "C" ggml_backend_buffer_t __real_ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t type, size_t size);
extern "C" ggml_backend_buffer_t __wrap_ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t type, size_t size) {
    backend_buffer_allocations.fetch_add(1);
    return __real_ggml_backend_buft_alloc_buffer(type, size);
}

namespace engine::modules {
namespace {

using namespace testing;
using test_support::LogKeyCounter;
using Mode = CausalDecoderOutputMode;

constexpr auto kDirect = static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows);
constexpr const char* kLabel = "test_decode";

core::ExecutionContext& execution() {
    static core::ExecutionContext context({core::BackendType::cpu, 0, 1, ""});
    return context;
}

// The token table [97, 64], kept on the host as well so tests can turn ids into embedding rows.
struct TokenTable {
    std::vector<float> values = seeded(4242, static_cast<std::size_t>(kVocab* kHidden), 1.0f);
    core::BackendWeightStore store{execution().backend(), core::BackendType::cpu, "tiny token table", 64 * 1024};
    TensorValue tensor = store.make_f32(TensorShape::from_dims({kVocab, kHidden}), values);

    TokenTable() { store.upload(); }

    std::vector<float> rows(const std::vector<int>& tokens) const {
        std::vector<float> out;
        for (const int token : tokens) {
            const auto begin = values.begin() + static_cast<std::ptrdiff_t>(token * kHidden);
            out.insert(out.end(), begin, begin + kHidden);
        }
        return out;
    }
};

const TokenTable& token_table() {
    static const TokenTable table;
    return table;
}

CausalDecoderRuntimeConfig runtime_config(Mode mode = Mode::Logits, std::int64_t window = 0,
                                          std::int32_t cache_type = GGML_TYPE_F32) {
    CausalDecoderRuntimeConfig config;
    config.label = kLabel;
    config.decoder = tiny_causal_config();
    config.decoder.static_cache_update = kDirect;
    config.decoder.static_cache_type = cache_type;
    config.prefill_graph_arena_bytes = 8 * 1024 * 1024;
    config.decode_graph_arena_bytes = 8 * 1024 * 1024;
    config.output_mode = mode;
    config.sliding_window = window;
    return config;
}

CausalDecoderRuntimeWeights runtime_weights(bool with_lm_head = true) {
    const CausalDecoderWeights& causal = tiny_f32_weights().causal();
    CausalDecoderRuntimeWeights weights;
    weights.token_embedding = token_table().tensor;
    weights.layers = causal.layers;
    weights.final_norm = causal.norm;
    if (with_lm_head) {
        weights.lm_head = causal.logits_proj;
    }
    return weights;
}

CausalDecoderRuntime make_runtime(CausalDecoderRuntimeConfig config, bool with_lm_head = true) {
    return CausalDecoderRuntime(execution(), std::move(config), runtime_weights(with_lm_head));
}

std::vector<int> sequence(std::size_t count, int seed = 11) {
    std::vector<int> tokens;
    for (std::size_t i = 0; i < count; ++i) {
        tokens.push_back(static_cast<int>((seed + 37 * i) % kVocab));
    }
    return tokens;
}

std::string label_key(const char* suffix) { return std::string(kLabel) + suffix; }

}  // namespace
}  // namespace engine::modules
