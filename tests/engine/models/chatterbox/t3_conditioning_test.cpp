/*
 * Exercises prepare_t3_conditioning_inputs, which turns speaker, prompt, emotion, text and speech
 * input into conditioning rows followed by text and speech rows. SmallT3 supplies small random
 * tables and make_input a batch of identical rows, so a result can be predicted from the same
 * numbers. The functions linear, norm and attention recompute the conditioning in double precision
 * for the main comparison, while a full-width test compares with values read from a fixture. The
 * remaining tests cover empty input, guidance, and the exceptions thrown for bad ids or sizes.
 */
#include "engine/models/chatterbox/t3_conditioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/engine/models/chatterbox/t3_formula_source.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"

namespace engine::models::chatterbox {
namespace {

engine::assets::TensorData tensor(std::vector<std::int64_t> dims, const std::vector<float>& values) {
    return chatterbox_test::T3SmallModel::host_tensor(std::move(dims), values);
}

std::vector<float> random_values(std::size_t count, unsigned seed, float scale = 0.5f) {
    return chatterbox_test::T3SmallModel::random_values(count, seed, scale);
}

// A narrow record: the host tensors only, with random values.
struct SmallT3 {
    // D must be a multiple of H, because each head takes D / H columns: 8 / 2 = 4. The row counts
    // bound the usable ids: text ids 0 to 5, speech ids 0 to 6, text positions 0 to 4 and speech
    // positions 0 to 5.
    std::int64_t D = 8, S = 4, Q = 3, H = 2, text_rows = 6, speech_rows = 7, text_pos = 5, speech_pos = 6;
    // The numbers given to each tensor, in the order of the make calls. Replacing a tensor in
    // weights later does not change the entry here.
    std::vector<std::vector<float>> values;
    T3InferenceWeights weights;

