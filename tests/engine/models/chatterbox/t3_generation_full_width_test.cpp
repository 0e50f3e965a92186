#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/models/chatterbox/t3_inference_component.h"
#include "ggml-cpu.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"

namespace engine::models::chatterbox {
namespace {

// The literal T3 shape (1024 wide, 30 layers) in q8_0, loaded once for every case of the process;
// small vocabularies and short sequences keep it to about half a gigabyte and a few seconds.
using FullWidth = chatterbox_test::T3FullWidthModel;

const FullWidth& model() {
    static const FullWidth instance(engine::assets::TensorStorageType::q8_0);
    return instance;
}

template <typename F>
void expect_message(F&& call, const char* message) {
    chatterbox_test::expect_runtime_error(std::forward<F>(call), message);
}

TEST(T3GenerationFullWidth, RunnerMechanics) {
    const auto& m = model();
    const auto config = m.context.config();
    T3InferenceComponent::State state;
    const auto runner = state.get_runner(1, 40, config, m.weights);
    const std::vector<float> input(1024, 0.05f);
    runner->set_capture(true);
    for (int i = 0; i < 40; ++i) runner->step(input, i);
    EXPECT_EQ(runner->steps(), 40);
    expect_message([&] { runner->step(input, 40); }, "T3DecodeBackendRunner step exceeds cache capacity");
    T3BackendCacheState too_long = runner->state();
    too_long.steps = 41;
    expect_message([&] { runner->import_state(too_long); }, "T3DecodeBackendRunner state exceeds cache capacity");

    // The first 34 captured steps are a prefix; a prefill of 20 more positions continues it.
    const auto capture = state.get_runner(1, 34, config, m.weights);
    capture->set_capture(true);
    for (int i = 0; i < 34; ++i) capture->step(input, i);
    const T3BackendCacheState prefix = capture->state();
    const auto prefill = state.get_prefill_runner(1, 34, 20, config, m.weights);
    EXPECT_EQ(state.get_prefill_runner(1, 34, 20, config, m.weights), prefill);
    const auto out = prefill->run(std::vector<float>(20 * 1024, 0.02f), prefix);
    ASSERT_EQ(out.cache.steps, 54);
    ASSERT_EQ(out.logits.size(), 6564u);
    for (std::size_t l = 0; l < prefix.layers.size(); ++l)
        EXPECT_TRUE(std::equal(prefix.layers[l].keys.begin(), prefix.layers[l].keys.end(), out.cache.layers[l].keys.begin()));
    T3BackendCacheState short_prefix = prefix;
    short_prefix.steps = 33;
    expect_message([&] { prefill->run(std::vector<float>(20 * 1024, 0.02f), short_prefix); },
                   "T3 prefill runner prefix cache shape mismatch");
}

TEST(T3GenerationFullWidth, PrefixCacheHoldsWhatSingleStepsOfEveryRowGive) {
    // 34 prefix positions at the full width in q8_0: one row run in blocks, repeated for the
    // guidance pair, against both rows stepped one position at a time, bit for bit.
    const auto& m = model();
    const T3InferenceComponent component(m.weights, m.context);
    T3GenerateRequest r;
    r.speaker_embedding.assign(256, 0.1f);
    for (std::int32_t i = 0; i < 40; ++i) r.speaker_embedding[static_cast<std::size_t>(i)] = 0.01f * static_cast<float>(i);
    r.prompt_speech_tokens = {1, 200, 3000, 45, 6000};
    r.emotion_adv = {0.7f};
    r.text_tokens = {1, 10, 20, 2};
    r.max_new_tokens = 2;
    r.stop_on_eos = false;
    r.seed = 9;
    component.generate_speech_tokens(r);
    ASSERT_EQ(component.state()->prefix_cache.conditioning_length, 34);
    chatterbox_test::expect_stepped_prefix(component, r, 2);
}

TEST(T3GenerationFullWidth, GuidedGenerationIsReproducible) {
    const auto& m = model();
    const T3InferenceComponent component(m.weights, m.context);
    T3GenerateRequest r;
    r.speaker_embedding.assign(256, 0.1f);
    r.prompt_speech_tokens = {1, 2, 3};
    r.emotion_adv = {0.5f};
    r.text_tokens = {1, 10, 20, 2};
    r.max_new_tokens = 4;
    r.stop_on_eos = false;
    r.seed = 5;
    const auto a = component.generate_speech_tokens(r);
    const auto b = component.generate_speech_tokens(r);
    EXPECT_EQ(a.token_count, 4);
    EXPECT_EQ(a.speech_tokens, b.speech_tokens);
    EXPECT_EQ(b.prefix_cache_build_ms, 0.0);
    for (const auto token : a.speech_tokens) EXPECT_TRUE(token >= 0 && token < 6564);
}

TEST(T3GenerationFullWidth, DecodeStepsGiveTheBitsOfTheReferenceMode) {
    // What a decode step runs together (the rotation and the cache writes in the query/key/value
    // product's step, a column per row, every head's cached positions read as one run) must give
    // what the back end's reference mode gives running the nodes one at a time on the plain
    // kernels: every logit and cached key and value after an imported prefix, for one row and for
    // a guidance pair, at every thread count.
    const auto& m = model();
    const std::int64_t W = m.weights->hidden_size, prefix = 5, steps = 3;
    struct Run {
        std::vector<std::vector<float>> logits;
        T3BackendCacheState state;
    };
    const auto run = [&](std::int64_t batch, int threads, bool reference) {
        engine::core::ExecutionContext context{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, threads, ""}};
        ggml_backend_cpu_set_use_ref(context.backend(), reference);
        auto owner = std::make_shared<T3DecodeBackendOwner>();
        owner->config = context.config();
        owner->execution_context = &context;
        T3DecodeBackendRunner runner(owner, m.weights, batch, prefix + steps);
        T3BackendCacheState state;
        state.batch = static_cast<std::uint64_t>(batch);
        state.steps = prefix;
        state.layers.resize(m.weights->layers.size());
        unsigned seed = 1;
        for (auto& layer : state.layers)
            for (auto* values : {&layer.keys, &layer.values})
                *values = chatterbox_test::T3SmallModel::random_values(static_cast<std::size_t>(prefix * batch * W), seed++, 1.0f);
        runner.import_state(state);
        Run result;
        for (std::int64_t s = 0; s < steps; ++s)
            result.logits.push_back(runner.step(
                chatterbox_test::T3SmallModel::random_values(static_cast<std::size_t>(batch * W), 100 + static_cast<unsigned>(s), 0.5f),
                prefix + s));
        result.state = runner.export_state();
        return result;
    };
    for (const std::int64_t batch : {1, 2}) {
        SCOPED_TRACE(batch);
        const Run expected = run(batch, 1, true);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const Run got = run(batch, threads, false);
            for (std::size_t s = 0; s < expected.logits.size(); ++s)
                EXPECT_TRUE(chatterbox_test::same_bits(got.logits[s], expected.logits[s])) << "step " << s;
            ASSERT_EQ(got.state.steps, prefix + steps);
            for (std::size_t l = 0; l < expected.state.layers.size(); ++l) {
                EXPECT_TRUE(chatterbox_test::same_bits(got.state.layers[l].keys, expected.state.layers[l].keys)) << "layer " << l;
                EXPECT_TRUE(chatterbox_test::same_bits(got.state.layers[l].values, expected.state.layers[l].values))
                    << "layer " << l;
            }
        }
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
