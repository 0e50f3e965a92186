#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/models/chatterbox/t3_inference_weights.h"

namespace engine::models::chatterbox {

// Inputs of the conditioning prefix and of the token embeddings; vectors are row-major, batch
// rows first, and must hold exactly the stated number of elements.
struct ConditioningInput {
    std::vector<float> speaker_embedding;        // batch x S
    std::vector<std::int32_t> prompt_speech_tokens;  // batch x prompt_length
    std::vector<float> emotion_adv;              // batch
    std::vector<std::int32_t> text_tokens;       // batch x text_length
    std::vector<std::int32_t> speech_tokens;     // batch x speech_length
    std::int64_t batch = 1;
    std::int64_t prompt_length = 0;
    std::uint64_t text_length = 0;
    std::uint64_t speech_length = 0;
    // Above 0, batch row 1 is the unconditioned row: its text token embeddings are zeroed.
    float guidance_scale = 0.0f;
};

struct T3ConditioningEmbeddings {
    std::vector<float> conditioning;  // batch x (Q + 2) x D: speaker, Q perceiver rows, emotion
    std::vector<float> text;          // batch x text_length x D
    std::vector<float> speech;        // batch x speech_length x D
    std::vector<float> inputs;        // batch x sequence_length x D: conditioning, text, speech per row
    std::int64_t conditioning_length = 0;
    std::int64_t batch = 0;
    std::int64_t sequence_length = 0;
    std::int64_t hidden_size = 0;
};

// Token table rows of the ids (batch x n), the whole batch row 1 zeroed when zero_unconditioned
// and batch > 1, then position rows 0..n-1 added to every batch row. Ids and positions outside
// their tables fail with "embedding index out of range".
std::vector<float> build_positioned_token_embeddings(std::span<const float> token_table, std::int64_t token_rows,
                                                     std::span<const float> position_table, std::int64_t width,
                                                     std::span<const std::int32_t> ids, std::int64_t batch,
                                                     bool zero_unconditioned);

// gather_rows of a stored table (rows x width, in whatever type the weights keep it): only the
// rows asked for are decoded, to exactly the values a decode of the whole table holds there.
std::vector<float> gather_stored_rows(const engine::assets::TensorData& table, std::string_view name,
                                      std::int64_t rows, std::int64_t width, std::span<const std::int32_t> indices);
// The same embeddings from stored tables, decoding only the rows used.
std::vector<float> build_positioned_token_embeddings(const engine::assets::TensorData& token_table,
                                                     std::string_view token_name, std::int64_t token_rows,
                                                     const engine::assets::TensorData& position_table,
                                                     std::string_view position_name, std::int64_t width,
                                                     std::span<const std::int32_t> ids, std::int64_t batch,
                                                     bool zero_unconditioned);

// The positioned text and speech token embeddings of the weights' own tables, and one speech
// token's row at one position (token row plus position row: a decode step's input).
std::vector<float> positioned_text_embeddings(const T3InferenceWeights& weights, std::span<const std::int32_t> ids,
                                              std::int64_t batch, bool zero_unconditioned);
std::vector<float> positioned_speech_embeddings(const T3InferenceWeights& weights, std::span<const std::int32_t> ids,
                                                std::int64_t batch);
std::vector<float> positioned_speech_row(const T3InferenceWeights& weights, std::int32_t token, std::int32_t position);

// The conditioning prefix on the host: speaker projection, the perceiver resampler (learned
// queries attending over the prompt speech, then over themselves) and the emotion projection,
// followed by the positioned text and speech embeddings.
T3ConditioningEmbeddings prepare_t3_conditioning_inputs(const T3InferenceWeights& weights,
                                                        const ConditioningInput& input);

}  // namespace engine::models::chatterbox
