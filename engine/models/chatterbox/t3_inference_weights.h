#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/tensor_value.h"

namespace engine::models::chatterbox {

// A weight of the back-end graph; host values only when host copies were asked for.
struct T3GraphWeight {
    std::vector<float> host_values;
    engine::core::TensorValue value;
};

// One T3 checkpoint: the conditioning encoder and embedding tables on the host, the 30-layer
// transformer, final norm, rotary frequency factors and output heads in one back-end store.
struct T3InferenceWeights {
    std::int64_t hidden_size = 1024;
    std::int64_t speaker_embed_size = 256;
    std::int64_t num_heads = 16;
    std::int64_t perceiver_heads = 4;
    std::int64_t perceiver_queries = 32;
    std::int64_t intermediate_size = 4096;
    std::int64_t text_vocab_size = 0;
    std::int64_t speech_vocab_size = 0;
    std::int64_t max_text_positions = 0;
    std::int64_t max_speech_positions = 0;

    engine::assets::TensorData spkr_enc_weight;
    engine::assets::TensorData spkr_enc_bias;
    engine::assets::TensorData emotion_adv_fc_weight;
    engine::assets::TensorData perceiver_pre_attention_query;
    engine::assets::TensorData perceiver_norm_weight;
    engine::assets::TensorData perceiver_norm_bias;
    engine::assets::TensorData perceiver_to_q_weight;
    engine::assets::TensorData perceiver_to_q_bias;
    engine::assets::TensorData perceiver_to_k_weight;
    engine::assets::TensorData perceiver_to_k_bias;
    engine::assets::TensorData perceiver_to_v_weight;
    engine::assets::TensorData perceiver_to_v_bias;
    engine::assets::TensorData perceiver_proj_out_weight;
    engine::assets::TensorData perceiver_proj_out_bias;
    engine::assets::TensorData text_emb_weight;
    engine::assets::TensorData speech_emb_weight;
    engine::assets::TensorData text_pos_emb_weight;
    engine::assets::TensorData speech_pos_emb_weight;

    std::vector<float> norm_weight;
    engine::core::TensorValue norm;
    engine::core::TensorValue rope_freq_factors;

    T3GraphWeight text_head;
    T3GraphWeight speech_head;

    struct TransformerLayer {
        T3GraphWeight input_layernorm;
        // The query, key and value rows as one weight (one product); when it holds a tensor,
        // q_proj, k_proj and v_proj hold only their host values (if asked for).
        engine::core::TensorValue qkv_proj;
        T3GraphWeight q_proj;
        T3GraphWeight k_proj;
        T3GraphWeight v_proj;
        T3GraphWeight o_proj;
        T3GraphWeight post_attention_layernorm;
        T3GraphWeight gate_proj;
        T3GraphWeight up_proj;
        T3GraphWeight down_proj;
        // The gate rows then the up rows as one weight, so a step reads them in one product; when
        // it holds a tensor, gate_proj and up_proj hold only their host values (if asked for).
        engine::core::TensorValue gate_up_proj;
    };
    std::vector<TransformerLayer> layers;

    const engine::core::ExecutionContext* context = nullptr;
    std::shared_ptr<engine::core::BackendWeightStore> store;

    std::int64_t head_dim() const { return hidden_size / num_heads; }
};

// What a T3 checkpoint's own shapes say about it. The text embedding gives the width; every other
// tensor the loader reads must agree with it.
struct T3CheckpointGeometry {
    std::int64_t width = 0;
    std::int64_t layers = 0;  // consecutive "tfmr.layers.<i>." from 0
    std::int64_t intermediate = 0;
    std::int64_t text_rows = 0;
    std::int64_t speech_rows = 0;
};

// Reads metadata only, so a loader can refuse a checkpoint that could never be built before
// building anything: every tensor the T3 loader reads must exist, with a shape that agrees
// with the width of "text_emb.weight" ("tensor shape mismatch for <name>"), the fixed speaker
// width 256 and the 32 perceiver queries.
T3CheckpointGeometry check_t3_checkpoint(const engine::assets::TensorSource& source);

// Whether the source holds any tensor of a T3 module (conditioning encoder, token and position
// tables, transformer, heads), whole or not. A package converted for English only keeps its
// multilingual T3 name spaces, but holds no T3 in them.
bool holds_t3_checkpoint(const engine::assets::TensorSource& source);

// Loads and uploads one checkpoint; `source` must hold the names without the checkpoint prefix.
// A missing tensor or a wrong fixed shape fails with the source's error before anything is
// uploaded; check_t3_checkpoint runs first, so the width read from the metadata is the width of
// every table.
std::shared_ptr<const T3InferenceWeights> load_t3_inference_weights(const engine::assets::TensorSource& source,
                                                                    const engine::core::ExecutionContext& context,
                                                                    engine::assets::TensorStorageType storage_type,
                                                                    bool keep_host_copies);

// The long-context scaling of the rotary frequencies (base 500000): head_dim / 2 factors,
// 1 for short wavelengths, 8 for long ones, blended between.
std::vector<float> t3_rope_frequency_factors(std::int64_t head_dim);

}  // namespace engine::models::chatterbox
