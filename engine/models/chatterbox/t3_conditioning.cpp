/*
 * Builds the input embeddings for T3: per batch entry, a conditioning block followed by text rows
 * and speech rows, all of one hidden width. prepare_t3_conditioning_inputs checks the input sizes,
 * decodes the conditioning weights, runs prompt speech through two attention passes and joins the
 * three blocks. Token and position rows are summed by one shared template, which takes its row
 * lookup as a callable, so flat float tables and stored tensors follow the same path. Stored
 * tables go through gather_stored_rows, which decodes just the requested rows when the stored row
 * width matches. The functions keep no state between calls, and size or index errors are reported
 * by exceptions.
 */
#include "engine/models/chatterbox/t3_conditioning.h"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/assets/tensor_conversion.h"
#include "engine/models/chatterbox/t3_host_compute.h"

namespace engine::models::chatterbox {

namespace {

// A negative expected size is refused before the cast to size_t, where it would wrap to a huge
// value. An empty field passes when zero is expected.
void require_size(std::size_t actual, std::int64_t expected, const char* field) {
    if (expected < 0 || actual != static_cast<std::size_t>(expected))
        throw std::invalid_argument(std::string("T3 conditioning input ") + field + " size mismatch");
}

// The perceiver's layer norm: statistics in double, the scale and shift as one fma.
std::vector<float> layer_norm_rows(const std::vector<float>& x, std::int64_t width, const std::vector<float>& weight,
                                   const std::vector<float>& bias) {
    // Whole rows of the scale's width only: anything else would read past one of the three.
    const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    // Empty x passes this test, since 0 % w is 0, and gives an empty result. Weight and bias must
    // hold exactly one value per column, because the same pair is applied to each row.
    if (w == 0 || x.size() % w != 0 || weight.size() != w || bias.size() != w) {
        throw std::invalid_argument("T3 conditioning layer norm input is not whole rows of the norm width");
    }
    std::vector<float> y(x.size());
    for (std::size_t row = 0; row * w < x.size(); ++row) {
        const float* in = x.data() + row * w;
        double sum = 0.0;
        for (std::size_t j = 0; j < w; ++j) sum += in[j];
        const double mean = sum / static_cast<double>(w);
        double squares = 0.0;
        for (std::size_t j = 0; j < w; ++j) squares += (in[j] - mean) * (in[j] - mean);
        const double variance = squares / static_cast<double>(w);
        // The 1e-5 keeps the root above zero for a constant row: variance 0 gives inv of about
        // 316, but the deviations are 0 too, so the output is just the bias. For a row {1, 3}, the
        // mean is 2, the variance is 1 and the normalised values are about -1 and 1 before scale
        // and shift.
        const float inv = 1.0f / std::sqrt(static_cast<float>(variance) + 1e-5f);
        for (std::size_t j = 0; j < w; ++j)
            y[row * w + j] = std::fma(static_cast<float>((in[j] - mean) * inv), weight[j], bias[j]);
    }
    return y;
}

// The addend must be at least as long as the target, as the loop runs over the target's length
// without a check.
void add_in_place(std::vector<float>& target, const std::vector<float>& addend) {
    for (std::size_t i = 0; i < target.size(); ++i) target[i] += addend[i];
}

std::vector<float> decode(const engine::assets::TensorData& data, const char* name) {
    return engine::assets::tensor_data_to_f32(name, data);
}

}  // namespace

namespace {

// The embeddings from two row gatherers: token rows of the ids, position rows 0..n-1.
template <typename GatherTokens, typename GatherPositions>
std::vector<float> positioned_token_embeddings(const GatherTokens& gather_tokens, const GatherPositions& gather_positions,
                                               std::int64_t width, std::span<const std::int32_t> ids,
                                               std::int64_t batch, bool zero_unconditioned) {
    // The ids hold batch sequences of equal length laid end to end, so n is the length of one. Six
    // ids with batch 2 give n = 3. A batch of zero gives n = 0 and skips the division.
    const std::int64_t n = batch > 0 ? static_cast<std::int64_t>(ids.size()) / batch : 0;
    std::vector<float> result = gather_tokens(ids);
    const std::size_t block = static_cast<std::size_t>(n * width);
    // Clears the token rows of the second sequence only; the first and any after the second keep
    // theirs. With n = 3 and width 2, block is 6 and values 6 to 11 become zero. This has to come
    // before the position rows are added: the cleared sequence then still carries its positions,
    // which a later fill would wipe out.
    if (batch > 1 && zero_unconditioned) std::fill(result.begin() + block, result.begin() + 2 * block, 0.0f);
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    std::iota(positions.begin(), positions.end(), 0);
    // Positions are gathered once, for rows 0..n-1, and added to each sequence, so numbering
    // restarts at 0 in every batch entry.
    const auto position_rows_values = gather_positions(std::span<const std::int32_t>(positions));
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::size_t i = 0; i < block; ++i) result[static_cast<std::size_t>(b) * block + i] += position_rows_values[i];
    return result;
}

}  // namespace

