#include "engine/codecs/qwen3_decoder_graph.h"

#include "engine/codecs/qwen3_decoder_weights.h"
#include "tests/engine/codecs/qwen3_decoder_test_support.h"

namespace engine::codecs {
namespace {

using testing::expect_error;
using testing::max_abs_difference;
using testing::TinyDecoder;

constexpr float kVisible = 0.0f;

// Keys a query row leaves visible.
std::vector<std::int64_t> visible_keys(const std::vector<float>& mask, std::int64_t keys, std::int64_t query) {
    std::vector<std::int64_t> visible;
    for (std::int64_t key = 0; key < keys; ++key) {
        if (mask[static_cast<std::size_t>(query * keys + key)] == kVisible) {
            visible.push_back(key);
        } else {
            EXPECT_EQ(mask[static_cast<std::size_t>(query * keys + key)], -1000000000.0f);
        }
    }
    return visible;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> values;
    for (std::int64_t v = first; v <= last; ++v) {
        values.push_back(v);
    }
    return values;
}

TEST(Qwen3DecoderAttentionMask, SlidingWindowWithAndWithoutStream) {
    struct Case {
        const char* name;
        std::int64_t frames;
        bool streaming;
        std::int64_t position;
        std::int64_t query;
        std::vector<std::int64_t> visible;
    };
    const std::vector<Case> cases = {
        {"one frame", 1, false, 0, 0, {0}},
        {"T 4: query 3 sees 0..3", 4, false, 0, 3, range(0, 3)},
        {"T 100: query 99 sees 28..99", 100, false, 0, 99, range(28, 99)},
        {"T 100: query 0 sees itself", 100, false, 0, 0, {0}},
        {"stream at 0: only the current frame", 4, true, 0, 0, {72}},
        {"stream at 0: query 3", 4, true, 0, 3, range(72, 75)},
        {"stream at 100: query 0 sees 71 cached frames", 4, true, 100, 0, range(1, 72)},
        {"stream at 2: two cached frames exist", 3, true, 2, 1, range(70, 73)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t keys = c.streaming ? c.frames + 72 : c.frames;
        const std::vector<float> mask = qwen3::decoder_attention_mask(c.frames, 72, c.streaming, c.position);
        ASSERT_EQ(mask.size(), static_cast<std::size_t>(c.frames * keys));
        EXPECT_EQ(visible_keys(mask, keys, c.query), c.visible);
    }
}

TEST(Qwen3DecoderGraph, NodeBudgetIsCheckedIn64Bits) {
    EXPECT_EQ(qwen3::decoder_graph_node_budget(8, 16, 4), 16u * 8 * 16 + 512 * 4 + 4096);
    for (const auto& [layers, heads] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{1 << 20, 1 << 20}, {std::int64_t{1} << 40, 1}, {-1, 4}}) {
        expect_error([layers = layers, heads = heads] { qwen3::decoder_graph_node_budget(layers, heads, 4); },
                     "Qwen3 speech decoder graph node budget is out of range");
    }
}

class Qwen3DecoderGraphTest : public ::testing::Test {
protected:
    static TinyDecoder& decoder() {
        static TinyDecoder instance;
        return instance;
    }

    std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> load(
        assets::TensorStorageType conv_storage = assets::TensorStorageType::f32) {
        return qwen3::load_weights(*decoder().source(), decoder().config(), decoder().context().backend(),
                                   decoder().context().backend_type(), assets::TensorStorageType::f32, conv_storage);
    }

    std::unique_ptr<Qwen3SpeechTokenizerDecoderGraph> graph(
        const std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights>& weights, std::int64_t frames,
        Qwen3SpeechDecoderStreamState* state = nullptr) {
        return std::make_unique<Qwen3SpeechTokenizerDecoderGraph>(weights, frames, decoder().context(), constants_,
                                                                  TinyDecoder::kArenaBytes, false, state);
    }

    core::ConstantTensorCache constants_{decoder().context().backend(), 1, "test.constants", 16 << 20};
};

TEST_F(Qwen3DecoderGraphTest, PaddedGraphKeepsTheRealFramesOfAnExactGraph) {
    const auto weights = load();
    const Qwen3SpeechCodes codes = decoder().codes(5);
    auto padded = graph(weights, 9);
    auto exact = graph(weights, 5);
    EXPECT_EQ(padded->output_samples(), 9 * 1920);
    const std::vector<float> a = padded->run(codes.values.data(), codes.values.size());
    const std::vector<float> b = exact->run(codes.values.data(), codes.values.size());
    ASSERT_EQ(a.size(), static_cast<std::size_t>(9 * 1920));
    EXPECT_LT(max_abs_difference(a.data(), b.data(), b.size()), 1e-5f);
    // The padding frames decode code 0: not silence, so the comparison above was not trivial.
    EXPECT_GT(max_abs_difference(a.data() + b.size(), std::vector<float>(4 * 1920).data(), 4 * 1920), 0.0f);
}

TEST_F(Qwen3DecoderGraphTest, RunAndConstructionRefusals) {
    const auto weights = load();
    const std::int64_t q = decoder().config().num_quantizers;
    auto whole = graph(weights, 3);
    const std::vector<std::int32_t> values(static_cast<std::size_t>(5 * q));
    const char* capacity = "Qwen3 speech decoder code count exceeds graph capacity";
    for (std::size_t count : {std::size_t{0}, static_cast<std::size_t>(q + 1), static_cast<std::size_t>(4 * q)}) {
        SCOPED_TRACE(count);
        expect_error([&] { whole->run(values.data(), count); }, capacity);
    }
    Qwen3SpeechDecoderStreamState state(TinyDecoder::kArenaBytes);
    auto stateful = graph(weights, 3, &state);
    expect_error([&] { stateful->run(values.data(), static_cast<std::size_t>(2 * q)); },
                 "Qwen3 stateful decoder requires an exact-length graph");
    EXPECT_EQ(state.position(), 0);
    stateful->run(values.data(), static_cast<std::size_t>(3 * q));
    EXPECT_EQ(state.position(), 3);

    expect_error([&] { graph(nullptr, 3); }, "Qwen3 speech decoder graph requires weights");
    expect_error([&] { graph(weights, 0); }, "Qwen3 speech decoder graph requires positive frame count");
}

// The loader accepts any storage; the convolution builders take only F32 and F16 weights.
TEST_F(Qwen3DecoderGraphTest, BFloat16ConvolutionStorageFailsEveryBuild) {
    const auto weights = load(assets::TensorStorageType::bf16);
    try {
        graph(weights, 2);
        ADD_FAILURE() << "a graph was built over bf16 convolution weights";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(),
                    ::testing::StrEq("Qwen3 speech decoder depthwise conv does not support weight type: bf16"));
    }
}

}  // namespace
}  // namespace engine::codecs
