/*
 * Tests the speech decoder graph and the pure functions that size and limit it. The attention
 * mask, the node budget and the waveform step limits are compared with values worked out by hand,
 * without any model. The graph itself runs on a tiny decoder, and graphs are compared with each
 * other: padded with exact, and partly computed with fully computed. The fixture's helpers load
 * weights first and then build graphs from them, with the constants cache of the test and, for
 * streaming, a caller's state whose position advances with each run.
 */
#include "engine/codecs/qwen3_decoder_graph.h"

#include "engine/codecs/qwen3_decoder_weights.h"
#include "tests/engine/codecs/qwen3_decoder_test_support.h"

namespace engine::codecs {
namespace {

using testing::expect_error;
using testing::max_abs_difference;
using testing::TinyDecoder;

// The mask is added to the attention scores, so zero leaves a key visible and a large negative
// number removes it.
constexpr float kVisible = 0.0f;

// Keys a query row leaves visible.
std::vector<std::int64_t> visible_keys(const std::vector<float>& mask, std::int64_t keys, std::int64_t query) {
    std::vector<std::int64_t> visible;
    for (std::int64_t key = 0; key < keys; ++key) {
        if (mask[static_cast<std::size_t>(query * keys + key)] == kVisible) {
            visible.push_back(key);
        } else {
            // A key that is not visible must hold exactly this value, so a partly blocked key
            // cannot pass as hidden. The number is exact in float, which makes the equality check
            // valid.
            EXPECT_EQ(mask[static_cast<std::size_t>(query * keys + key)], -1000000000.0f);
        }
    }
    return visible;
}

// Both ends are included: range(28, 99) has 72 values.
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
    // The window of 72 includes the query's own frame, so query 99 sees 99 - 71 = 28 onwards. When
    // streaming, the cache fills its slots from the right: at position 2 the two cached frames are
    // keys 70 and 71, and query 1 also sees 72 and 73, the current frames 0 and 1.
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
        // A streaming mask puts the 72 cache slots before the current frames, so current frame n
        // is key 72 + n.
        const std::int64_t keys = c.streaming ? c.frames + 72 : c.frames;
        const std::vector<float> mask = qwen3::decoder_attention_mask(c.frames, 72, c.streaming, c.position);
        ASSERT_EQ(mask.size(), static_cast<std::size_t>(c.frames * keys));
        EXPECT_EQ(visible_keys(mask, keys, c.query), c.visible);
    }
}

TEST(Qwen3DecoderGraph, NodeBudgetIsCheckedIn64Bits) {
    // 16 * 8 * 16 is 2048, 512 * 4 is 2048, and with 4096 the budget is 8192.
    EXPECT_EQ(qwen3::decoder_graph_node_budget(8, 16, 4), 16u * 8 * 16 + 512 * 4 + 4096);
    // The first pair gives 16 * 2^40 = 2^44, which would wrap to 0 in 32 bits and look like a tiny
    // budget. The second has a single huge factor, and the third is negative.
    for (const auto& [layers, heads] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{1 << 20, 1 << 20}, {std::int64_t{1} << 40, 1}, {-1, 4}}) {
        expect_error([layers = layers, heads = heads] { qwen3::decoder_graph_node_budget(layers, heads, 4); },
                     "Qwen3 speech decoder graph node budget is out of range");
    }
}

class Qwen3DecoderGraphTest : public ::testing::Test {
protected:
    static TinyDecoder& decoder() {
        // Built on first use and then shared by the tests of this fixture, so its backend outlives
        // the weights and graphs that each test makes.
        static TinyDecoder instance;
        return instance;
    }

    std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> load(
        assets::TensorStorageType conv_storage = assets::TensorStorageType::f32) {
        // conv_storage changes only the storage of the convolution weights; the other weights stay
        // F32.
        return qwen3::load_weights(*decoder().source(), decoder().config(), decoder().context().backend(),
                                   decoder().context().backend_type(), assets::TensorStorageType::f32, conv_storage);
    }