std::vector<float> build_positioned_token_embeddings(std::span<const float> token_table, std::int64_t token_rows,
                                                     std::span<const float> position_table, std::int64_t width,
                                                     std::span<const std::int32_t> ids, std::int64_t batch,
                                                     bool zero_unconditioned) {
    // The number of position rows follows from the table's size, so a sequence longer than the
    // table asks for a row past position_rows. A width of zero or less gives 0 rows instead of a
    // division by zero.
    const std::int64_t position_rows = width > 0 ? static_cast<std::int64_t>(position_table.size()) / width : 0;
    return positioned_token_embeddings(
        [&](std::span<const std::int32_t> rows) { return gather_rows(token_table, token_rows, width, rows); },
        [&](std::span<const std::int32_t> rows) { return gather_rows(position_table, position_rows, width, rows); },
        width, ids, batch, zero_unconditioned);
}

// Returns the rows in the order of the indices, so a repeated index is decoded again and fills its
// own slot in the result.
std::vector<float> gather_stored_rows(const engine::assets::TensorData& table, std::string_view name,
                                      std::int64_t rows, std::int64_t width, std::span<const std::int32_t> indices) {
    if (width <= 0 || table.shape.last_dim() != width) {
        // Rows that are not the stored rows: read the decoded table as a flat run, as given.
        return gather_rows(engine::assets::tensor_data_to_f32(name, table), rows, width, indices);
    }
    // All indices are checked before the first decode, so a bad one throws without any row having
    // been read. The bound is the caller's rows, not a count taken from the table.
    for (const std::int32_t index : indices) {
        if (index < 0 || index >= rows) throw std::runtime_error("embedding index out of range");
    }
    std::vector<float> result(indices.size() * static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // Each row is decoded straight into its slice of the result: with width 4, the third index
        // fills values 8 to 11.
        engine::assets::decode_tensor_row_f32(
            name, table, indices[i],
            std::span<float>(result).subspan(i * static_cast<std::size_t>(width), static_cast<std::size_t>(width)));
    }
    return result;
}

std::vector<float> build_positioned_token_embeddings(const engine::assets::TensorData& token_table,
                                                     std::string_view token_name, std::int64_t token_rows,
                                                     const engine::assets::TensorData& position_table,
                                                     std::string_view position_name, std::int64_t width,
                                                     std::span<const std::int32_t> ids, std::int64_t batch,
                                                     bool zero_unconditioned) {
    // Counted from the stored shape, so the table need not be decoded to learn how many positions
    // it has.
    const std::int64_t position_rows = width > 0 ? position_table.shape.num_elements() / width : 0;
    return positioned_token_embeddings(
        [&](std::span<const std::int32_t> rows) {
            return gather_stored_rows(token_table, token_name, token_rows, width, rows);
        },
        [&](std::span<const std::int32_t> rows) {
            return gather_stored_rows(position_table, position_name, position_rows, width, rows);
        },
        width, ids, batch, zero_unconditioned);
}

// The embedding tables are large and few of their rows are used: only those are decoded.
std::vector<float> positioned_text_embeddings(const T3InferenceWeights& weights, std::span<const std::int32_t> ids,
                                              std::int64_t batch, bool zero_unconditioned) {
    return build_positioned_token_embeddings(weights.text_emb_weight, "text_emb.weight", weights.text_vocab_size,
                                             weights.text_pos_emb_weight, "text_pos_emb.emb.weight",
                                             weights.hidden_size, ids, batch, zero_unconditioned);
}

