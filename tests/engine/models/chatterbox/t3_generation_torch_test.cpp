/*
 * Generates speech tokens with the full-width float32 model and compares them, and the logits of
 * the first step, with values read from a text fixture. Each fixture case overrides guidance, seed
 * and sampling on one shared request, and its token list must match exactly. A last greedy run
 * then leaves its prefix cache in the component's state, and the logit check continues from that
 * cache with a hand-built prefill, so the order of the runs matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/assets/tensor_conversion.h"
#include "engine/models/chatterbox/t3_inference_component.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"

namespace engine::models::chatterbox {
namespace {

// The full-width T3 in float32 (about 2 GB), loaded once for the process, against the torch
// reference of tools/fixtures/chatterbox/make_t3_generation_fixture.py.
using FullWidthF32 = chatterbox_test::T3FullWidthModel;

const FullWidthF32& model() {
    // Built on the first call and then shared, so the large weights are loaded only when a test
    // asks for them.
    static const FullWidthF32 instance(engine::assets::TensorStorageType::f32);
    return instance;
}

struct TokenCase {
    float guidance = 0.0f;
    std::uint32_t seed = 0;
    bool sample = false;
    std::vector<std::int32_t> tokens;
};

struct Fixture {
    std::vector<TokenCase> cases;
    std::vector<float> logits;
};

// Lines starting with "tokens " hold guidance, seed, a 0/1 sampling flag and then the expected
// tokens; other lines that are neither blank nor comments hold one logit each. A file that can't
// be opened gives an empty fixture, which the size assertions in the test catch before anything is
// indexed.
Fixture read_fixture() {
    std::ifstream in(std::string(QUILLMARSH_FIXTURES_DIR) + "/chatterbox/t3_generation_tokens.txt");
    Fixture fixture;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("tokens ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            TokenCase c;
            int sample = 0;
            fields >> c.guidance >> c.seed >> sample;
            c.sample = sample != 0;
            // Reads to the end of the line, so the number of tokens may differ between cases.
            for (std::int32_t t; fields >> t;) c.tokens.push_back(t);
            fixture.cases.push_back(c);
        } else {
            fixture.logits.push_back(std::stof(line));
        }
    }
    return fixture;
}

T3GenerateRequest fixture_request() {
    T3GenerateRequest r;
    // Gives a repeating pattern from -0.008 to 0.008; i = 6 gives 18 % 17 - 8 = -7, so -0.007.
    for (int i = 0; i < 256; ++i) r.speaker_embedding.push_back(0.001f * static_cast<float>((i * 3) % 17 - 8));
    r.prompt_speech_tokens = {1, 2, 3, 40};
    r.emotion_adv = {0.5f};
    r.text_tokens = {1, 10, 20, 2};
    r.guidance_scale = 0.0f;
    r.do_sample = false;
    r.repetition_penalty = 1.2f;
    r.max_new_tokens = 6;
    return r;
}

TEST(T3GenerationTorch, TokensAndFirstStepLogits) {
    const auto& m = model();
    const Fixture fixture = read_fixture();
    ASSERT_EQ(fixture.cases.size(), 5u);
    ASSERT_EQ(fixture.logits.size(), 64u);

    const T3InferenceComponent component(m.weights, m.context);
    // Sampled cases: guidance 0 and 0.5, two seeds each, settings that leave few candidates so
    // no draw lies near a decision boundary.
    for (const auto& c : fixture.cases) {
        auto request = fixture_request();
        request.guidance_scale = c.guidance;
        request.seed = c.seed;
        request.do_sample = c.sample;
        request.temperature = 0.1f;
        request.min_p = 0.3f;
        request.top_p = 0.9f;
        EXPECT_EQ(component.generate_speech_tokens(request).speech_tokens, c.tokens)
            << "guidance " << c.guidance << " seed " << c.seed;
    }
    // The greedy case last, so the cached prefix below is the unguided one.
    const auto result = component.generate_speech_tokens(fixture_request());
    // The first case in the fixture has to be the greedy one without guidance, since this request
    // uses both defaults.
    EXPECT_EQ(result.speech_tokens, fixture.cases[0].tokens);

    // First-step logits: the component's cached prefix, then one prefill of text, start and
    // start rows, as the generation builds them.
    const auto& w = *m.weights;
    const auto state = component.state();
    const auto speech = engine::assets::tensor_data_to_f32("speech_emb.weight", w.speech_emb_weight);
    const auto speech_pos = engine::assets::tensor_data_to_f32("speech_pos_emb.emb.weight", w.speech_pos_emb_weight);
    const auto text = engine::assets::tensor_data_to_f32("text_emb.weight", w.text_emb_weight);
    const auto text_pos = engine::assets::tensor_data_to_f32("text_pos_emb.emb.weight", w.text_pos_emb_weight);
    auto input = build_positioned_token_embeddings(text, w.text_vocab_size, text_pos, 1024,
                                                   std::vector<std::int32_t>{1, 10, 20, 2}, 1, false);
    const auto start = build_positioned_token_embeddings(speech, w.speech_vocab_size, speech_pos, 1024,
                                                         std::vector<std::int32_t>{kT3StartSpeechToken}, 1, false);
    // The same row goes in twice, so both start rows carry the same position embedding.
    input.insert(input.end(), start.begin(), start.end());
    input.insert(input.end(), start.begin(), start.end());
    // One batch row, 34 cached positions and 6 new ones: four text tokens plus two start rows,
    // matching the 6 * 1024 floats in the input.
    const auto prefill = state->get_prefill_runner(1, 34, 6, m.context.config(), m.weights);
    const auto out = prefill->run(input, state->prefix_cache.cache);
    // The tolerance is absolute up to magnitude 1 and relative above it: a reference of 0.2 allows
    // 0.001, one of -8 allows 0.008.
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_NEAR(out.logits[i], fixture.logits[i], 1e-3f * std::max(1.0f, std::fabs(fixture.logits[i]))) << i;
}

}  // namespace
}  // namespace engine::models::chatterbox