    std::unique_ptr<Qwen3SpeechTokenizerDecoderGraph> graph(
        const std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights>& weights, std::int64_t frames,
        Qwen3SpeechDecoderStreamState* state = nullptr) {
        return std::make_unique<Qwen3SpeechTokenizerDecoderGraph>(weights, frames, decoder().context(), constants_,
                                                                  TinyDecoder::kArenaBytes, false, state);
    }

    // Shared by the graphs of one test. They are locals of the test body, so they are destroyed
    // before this member.
    core::ConstantTensorCache constants_{decoder().context().backend(), 1, "test.constants", 16 << 20};
};

TEST_F(Qwen3DecoderGraphTest, PaddedGraphKeepsTheRealFramesOfAnExactGraph) {
    const auto weights = load();
    const Qwen3SpeechCodes codes = decoder().codes(5);
    // This graph has room for 9 frames but is given 5, so the last 4 are padding; the other one
    // fits exactly.
    auto padded = graph(weights, 9);
    auto exact = graph(weights, 5);
    EXPECT_EQ(padded->output_samples(), 9 * 1920);
    const std::vector<float> a = padded->run(codes.values.data(), codes.values.size());
    const std::vector<float> b = exact->run(codes.values.data(), codes.values.size());
    ASSERT_EQ(a.size(), static_cast<std::size_t>(9 * 1920));
    // Only the first 5 * 1920 = 9600 samples are compared, the length of the exact run. The
    // decoder is causal, so later padding must not reach back into them.
    EXPECT_LT(max_abs_difference(a.data(), b.data(), b.size()), 1e-5f);
    // The padding frames decode code 0: not silence, so the comparison above was not trivial.
    EXPECT_GT(max_abs_difference(a.data() + b.size(), std::vector<float>(4 * 1920).data(), 4 * 1920), 0.0f);
}

// run_frames computes on the waveform side only what the kept samples need: a graph that never
// computed anything else (its memory fresh, so a sample that read a frame nobody computed would
// show) must give the bits of a whole run, for kept frames after context, before padding, both,
// and all; with F16 convolutions (no frame limits) it drops what it computed.
TEST_F(Qwen3DecoderGraphTest, KeptFramesCarryTheBitsOfAWholeRun) {
    struct Case {
        const char* name;
        assets::TensorStorageType conv_storage;
        std::int64_t capacity, frames, first;
    };
    const std::vector<Case> cases = {
        {"context before the kept frames", assets::TensorStorageType::f32, 10, 10, 4},
        {"padding after them", assets::TensorStorageType::f32, 31, 6, 0},
        {"context and padding", assets::TensorStorageType::f32, 31, 3, 1},
        {"the last frame alone", assets::TensorStorageType::f32, 26, 26, 25},
        {"F16 convolutions compute everything", assets::TensorStorageType::f16, 12, 9, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto weights = load(c.conv_storage);
        const Qwen3SpeechCodes codes = decoder().codes(c.frames, 17);
        auto limited = graph(weights, c.capacity);
        EXPECT_EQ(limited->limits_frames(), c.conv_storage == assets::TensorStorageType::f32);
        // A first frame of 1 out of 3 keeps 3 - 1 = 2 frames, or 3840 samples, even in a graph
        // with a capacity of 31.
        const std::vector<float> kept = limited->run_frames(codes.values.data(), codes.values.size(), c.first);
        const std::vector<float> whole = graph(weights, c.capacity)->run(codes.values.data(), codes.values.size());
        ASSERT_EQ(kept.size(), static_cast<std::size_t>((c.frames - c.first) * 1920));
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Bit equality, not a tolerance: leaving out work must not change a kept sample. The
            // whole run begins at frame 0, so its samples are read from first * 1920 on.
            ASSERT_EQ(kept[i], whole[static_cast<std::size_t>(c.first * 1920) + i]) << "sample " << i;
        }
    }
}