// Used for both the prompt and the speech tokens. The final false means that speech rows are never
// cleared, whatever the guidance scale.
std::vector<float> positioned_speech_embeddings(const T3InferenceWeights& weights, std::span<const std::int32_t> ids,
                                                std::int64_t batch) {
    return build_positioned_token_embeddings(weights.speech_emb_weight, "speech_emb.weight",
                                             weights.speech_vocab_size, weights.speech_pos_emb_weight,
                                             "speech_pos_emb.emb.weight", weights.hidden_size, ids, batch, false);
}

// Gives one token's row at an explicit position, the same sum that positioned_speech_embeddings
// forms for that token at that index, without passing the tokens before it. The position is
// bounded by max_speech_positions here, while the sequence version derives its bound from the
// table's shape.
std::vector<float> positioned_speech_row(const T3InferenceWeights& weights, std::int32_t token, std::int32_t position) {
    const std::int32_t token_row[] = {token};
    const std::int32_t position_row[] = {position};
    auto row = gather_stored_rows(weights.speech_emb_weight, "speech_emb.weight", weights.speech_vocab_size,
                                  weights.hidden_size, token_row);
    const auto position_values = gather_stored_rows(weights.speech_pos_emb_weight, "speech_pos_emb.emb.weight",
                                                    weights.max_speech_positions, weights.hidden_size, position_row);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] += position_values[j];
    return row;
}