    explicit SmallT3(std::int64_t queries = 3) : Q(queries) {
        weights.hidden_size = D;
        weights.speaker_embed_size = S;
        weights.perceiver_queries = Q;
        weights.perceiver_heads = H;
        weights.text_vocab_size = text_rows;
        weights.speech_vocab_size = speech_rows;
        weights.max_text_positions = text_pos;
        weights.max_speech_positions = speech_pos;
        unsigned seed = 100;
        // Fills one field and records its numbers. The place of a call fixes the index in values,
        // so the calls must keep the order of the enum below: text_emb_weight is the fifteenth
        // call, hence index 14 and seed 114. A tensor added in the middle needs its enum name at
        // the same place.
        auto make = [&](engine::assets::TensorData& field, std::vector<std::int64_t> dims) {
            std::size_t count = 1;
            for (auto d : dims) count *= static_cast<std::size_t>(d);
            values.push_back(random_values(count, seed++));
            field = tensor(dims, values.back());
        };
        make(weights.spkr_enc_weight, {D, S});
        make(weights.spkr_enc_bias, {D});
        make(weights.emotion_adv_fc_weight, {D, 1});
        make(weights.perceiver_pre_attention_query, {1, Q, D});
        make(weights.perceiver_norm_weight, {D});
        make(weights.perceiver_norm_bias, {D});
        make(weights.perceiver_to_q_weight, {D, D});
        make(weights.perceiver_to_q_bias, {D});
        make(weights.perceiver_to_k_weight, {D, D});
        make(weights.perceiver_to_k_bias, {D});
        make(weights.perceiver_to_v_weight, {D, D});
        make(weights.perceiver_to_v_bias, {D});
        make(weights.perceiver_proj_out_weight, {D, D});
        make(weights.perceiver_proj_out_bias, {D});
        make(weights.text_emb_weight, {text_rows, D});
        make(weights.speech_emb_weight, {speech_rows, D});
        make(weights.text_pos_emb_weight, {text_pos, D});
        make(weights.speech_pos_emb_weight, {speech_pos, D});
    }
    const std::vector<float>& v(int index) const { return values[static_cast<std::size_t>(index)]; }
    // Indices for v(), one for each make call in the constructor. A mismatch would compile and
    // silently compare against another tensor.
    enum { spkr_w, spkr_b, emo_w, query, norm_w, norm_b, wq, bq, wk, bk, wv, bv, wo, bo, text, speech, text_p, speech_p };
};

// Repeats one row batch times, so the tests can expect equal conditioning in each row. The lengths
// are those of a single row, while the token vectors hold batch times as many entries: a batch of
// 2 with three prompt ids has prompt_length 3 and six prompt tokens.
ConditioningInput make_input(const SmallT3& m, std::int64_t batch, std::vector<std::int32_t> prompt_row,
                             std::vector<std::int32_t> text_row, std::vector<std::int32_t> speech_row, float guidance) {
    ConditioningInput input;
    input.batch = batch;
    input.prompt_length = static_cast<std::int64_t>(prompt_row.size());
    input.text_length = text_row.size();
    input.speech_length = speech_row.size();
    input.guidance_scale = guidance;
    const auto speaker = random_values(static_cast<std::size_t>(m.S), 7);
    for (std::int64_t b = 0; b < batch; ++b) {
        input.speaker_embedding.insert(input.speaker_embedding.end(), speaker.begin(), speaker.end());
        input.prompt_speech_tokens.insert(input.prompt_speech_tokens.end(), prompt_row.begin(), prompt_row.end());
        input.emotion_adv.push_back(0.5f);
        input.text_tokens.insert(input.text_tokens.end(), text_row.begin(), text_row.end());
        input.speech_tokens.insert(input.speech_tokens.end(), speech_row.begin(), speech_row.end());
    }
    return input;
}

// Double-precision reference of one row's perceiver.
using Rows = std::vector<std::vector<double>>;
// Weights are row-major with one row per output, so output o reads w[o * inputs + i]. For the
// speaker projection (4 inputs, 8 outputs), output 2 uses w[8] to w[11]. An empty b means the
// layer has no bias, as for the emotion projection.
Rows linear(const Rows& x, const std::vector<float>& w, const std::vector<float>& b, std::size_t out) {
    Rows y;
    for (const auto& row : x) {
        std::vector<double> r(out);
        for (std::size_t o = 0; o < out; ++o) {
            r[o] = b.empty() ? 0.0 : b[o];
            for (std::size_t i = 0; i < row.size(); ++i) r[o] += row[i] * w[o * row.size() + i];
        }
        y.push_back(r);
    }
    return y;
}
// Layer norm over each row by itself. The variance divides by the row length, not by one less, and
// 1e-5 is added inside the square root, so a constant row yields just the bias instead of a
// division by zero.
Rows norm(const Rows& x, const SmallT3& m) {
    Rows y;
    for (const auto& row : x) {
        double mean = 0, var = 0;
        for (double v : row) mean += v / row.size();
        for (double v : row) var += (v - mean) * (v - mean) / row.size();
        std::vector<double> r(row.size());
        for (std::size_t j = 0; j < row.size(); ++j)
            r[j] = (row[j] - mean) / std::sqrt(var + 1e-5) * m.v(SmallT3::norm_w)[j] + m.v(SmallT3::norm_b)[j];
        y.push_back(r);
    }
    return y;
}
// Multi-head attention in which the number of output rows follows the queries and kv gives both
// keys and values. With D = 8 and H = 2, head 1 works on columns 4 to 7 of q, k and v and writes
// the same columns of out, so the heads are already joined when the last projection mixes them.
Rows attention(const Rows& queries, const Rows& kv, const SmallT3& m) {
    const std::size_t D = m.D, h = D / m.H;
    const auto q = linear(queries, m.v(SmallT3::wq), m.v(SmallT3::bq), D);
    const auto k = linear(kv, m.v(SmallT3::wk), m.v(SmallT3::bk), D);
    const auto v = linear(kv, m.v(SmallT3::wv), m.v(SmallT3::bv), D);
    Rows out(q.size(), std::vector<double>(D, 0.0));
    for (std::size_t t = 0; t < q.size(); ++t)
        for (std::size_t n = 0; n < std::size_t(m.H); ++n) {
            std::vector<double> p(k.size());
            double sum = 0;
            for (std::size_t j = 0; j < k.size(); ++j) {
                double dot = 0;
                for (std::size_t c = 0; c < h; ++c) dot += q[t][n * h + c] * k[j][n * h + c];
                // Stores the unnormalised softmax weight and adds it to the sum in one step. The
                // scale is the root of the head width, not of D: 4 columns per head divide the dot
                // product by 2. The division by sum waits until all keys are counted.
                sum += p[j] = std::exp(dot / std::sqrt(double(h)));
            }
            for (std::size_t j = 0; j < k.size(); ++j)
                for (std::size_t c = 0; c < h; ++c) out[t][n * h + c] += p[j] / sum * v[j][n * h + c];
        }
    return linear(out, m.v(SmallT3::wo), m.v(SmallT3::bo), D);
}

TEST(T3Conditioning, BlockMatchesDoubleReferencePerRow) {
    const SmallT3 m;
    // Prompt id 6 is the last row of the speech table, so the upper edge of the valid range is
    // covered too. Guidance 0 leaves both rows conditioned alike.
    const auto input = make_input(m, 2, {1, 6, 3}, {2, 0}, {4}, 0.0f);
    const auto out = prepare_t3_conditioning_inputs(m.weights, input);
    ASSERT_EQ(out.conditioning_length, m.Q + 2);
    ASSERT_EQ(out.conditioning.size(), std::size_t(2 * (m.Q + 2) * m.D));

    const std::size_t D = m.D;
    Rows prompt, q0;
    const std::vector<std::int32_t> ids{1, 6, 3};
    // A prompt token enters the perceiver as its speech embedding plus the speech position
    // embedding of its place in the prompt. The second token, id 6, adds rows 6 and 1 of the two
    // tables.
    for (std::size_t p = 0; p < ids.size(); ++p) {
        std::vector<double> row(D);
        for (std::size_t j = 0; j < D; ++j) row[j] = double(m.v(SmallT3::speech)[ids[p] * D + j]) + m.v(SmallT3::speech_p)[p * D + j];
        prompt.push_back(row);
    }
    for (std::int64_t i = 0; i < m.Q; ++i) q0.emplace_back(m.v(SmallT3::query).begin() + i * D, m.v(SmallT3::query).begin() + (i + 1) * D);
    // The first pass lets the queries read the prompt; the second is self-attention over its
    // result. Both use the same norm and projection weights, and each adds back its input from
    // before the norm, which is why q0 and a1 are kept unnormalised.
    auto a1 = attention(norm(q0, m), norm(prompt, m), m);
    for (std::size_t i = 0; i < a1.size(); ++i) for (std::size_t j = 0; j < D; ++j) a1[i][j] += q0[i][j];
    auto a2 = attention(norm(a1, m), norm(a1, m), m);
    for (std::size_t i = 0; i < a2.size(); ++i) for (std::size_t j = 0; j < D; ++j) a2[i][j] += a1[i][j];
    const Rows speaker = linear({std::vector<double>(input.speaker_embedding.begin(), input.speaker_embedding.begin() + m.S)},
                                m.v(SmallT3::spkr_w), m.v(SmallT3::spkr_b), D);
    const Rows emotion = linear({{0.5}}, m.v(SmallT3::emo_w), {}, D);
    // Order of the block: the speaker row, then the Q query rows, then the emotion row. That makes
    // 3 + 2 = 5 rows here.
    Rows expected{speaker[0]};
    expected.insert(expected.end(), a2.begin(), a2.end());
    expected.push_back(emotion[0]);
    for (std::size_t b = 0; b < 2; ++b)
        for (std::size_t t = 0; t < expected.size(); ++t)
            for (std::size_t j = 0; j < D; ++j)
                EXPECT_NEAR(out.conditioning[(b * expected.size() + t) * D + j], expected[t][j], 1e-5) << b << " " << t;

    // inputs: per row conditioning, text, speech.
    ASSERT_EQ(out.sequence_length, m.Q + 2 + 2 + 1);
    // Offsets in floats: a whole row is 8 positions of 8, or 64, and its conditioning takes the
    // first 40. Text then fills 40 to 55 and speech 56 to 63, and the second batch row starts at
    // 64.
    const std::size_t row = std::size_t(out.sequence_length) * D, cond = std::size_t(m.Q + 2) * D;
    for (std::size_t b = 0; b < 2; ++b) {
        EXPECT_TRUE(std::equal(out.conditioning.begin() + b * cond, out.conditioning.begin() + (b + 1) * cond, out.inputs.begin() + b * row));
        EXPECT_TRUE(std::equal(out.text.begin() + b * 2 * D, out.text.begin() + (b + 1) * 2 * D, out.inputs.begin() + b * row + cond));
        EXPECT_TRUE(std::equal(out.speech.begin() + b * D, out.speech.begin() + (b + 1) * D, out.inputs.begin() + b * row + cond + 2 * D));
    }
}

TEST(T3Conditioning, FullWidthBlockMatchesTorch) {
    // Only the host tensors of the formula checkpoint: no transformer is loaded.
    chatterbox_test::T3FormulaSource::Layout layout;
    // With no layers, the source declares just the tensors outside the transformer stack. The
    // smaller speech tables still hold the highest prompt id used below, 40.
    layout.layers = 0;
    layout.speech_vocab = 64;
    layout.speech_positions = 64;
    const chatterbox_test::T3FormulaSource source(layout);
    // Labelling the bytes as F32 is right because this source never gets another dtype set; an
    // encoded tensor would be misread here.
    auto host = [&](const char* name) {
        const auto raw = source.require_tensor_data(name);
        return engine::assets::TensorData{engine::core::TensorShape::from_dims(raw.shape), GGML_TYPE_F32, raw.data};
    };
    // Hidden size, speaker size, query count and head count are not assigned, so this test also
    // depends on the defaults of T3InferenceWeights fitting the 1024-wide tensors.
    T3InferenceWeights w;
    w.speech_vocab_size = 64;
    w.max_speech_positions = 64;
    w.text_vocab_size = layout.text_vocab;
    w.max_text_positions = layout.text_positions;
    w.spkr_enc_weight = host("cond_enc.spkr_enc.weight");
    w.spkr_enc_bias = host("cond_enc.spkr_enc.bias");
    w.emotion_adv_fc_weight = host("cond_enc.emotion_adv_fc.weight");
    w.perceiver_pre_attention_query = host("cond_enc.perceiver.pre_attention_query");
    w.perceiver_norm_weight = host("cond_enc.perceiver.attn.norm.weight");
    w.perceiver_norm_bias = host("cond_enc.perceiver.attn.norm.bias");
    w.perceiver_to_q_weight = host("cond_enc.perceiver.attn.to_q.weight");
    w.perceiver_to_q_bias = host("cond_enc.perceiver.attn.to_q.bias");
    w.perceiver_to_k_weight = host("cond_enc.perceiver.attn.to_k.weight");
    w.perceiver_to_k_bias = host("cond_enc.perceiver.attn.to_k.bias");
    w.perceiver_to_v_weight = host("cond_enc.perceiver.attn.to_v.weight");
    w.perceiver_to_v_bias = host("cond_enc.perceiver.attn.to_v.bias");
    w.perceiver_proj_out_weight = host("cond_enc.perceiver.attn.proj_out.weight");
    w.perceiver_proj_out_bias = host("cond_enc.perceiver.attn.proj_out.bias");
    w.text_emb_weight = host("text_emb.weight");
    w.speech_emb_weight = host("speech_emb.weight");
    w.text_pos_emb_weight = host("text_pos_emb.emb.weight");
    w.speech_pos_emb_weight = host("speech_pos_emb.emb.weight");

    ConditioningInput input;
    input.prompt_speech_tokens = {1, 2, 3, 40};
    input.prompt_length = 4;
    input.emotion_adv = {0.5f};
    // The speaker vector cycles through multiples of 0.001 from -0.008 to 0.008: entry 0 is
    // -0.008, and entry 6 gives 18 % 17 - 8 = -7, so -0.007. The fixture holds for exactly this
    // input, so a change here calls for new fixture values.
    for (int i = 0; i < 256; ++i) input.speaker_embedding.push_back(0.001f * static_cast<float>((i * 3) % 17 - 8));
    const auto out = prepare_t3_conditioning_inputs(w, input);
    ASSERT_EQ(out.conditioning.size(), 34u * 1024u);

    std::ifstream in(std::string(QUILLMARSH_FIXTURES_DIR) + "/chatterbox/t3_conditioning_block.txt");
    ASSERT_TRUE(in) << "missing fixture";
    std::vector<float> expected;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') expected.push_back(std::stof(line));
    // Conditioning rows present in the fixture, in its order, with the first 64 of 1024 columns
    // each. Row 0 is the speaker, 1, 2, 17 and 32 are queries 0, 1, 16 and 31, and 33 is the
    // emotion row.
    const std::size_t rows[] = {0, 1, 2, 17, 32, 33};
    ASSERT_EQ(expected.size(), 6u * 64u);
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t j = 0; j < 64; ++j) {
            const float e = expected[r * 64 + j];
            // The tolerance has an absolute and a relative part: an expected 2.0 may differ by
            // 3e-4, while a value near zero still gets 1e-4.
            EXPECT_NEAR(out.conditioning[rows[r] * 1024 + j], e, 1e-4f + 1e-4f * std::fabs(e)) << rows[r] << " " << j;
        }
}

TEST(T3Conditioning, ThirtyTwoQueriesGiveThirtyFourPositionsAndEmptyTextGivesConditioningOnly) {
    const SmallT3 m(32);
    const auto out = prepare_t3_conditioning_inputs(m.weights, make_input(m, 1, {2}, {}, {}, 0.0f));
    EXPECT_EQ(out.conditioning_length, 34);
    EXPECT_EQ(out.sequence_length, 34);
    EXPECT_EQ(out.conditioning.size(), std::size_t(34 * m.D));
    EXPECT_TRUE(out.text.empty());
    EXPECT_TRUE(out.speech.empty());
    EXPECT_EQ(out.inputs, out.conditioning);
}

TEST(T3Conditioning, WithoutPromptTheFirstAttentionGivesTheOutputBias) {
    // A zero output weight makes each attention return proj_out's bias, so a2 = q0 + 2 bias.
    SmallT3 m;
    const std::vector<float> zeros(std::size_t(m.D * m.D), 0.0f);
    m.weights.perceiver_proj_out_weight = tensor({m.D, m.D}, zeros);
    // There are no prompt tokens, so the first attention has no keys. A NaN from a softmax over
    // nothing would survive multiplication by the zero weight and fail the comparison below.
    const auto out = prepare_t3_conditioning_inputs(m.weights, make_input(m, 1, {}, {}, {}, 0.0f));
    for (std::int64_t i = 0; i < m.Q; ++i)
        for (std::int64_t j = 0; j < m.D; ++j) {
            // The comparison is exact, so the bias is added twice in the order of the two
            // attentions; q + 2 * b could round differently. Index 1 + i skips the speaker row.
            const float q = m.v(SmallT3::query)[i * m.D + j], b = m.v(SmallT3::bo)[j];
            EXPECT_EQ(out.conditioning[(1 + i) * m.D + j], (q + b) + b);
        }
}

TEST(T3Conditioning, GuidanceZeroesTheUnconditionedTextTokens) {
    const SmallT3 m;
    for (const float guidance : {0.5f, 0.0f}) {
        const auto out = prepare_t3_conditioning_inputs(m.weights, make_input(m, 2, {1}, {3, 5}, {2}, guidance));
        const std::size_t block = 2 * m.D;
        const std::vector<float> row0(out.text.begin(), out.text.begin() + block);
        const std::vector<float> row1(out.text.begin() + block, out.text.end());
        // Holds the embeddings of text positions 0 and 1, which is all that remains of a row whose
        // token embeddings are zeroed. Using token id 0 instead would add row 0 of the text table
        // and give another result.
        std::vector<float> expected0(block), positions(m.v(SmallT3::text_p).begin(), m.v(SmallT3::text_p).begin() + block);
        for (std::size_t j = 0; j < std::size_t(m.D); ++j) {
            expected0[j] = m.v(SmallT3::text)[3 * m.D + j] + positions[j];
            expected0[m.D + j] = m.v(SmallT3::text)[5 * m.D + j] + positions[m.D + j];
        }
        EXPECT_EQ(row0, expected0);
        // With guidance above zero the second row loses its token part; at zero it equals the
        // first row.
        EXPECT_EQ(row1, guidance > 0 ? positions : expected0);
        // The conditioning of two identical rows is identical.
        const std::size_t cond = std::size_t(m.Q + 2) * m.D;
        EXPECT_TRUE(std::equal(out.conditioning.begin(), out.conditioning.begin() + cond, out.conditioning.begin() + cond));
    }
}

TEST(T3Conditioning, RefusesOutOfTableIdsAndWrongSizes) {
    const SmallT3 m;
    // The first id past a table equals its row count: 7 for speech and 6 for text. Each case
    // breaks one limit only, so the message can come from that input alone.
    struct Case {
        std::vector<std::int32_t> prompt, text, speech;
        const char* message;
    };
    const Case cases[] = {
        {{7}, {}, {}, "embedding index out of range"},
        {{-1}, {}, {}, "embedding index out of range"},
        {{}, {6}, {}, "embedding index out of range"},
        {{}, {0, 0, 0, 0, 0, 0}, {}, "embedding index out of range"},  // beyond the 5 text positions
        {{}, {}, {7}, "embedding index out of range"},
    };
    for (const auto& c : cases) {
        try {
            prepare_t3_conditioning_inputs(m.weights, make_input(m, 1, c.prompt, c.text, c.speech, 0.0f));
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Two emotion values for a batch of one. This is reported as invalid_argument, which is not a
    // runtime_error, so the two kinds of refusal stay distinguishable to a caller.
    auto input = make_input(m, 1, {1}, {}, {}, 0.0f);
    input.emotion_adv.push_back(1.0f);
    EXPECT_THROW(prepare_t3_conditioning_inputs(m.weights, input), std::invalid_argument);
}

// A width that is not the perceiver's (a checkpoint whose embedding shape was recorded wrongly)
// must be refused, never walk the perceiver's tables by the wrong row length.
TEST(T3Conditioning, AHiddenSizeThatDisagreesWithThePerceiverWidthIsRefused) {
    for (const std::int64_t hidden : {5, 12}) {
        // Only the declared width changes; the tables stay 8 wide. Three queries of 5 or 12 floats
        // make 15 or 36, neither a multiple of the norm's 8.
        SmallT3 m;
        m.weights.hidden_size = hidden;
        try {
            prepare_t3_conditioning_inputs(m.weights, make_input(m, 1, {}, {}, {}, 0.0f));
            ADD_FAILURE() << hidden;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "T3 conditioning layer norm input is not whole rows of the norm width") << hidden;
        }
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