// Worked by hand from the last step back: a kernel-7 convolution at 4 frames per code frame,
// SnakeBeta, a stride-3 transposed convolution of kernel 6, and a kernel-3 convolution.
TEST(Qwen3DecoderWaveformSteps, LimitsFollowWhatEachStepReads) {
    // Each step gives its output frames per code frame, its stride, and how many frames back it
    // reads, counted in its input: a kernel of 7 reads back 6, and kernel 6 at stride 3 reads back
    // 1.
    const std::vector<qwen3::WaveformStep> steps = {{4, 1, 6}, {4, 1, 0}, {12, 3, 1}, {12, 1, 2}};
    struct Case {
        std::int64_t first, end;
        // A flat list with a first and an end frame for each step, in the order of the steps. The
        // end is just the code end at that step's rate: for end 5 it is 5 * 4 = 20, then 5 * 12 =
        // 60.
        std::vector<std::int32_t> limits;
    };
    const std::vector<Case> cases = {
        // the last step from 24 reads from 22: the transposed one from 22, whose frame 22 reads
        // input 22 / 3 - 1 = 6; SnakeBeta reads what it writes
        {2, 5, {6, 20, 6, 20, 22, 60, 24, 60}},
        // 12 - 2 = 10, then 10 / 3 - 1 = 2 (integer division)
        {1, 3, {2, 12, 2, 12, 10, 36, 12, 36}},
        // 0 / 3 - 1 = -1: no frame before the first
        {0, 4, {0, 16, 0, 16, 0, 48, 0, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(qwen3::waveform_step_limits(steps, c.first, c.end), c.limits);
    }
}

TEST_F(Qwen3DecoderGraphTest, RunAndConstructionRefusals) {
    const auto weights = load();
    const std::int64_t q = decoder().config().num_quantizers;
    auto whole = graph(weights, 3);
    const std::vector<std::int32_t> values(static_cast<std::size_t>(5 * q));
    const char* capacity = "Qwen3 speech decoder code count exceeds graph capacity";
    // Nothing at all, a count that is no whole number of frames, and 4 frames for a capacity of 3:
    // the three get the same message.
    for (std::size_t count : {std::size_t{0}, static_cast<std::size_t>(q + 1), static_cast<std::size_t>(4 * q)}) {
        SCOPED_TRACE(count);
        expect_error([&] { whole->run(values.data(), count); }, capacity);
    }
    Qwen3SpeechDecoderStreamState state(TinyDecoder::kArenaBytes);
    auto stateful = graph(weights, 3, &state);
    // Without a state, 2 frames in a graph for 3 would be padded. With one, the padding would
    // become history for the next run, so a short input is refused.
    expect_error([&] { stateful->run(values.data(), static_cast<std::size_t>(2 * q)); },
                 "Qwen3 stateful decoder requires an exact-length graph");
    // The refusal comes before the state is touched; only the full run below moves the position.
    EXPECT_EQ(state.position(), 0);
    stateful->run(values.data(), static_cast<std::size_t>(3 * q));
    EXPECT_EQ(state.position(), 3);

    // Two frames are given, so the first kept frame may be 0 or 1; -1 and 2 lie just outside on
    // either side.
    for (const std::int64_t first : {-1, 2}) {
        expect_error([&] { whole->run_frames(values.data(), static_cast<std::size_t>(2 * q), first); },
                     "Qwen3 speech decoder kept frames are outside the codes");
    }

    expect_error([&] { graph(nullptr, 3); }, "Qwen3 speech decoder graph requires weights");
    expect_error([&] { graph(weights, 0); }, "Qwen3 speech decoder graph requires positive frame count");
}

// The loader accepts any storage; the convolution builders take only F32 and F16 weights.
TEST_F(Qwen3DecoderGraphTest, BFloat16ConvolutionStorageFailsEveryBuild) {
    const auto weights = load(assets::TensorStorageType::bf16);
    try {
        // Loading has already succeeded, so the refusal comes from the constructor, before any
        // codes are run.
        graph(weights, 2);
        // Reached only if construction succeeds. It records the failure without throwing, so the
        // handler below cannot mistake it for the expected error.
        ADD_FAILURE() << "a graph was built over bf16 convolution weights";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(),
                    ::testing::StrEq("Qwen3 speech decoder depthwise conv does not support weight type: bf16"));
    }
}

}  // namespace
}  // namespace engine::codecs