T3ConditioningEmbeddings prepare_t3_conditioning_inputs(const T3InferenceWeights& weights,
                                                        const ConditioningInput& input) {
    const std::int64_t B = input.batch;
    const std::int64_t P = input.prompt_length;
    const std::int64_t D = weights.hidden_size;
    const std::int64_t S = weights.speaker_embed_size;
    const std::int64_t Q = weights.perceiver_queries;
    const auto text_length = static_cast<std::int64_t>(input.text_length);
    const auto speech_length = static_cast<std::int64_t>(input.speech_length);
    // These checks come before any decoding and protect the later steps, which index by B, P and
    // the lengths without looking at the vectors' sizes again. For B = 2 and a text length of 5,
    // text_tokens must hold exactly 10 ids.
    require_size(input.speaker_embedding.size(), B * S, "speaker_embedding");
    require_size(input.prompt_speech_tokens.size(), B * P, "prompt_speech_tokens");
    require_size(input.emotion_adv.size(), B, "emotion_adv");
    require_size(input.text_tokens.size(), B * text_length, "text_tokens");
    require_size(input.speech_tokens.size(), B * speech_length, "speech_tokens");

    const auto spkr_weight = decode(weights.spkr_enc_weight, "cond_enc.spkr_enc.weight");
    const auto spkr_bias = decode(weights.spkr_enc_bias, "cond_enc.spkr_enc.bias");
    const auto emotion_weight = decode(weights.emotion_adv_fc_weight, "cond_enc.emotion_adv_fc.weight");
    const auto query = decode(weights.perceiver_pre_attention_query, "cond_enc.perceiver.pre_attention_query");
    const auto norm_weight = decode(weights.perceiver_norm_weight, "cond_enc.perceiver.attn.norm.weight");
    const auto norm_bias = decode(weights.perceiver_norm_bias, "cond_enc.perceiver.attn.norm.bias");
    const auto wq = decode(weights.perceiver_to_q_weight, "cond_enc.perceiver.attn.to_q.weight");
    const auto bq = decode(weights.perceiver_to_q_bias, "cond_enc.perceiver.attn.to_q.bias");
    const auto wk = decode(weights.perceiver_to_k_weight, "cond_enc.perceiver.attn.to_k.weight");
    const auto bk = decode(weights.perceiver_to_k_bias, "cond_enc.perceiver.attn.to_k.bias");
    const auto wv = decode(weights.perceiver_to_v_weight, "cond_enc.perceiver.attn.to_v.weight");
    const auto bv = decode(weights.perceiver_to_v_bias, "cond_enc.perceiver.attn.to_v.bias");
    const auto wo = decode(weights.perceiver_proj_out_weight, "cond_enc.perceiver.attn.proj_out.weight");
    const auto bo = decode(weights.perceiver_proj_out_bias, "cond_enc.perceiver.attn.proj_out.bias");
    const std::int64_t H = weights.perceiver_heads;

    const auto prompt = positioned_speech_embeddings(weights, input.prompt_speech_tokens, B);
    // One copy of the query block per batch entry, so that each entry attends to its own prompt.
    // It is kept unnormalised because it is also the residual added after the first attention.
    const auto q0 = repeat_values(query, B);
    // First pass: the queries attend to the prompt, so a prompt of any length P is reduced to Q
    // rows per entry. Queries and prompt go through the same norm weights.
    auto a1 = attention_qkv_batched(layer_norm_rows(q0, D, norm_weight, norm_bias), B, Q,
                                    layer_norm_rows(prompt, D, norm_weight, norm_bias), P, D, H, wq, bq, wk, bk, wv,
                                    bv, wo, bo);
    add_in_place(a1, q0);
    // The norm is taken after the residual is added, and a1 itself stays unnormalised to serve as
    // the residual of the second pass. That pass is self-attention over the Q rows and reuses the
    // projection weights of the first.
    const auto a1_norm = layer_norm_rows(a1, D, norm_weight, norm_bias);
    auto a2 = attention_qkv_batched(a1_norm, B, Q, a1_norm, Q, D, H, wq, bq, wk, bk, wv, bv, wo, bo);
    add_in_place(a2, a1);
    const auto speaker = linear_rows(input.speaker_embedding, B, S, spkr_weight, D, spkr_bias);
    // The emotion value is a single number per entry, so this scales one learned row of width D;
    // no bias is passed.
    const auto emotion = linear_rows(input.emotion_adv, B, 1, emotion_weight, D, {});

    T3ConditioningEmbeddings result;
    result.batch = B;
    result.hidden_size = D;
    // The two extra rows are the speaker row in front and the emotion row at the end. With Q = 4,
    // a text length of 3 and a speech length of 5, conditioning takes 6 rows and the whole
    // sequence 14.
    result.conditioning_length = Q + 2;
    result.sequence_length = text_length + Q + speech_length + 2;
    const auto width = static_cast<std::ptrdiff_t>(D);
    result.conditioning.reserve(static_cast<std::size_t>(B * (Q + 2) * D));
    // Entries are written one after another as speaker, Q attention rows, emotion. The joining
    // loop below relies on this, as it cuts the vector into blocks of Q + 2 rows per entry.
    for (std::int64_t b = 0; b < B; ++b) {
        result.conditioning.insert(result.conditioning.end(), speaker.begin() + b * width,
                                   speaker.begin() + (b + 1) * width);
        result.conditioning.insert(result.conditioning.end(), a2.begin() + b * Q * width,
                                   a2.begin() + (b + 1) * Q * width);
        result.conditioning.insert(result.conditioning.end(), emotion.begin() + b * width,
                                   emotion.begin() + (b + 1) * width);
    }
    // A guidance scale above zero clears the token part of the second batch entry's text, leaving
    // its positions. With a batch of one nothing is cleared.
    result.text = positioned_text_embeddings(weights, input.text_tokens, B, input.guidance_scale > 0.0f);
    result.speech = positioned_speech_embeddings(weights, input.speech_tokens, B);
    result.inputs.reserve(static_cast<std::size_t>(B * result.sequence_length * D));
    const std::int64_t blocks[3] = {Q + 2, text_length, speech_length};
    const std::vector<float>* sources[3] = {&result.conditioning, &result.text, &result.speech};
    for (std::int64_t b = 0; b < B; ++b)
        for (int part = 0; part < 3; ++part) {
            // Each source is stored entry by entry, so entry b starts at b times its own block
            // length. A zero-length text or speech block simply adds nothing.
            const auto begin = sources[part]->begin() + b * blocks[part] * width;
            result.inputs.insert(result.inputs.end(), begin, begin + blocks[part] * width);
        }
    return result;
}

}  // namespace engine::models::chatterbox
