/*
 * Builds the T3 models the chatterbox tests run on, and the checks several tests share. The small
 * model is filled in memory from seeded random numbers, without the loader, and is made once per
 * process together with its context; the full-width one goes through the loader. For the prefix
 * cache there is a second, slower way to the same result, one decode step per position, which is
 * compared bit for bit with what a component has cached. Weights point to their context, so the
 * context has to outlive them.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/t3_host_compute.h"
#include "engine/models/chatterbox/t3_inference_component.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"

namespace chatterbox_test {

// A narrow T3 built in memory: the record's fields and tensors as the loader fills them, at a
// width small enough for fast tests. Values are seeded random numbers.
struct T3SmallShape {
    // The width must divide by both head counts: 64 / 4 gives heads of 16 and 64 / 2 perceiver
    // heads of 32. The speech rows must go beyond 6562, so that the stop token has a row in the
    // head.
    std::int64_t width = 64, heads = 4, layers = 2, intermediate = 96, speaker = 8, queries = 4, perceiver_heads = 2,
                 text_rows = 20, speech_rows = 6564, text_positions = 40, speech_positions = 320;
    // A T3 whose first draw is the stop token (6562), whatever the text, voice or sampling: the
    // layers add nothing to the residual stream, so the last input row (start token and speech
    // position 0, each with column 0 at 1.0) reaches the final norm with column 0 positive, and
    // the stop token's head row is that column alone, a hundredfold.
    bool stop_first = false;
};

struct T3SmallModel {
    using Shape = T3SmallShape;

    // Packs floats into the byte buffer of an f32 host tensor. The number of values must be the
    // product of the dims, because the buffer is sized from the values and the shape from the
    // dims.
    static engine::assets::TensorData host_tensor(std::vector<std::int64_t> dims, const std::vector<float>& values) {
        engine::assets::TensorData data;
        data.shape = engine::core::TensorShape::from_dims(dims);
        data.type = GGML_TYPE_F32;
        data.data.resize(values.size() * sizeof(float));
        std::memcpy(data.data.data(), values.data(), data.data.size());
        return data;
    }

    // The same seed gives the same values, between -scale and scale. The standard fixes the
    // generator but not the distribution, so another standard library may give other numbers;
    // tests should compare runs instead of pinning tokens.
    static std::vector<float> random_values(std::size_t count, unsigned seed, float scale) {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> values(count);
        for (auto& v : values) v = dist(generator);
        return values;
    }

    // Fills the host tensors first, then the graph weights in the backend store, and uploads at
    // the end. The result keeps the address of the context, not a copy.
    static std::shared_ptr<engine::models::chatterbox::T3InferenceWeights> make(
        const engine::core::ExecutionContext& context, const Shape& s = Shape{}) {
        auto w = std::make_shared<engine::models::chatterbox::T3InferenceWeights>();
        const std::int64_t D = s.width;
        w->hidden_size = D;
        w->speaker_embed_size = s.speaker;
        w->num_heads = s.heads;
        w->perceiver_heads = s.perceiver_heads;
        w->perceiver_queries = s.queries;
        w->intermediate_size = s.intermediate;
        w->text_vocab_size = s.text_rows;
        w->speech_vocab_size = s.speech_rows;
        w->max_text_positions = s.text_positions;
        w->max_speech_positions = s.speech_positions;
        // Both helpers below take the next seed from this counter, so the first tensor gets 1000
        // and the second 1001. A tensor added in the middle changes the values of those after it.
        unsigned seed = 1000;
        auto host = [&](engine::assets::TensorData& field, std::vector<std::int64_t> dims, float scale) {
            std::size_t count = 1;
            for (auto d : dims) count *= static_cast<std::size_t>(d);
            field = host_tensor(dims, random_values(count, seed++, scale));
        };
        host(w->spkr_enc_weight, {D, s.speaker}, 0.3f);
        host(w->spkr_enc_bias, {D}, 0.1f);
        host(w->emotion_adv_fc_weight, {D, 1}, 0.3f);
        host(w->perceiver_pre_attention_query, {1, s.queries, D}, 0.5f);
        host(w->perceiver_norm_weight, {D}, 1.0f);
        host(w->perceiver_norm_bias, {D}, 0.1f);
        for (auto* f : {&w->perceiver_to_q_weight, &w->perceiver_to_k_weight, &w->perceiver_to_v_weight,
                        &w->perceiver_proj_out_weight})
            host(*f, {D, D}, 0.15f);
        for (auto* f : {&w->perceiver_to_q_bias, &w->perceiver_to_k_bias, &w->perceiver_to_v_bias,
                        &w->perceiver_proj_out_bias})
            host(*f, {D}, 0.1f);
        host(w->text_emb_weight, {s.text_rows, D}, 0.5f);
        host(w->speech_emb_weight, {s.speech_rows, D}, 0.5f);
        host(w->text_pos_emb_weight, {s.text_positions, D}, 0.2f);
        host(w->speech_pos_emb_weight, {s.speech_positions, D}, 0.2f);
        if (s.stop_first) {
            for (engine::assets::TensorData* table : {&w->speech_emb_weight, &w->speech_pos_emb_weight}) {
                auto* values = reinterpret_cast<float*>(table->data.data());
                // Counts rows from the buffer size, so one loop serves both tables: 6564 * 64 * 4
                // bytes / 4 / 64 gives 6564.
                const std::size_t rows = table->data.size() / sizeof(float) / static_cast<std::size_t>(D);
                // Every row gets the 1.0, so it does not matter which start token or position is
                // looked up.
                for (std::size_t row = 0; row < rows; ++row) values[row * static_cast<std::size_t>(D)] = 1.0f;
            }
        }

        w->store = std::make_shared<engine::core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                                      "t3.small.weights", 8u << 20);
        auto& store = *w->store;
        // Makes one weight as both host values and backend tensor. The edit runs after the offset
        // and before either copy is taken, so it has the last word and the two agree.
        auto weight = [&](engine::models::chatterbox::T3GraphWeight& field, std::vector<std::int64_t> dims, float scale,
                          float offset = 0.0f, const std::function<void(std::vector<float>&)>& edit = {}) {
            std::size_t count = 1;
            for (auto d : dims) count *= static_cast<std::size_t>(d);
            auto values = random_values(count, seed++, scale);
            for (auto& v : values) v += offset;
            if (edit) edit(values);
            // Copied here because the next line moves the values away.
            field.host_values = values;
            field.value = store.make_f32(engine::core::TensorShape::from_dims(dims), std::move(values));
        };
        // The record keeps the final norm as a bare vector and a bare tensor, so a temporary
        // weight is made and taken apart. Scale 0.1 around 1 gives values from 0.9 to 1.1.
        engine::models::chatterbox::T3GraphWeight norm;
        weight(norm, {D}, 0.1f, 1.0f);
        w->norm_weight = norm.host_values;
        w->norm = norm.value;
        // With 4 heads of 16 columns there are 64 / 4 / 2 = 8 factors.
        w->rope_freq_factors = store.make_f32(engine::core::TensorShape::from_dims({D / s.heads / 2}),
                                              engine::models::chatterbox::t3_rope_frequency_factors(D / s.heads));
        weight(w->speech_head, {s.speech_rows, D}, 0.3f, 0.0f, [&](std::vector<float>& values) {
            if (!s.stop_first) return;
            // The stop row begins at value 6562 * 64 = 419968. Cleared but for its first column,
            // it gives a logit of 100 times column 0 of the normed state.
            const auto row = values.begin() + 6562 * D;
            std::fill(row, row + D, 0.0f);
            *row = 100.0f;
        });
        weight(w->text_head, {s.text_rows, D}, 0.3f);
        w->layers.resize(static_cast<std::size_t>(s.layers));
        for (auto& layer : w->layers) {
            weight(layer.input_layernorm, {D}, 0.1f, 1.0f);
            // At scale 0 the attention output and down projections are all zeros, so neither
            // branch adds to the residual stream. The seeds are still used up, and the other layer
            // weights stay the same as in the normal model.
            const float output_scale = s.stop_first ? 0.0f : 0.2f;
            // Query, key and value stay separate weights here, as do gate and up, whereas the
            // loader stacks them into one.
            for (auto* f : {&layer.q_proj, &layer.k_proj, &layer.v_proj}) weight(*f, {D, D}, 0.2f);
            weight(layer.o_proj, {D, D}, output_scale);
            weight(layer.post_attention_layernorm, {D}, 0.1f, 1.0f);
            weight(layer.gate_proj, {s.intermediate, D}, 0.2f);
            weight(layer.up_proj, {s.intermediate, D}, 0.2f);
            weight(layer.down_proj, {D, s.intermediate}, output_scale);
        }
        // Comes after the last tensor has been made in the store and before anyone gets the
        // weights.
        store.upload();
        w->context = &context;
        return w;
    }
};

// The literal T3 shape (1024 wide, 30 layers) from the formula source, with vocabularies and
// position tables just large enough for generation (stop token 6562, 64 positions), on a
// 2-thread CPU context; loaded once per process by the caller.
struct T3FullWidthModel {
    // Declared before the weights, so it exists when the constructor loads them and is destroyed
    // after them. The weights point into this object, so a copy of the struct would still refer to
    // the first one's context.
    engine::core::ExecutionContext context{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 2, ""}};
    std::shared_ptr<const engine::models::chatterbox::T3InferenceWeights> weights;

    explicit T3FullWidthModel(engine::assets::TensorStorageType storage) {
        T3FormulaSource::Layout layout;
        layout.text_vocab = 64;
        layout.speech_vocab = 6564;
        layout.text_positions = 64;
        layout.speech_positions = 64;
        T3FormulaSource source(layout);
        // The source then already stores its matrices in the type that is asked for.
        if (storage == engine::assets::TensorStorageType::q8_0) source.store_matrices_as("Q8_0");
        weights = engine::models::chatterbox::load_t3_inference_weights(source, context, storage, false);
    }
};

// One CPU context and one small model per test process.
inline const engine::core::ExecutionContext& small_cpu_context() {
    static const engine::core::ExecutionContext context{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1, ""}};
    return context;
}

inline std::shared_ptr<const engine::models::chatterbox::T3InferenceWeights> small_weights() {
    // The context is made during this first call and so finished before the weights are, which
    // means it is destroyed after them at exit. The model is shared and const; a test that changes
    // a weight makes its own.
    static const auto weights = T3SmallModel::make(small_cpu_context());
    return weights;
}

// What a generation's prefix cache must hold for a request at a batch: the conditioning of the
// voice repeated for every row, run through the transformer one decode step per position.
struct SteppedPrefix {
    // Row after row, each with its positions in order: batch * length * width values.
    std::vector<float> conditioning;
    engine::models::chatterbox::T3BackendCacheState cache;
};

// Computes the prefix apart from the component's cache. Only the conditioning comes from the
// component; the transformer steps run on a separate runner, so the component's state is not used
// as its own reference.
inline SteppedPrefix stepped_prefix(const engine::models::chatterbox::T3InferenceComponent& component,
                                    const engine::models::chatterbox::T3GenerateRequest& request, std::int64_t batch) {
    namespace cb = engine::models::chatterbox;
    cb::ConditioningInput input;
    input.speaker_embedding = cb::repeat_values(request.speaker_embedding, batch);
    input.prompt_speech_tokens = cb::repeat_tokens(request.prompt_speech_tokens, batch);
    input.emotion_adv = cb::repeat_values(request.emotion_adv, batch);
    input.batch = batch;
    // The length of one row, not of the repeated list: 4 for the default prompt, also at batch 2.
    input.prompt_length = static_cast<std::int64_t>(request.prompt_speech_tokens.size());
    const cb::T3ConditioningEmbeddings conditioning = component.prepare_conditioning_inputs(input);
    const std::int64_t length = conditioning.conditioning_length;
    const auto& weights = component.weights();
    const std::int64_t D = weights->hidden_size;
    cb::T3DecodeBackendRunner runner(cb::make_t3_decode_backend_owner(weights->context->config(), *weights), weights,
                                     batch, length);
    // Switched on before the first step, so the state read at the end covers every position.
    runner.set_capture(true);
    for (std::int64_t i = 0; i < length; ++i) {
        std::vector<float> rows;
        for (std::int64_t b = 0; b < batch; ++b) {
            // Picks position i of row b. With length 6 and width 64, row 1 at position 2 begins at
            // (1 * 6 + 2) * 64 = 512.
            const auto row = conditioning.conditioning.begin() + (b * length + i) * D;
            rows.insert(rows.end(), row, row + D);
        }
        runner.step(rows, i);
    }
    return {conditioning.conditioning, runner.state()};
}

// Stricter than comparing floats: 0.0 and -0.0 differ, while NaNs with the same bits match.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The prefix cache of the component's last generation against the stepped one, bit for bit.
inline void expect_stepped_prefix(const engine::models::chatterbox::T3InferenceComponent& component,
                                  const engine::models::chatterbox::T3GenerateRequest& request, std::int64_t batch) {
    // A generation with the same voice and batch must have run on the component before, since its
    // cache is read as it stands.
    const SteppedPrefix expected = stepped_prefix(component, request, batch);
    const auto& cached = component.state()->prefix_cache;
    ASSERT_EQ(cached.batch, batch);
    EXPECT_TRUE(same_bits(cached.conditioning, expected.conditioning));
    // Step and layer counts are asserted, not just expected, because the loop indexes the cached
    // layers by the expected count.
    ASSERT_EQ(cached.cache.steps, expected.cache.steps);
    ASSERT_EQ(cached.cache.layers.size(), expected.cache.layers.size());
    for (std::size_t l = 0; l < expected.cache.layers.size(); ++l) {
        EXPECT_TRUE(same_bits(cached.cache.layers[l].keys, expected.cache.layers[l].keys)) << "layer " << l;
        EXPECT_TRUE(same_bits(cached.cache.layers[l].values, expected.cache.layers[l].values)) << "layer " << l;
    }
}

// The message must match in full. Types derived from runtime_error pass too, while other
// exceptions go through to the test and fail it.
inline void expect_runtime_error(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

}  // namespace chatterbox_test
