/*
 * Exercises the decoder runtime on a small generated checkpoint: output lengths, graph reuse,
 * refused input, and agreement between whole, windowed and stateful decodes. No stored samples are
 * used; the same codes are decoded along two paths and compared, exactly where the same graph
 * shape runs twice and within a tolerance where the shapes or the arithmetic differ. The tests
 * share one checkpoint and one execution context but create their own runtimes, so graph counts
 * and stream positions start from zero in each.
 */
#include "engine/codecs/qwen3_decoder_runtime.h"

#include <cmath>

#include "tests/engine/codecs/qwen3_decoder_test_support.h"

namespace engine::codecs {
namespace {

using testing::expect_error;
using testing::frames_of;
using testing::max_abs_difference;
using testing::TinyDecoder;

constexpr std::int64_t kSamples = Qwen3SpeechTokenizerDecoderRuntime::kSamplesPerFrame;
// Bound for samples reached through graphs of different lengths, where the rounding may differ.
// Repeated runs of one graph shape are held to exact equality instead.
constexpr float kTolerance = 1e-5f;

// Built on the first call and kept until the program ends, so the tests share one set of files on
// disk. Tests must not change it; those that need another configuration edit a copy.
TinyDecoder& decoder() {
    static TinyDecoder instance;
    return instance;
}

TEST(Qwen3DecoderRuntime, WholeDecodeLengthsAndChunking) {
    auto runtime = decoder().runtime(false);
    const runtime::AudioBuffer one = runtime->decode(decoder().codes(1));
    EXPECT_EQ(one.sample_rate, 24000);
    EXPECT_EQ(one.channels, 1);
    ASSERT_EQ(one.samples.size(), static_cast<std::size_t>(kSamples));
    EXPECT_TRUE(std::all_of(one.samples.begin(), one.samples.end(),
                            [](float v) { return std::isfinite(v) && std::abs(v) <= 1.0f; }));
    // An all-zero output would pass the length, finiteness and range checks above, so the peak
    // must also be above zero.
    EXPECT_GT(std::abs(*std::max_element(one.samples.begin(), one.samples.end(),
                                         [](float a, float b) { return std::abs(a) < std::abs(b); })),
              0.0f);

    // 301 frames: 300, then 25 context frames and the last one; the context keeps the last frame's
    // samples equal to those of one 301-frame graph, since the attention window is far shorter.
    const Qwen3SpeechCodes codes = decoder().codes(301, 9);
    // The one-frame decode has already built a graph, so the check below counts the difference:
    // one graph for 300 frames and one for 26.
    const std::int64_t built = runtime->graphs_built();
    const runtime::AudioBuffer whole = runtime->decode(codes);
    ASSERT_EQ(whole.samples.size(), static_cast<std::size_t>(301 * kSamples));
    EXPECT_EQ(runtime->graphs_built() - built, 2);

    // These 300 frames run on the same graph shape as the first part of the whole decode, hence
    // the exact comparison.
    const runtime::AudioBuffer first = runtime->decode(frames_of(codes, 0, 300));
    EXPECT_EQ(max_abs_difference(first.samples.data(), whole.samples.data(), first.samples.size()), 0.0f);
    // Frames 275 to 300 repeat the second part by hand. Skipping the 25 context frames, 25 * 1920
    // = 48,000 samples, lands on frame 300, the only one that the whole decode takes from this
    // part.
    const runtime::AudioBuffer tail = runtime->decode(frames_of(codes, 275, 26));
    EXPECT_LT(max_abs_difference(tail.samples.data() + 25 * kSamples, whole.samples.data() + 300 * kSamples, kSamples),
              kTolerance);
}

TEST(Qwen3DecoderRuntime, GraphReuseFollowsFrameCount) {
    auto runtime = decoder().runtime(false);
    runtime->decode(decoder().codes(4));
    // Another seed gives other codes, but the frame count is still 4, so the count stays at one
    // graph. Five frames then need a second one.
    runtime->decode(decoder().codes(4, 8));
    EXPECT_EQ(runtime->graphs_built(), 1);
    runtime->decode(decoder().codes(5));
    EXPECT_EQ(runtime->graphs_built(), 2);

    // Graphs of successive lengths share one activation buffer: longer, then shorter again, each
    // decodes exactly as a runtime that never saw another length.
    for (const std::int64_t frames : {7, 3}) {
        const Qwen3SpeechCodes codes = decoder().codes(frames, 5);
        const runtime::AudioBuffer reused = runtime->decode(codes);
        // The temporary runtime decodes just this one length, so its buffer was never used by
        // another graph.
        const runtime::AudioBuffer fresh = decoder().runtime(false)->decode(codes);
        ASSERT_EQ(reused.samples.size(), fresh.samples.size());
        EXPECT_EQ(max_abs_difference(reused.samples.data(), fresh.samples.data(), fresh.samples.size()), 0.0f)
            << frames << " frames";
    }
}

TEST(Qwen3DecoderRuntime, ShapeAndCodeErrorsComeBeforeGraphWork) {
    auto runtime = decoder().runtime(false);
    const std::int64_t q = decoder().config().num_quantizers;
    Qwen3SpeechCodes short_payload = decoder().codes(2);
    // The frame count still says 2, so the payload is one value short of 2 * num_quantizers.
    short_payload.values.pop_back();
    Qwen3SpeechCodes out_of_range = decoder().codes(3);
    // The codebook size itself is the first code out of range: with 64 entries the valid codes are
    // 0 to 63.
    out_of_range.values[4] = static_cast<std::int32_t>(decoder().config().codebook_size);
    Qwen3SpeechCodes negative = decoder().codes(3);
    negative.values[0] = -1;

    struct Case {
        const char* name;
        Qwen3SpeechCodes codes;
        const char* message;
    };
    // In the second case the payload matches its own count of q + 1 codebooks, so the refusal can
    // only come from the count differing from the configuration. The last two messages carry the
    // offending code itself.
    const std::vector<Case> whole_cases = {
        {"no frames", {{}, 0, q}, "Qwen3 speech decoder received invalid codec shape"},
        {"other codebook count",
         {std::vector<std::int32_t>(2 * (q + 1)), 2, q + 1},
         "Qwen3 speech decoder received invalid codec shape"},
        {"one value too few", short_payload, "Qwen3 speech decoder codec payload size mismatch"},
        {"code past the codebook", out_of_range, "Qwen3 speech decoder code outside the codebook: 64"},
        {"negative code", negative, "Qwen3 speech decoder code outside the codebook: -1"},
    };
    for (const Case& c : whole_cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { runtime->decode(c.codes); }, c.message);
    }

    struct StreamCase {
        const char* name;
        Qwen3SpeechCodes codes;
        std::int64_t left_context;
        std::int64_t chunk_frames;
        const char* message;
    };
    const char* shape = "Qwen3 streaming speech decoder received invalid codec shape";
    // New frames are the frames given minus the context: 4 - 4 = 0 is too few, and 9 - 0 = 9 is
    // too many for a chunk of 8. A short payload is reported with the shape message here, while
    // the whole decode has a separate message for it.
    const std::vector<StreamCase> stream_cases = {
        {"context 26", decoder().codes(30), 26, 8, shape},
        {"negative context", decoder().codes(3), -1, 8, shape},
        {"chunk 0", decoder().codes(3), 0, 0, shape},
        // A windowed chunk of 10,000 frames decodes a graph of 10,025 frames for every window,
        // whatever few frames it holds.
        {"chunk past the largest decoder graph", decoder().codes(3), 0, 301, shape},
        {"chunk of a million frames", decoder().codes(30), 25, 1000000, shape},
        {"no new frames", decoder().codes(4), 4, 8, shape},
        {"more new frames than the chunk", decoder().codes(9), 0, 8, shape},
        {"other codebook count", {std::vector<std::int32_t>(2 * (q + 1)), 2, q + 1}, 0, 8, shape},
        {"one value too few", short_payload, 0, 8, shape},
        {"code past the codebook", out_of_range, 0, 8, "Qwen3 streaming speech decoder code outside the codebook: 64"},
    };
    // Both modes go through the same table, so a limit that holds for windowed streaming must hold
    // for stateful streaming as well.
    for (bool stateful : {false, true}) {
        auto stream_runtime = decoder().runtime(stateful);
        for (const StreamCase& c : stream_cases) {
            SCOPED_TRACE(std::string(c.name) + (stateful ? " stateful" : " windowed"));
            expect_error([&] { stream_runtime->decode_stream_chunk(c.codes, c.left_context, c.chunk_frames); },
                         c.message);
        }
        // Refused calls must leave no trace: after the whole table no graph was built and the
        // stream has not moved, so a caller can go on with valid input.
        EXPECT_EQ(stream_runtime->graphs_built(), 0);
        EXPECT_EQ(stream_runtime->stream_position(), 0);
    }
    // This runtime received only the refused whole decodes, so the count shows that they were
    // checked before any graph was built.
    EXPECT_EQ(runtime->graphs_built(), 0);
}

TEST(Qwen3DecoderRuntime, RefusesConfigurationsItCannotDecode) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> rates;
        std::vector<std::int64_t> ratios;
        const char* message;
    };
    // Samples per frame are the product of both lists: 10 * 5 * 4 * 5 * 2 = 2000. Two empty lists
    // leave the empty product 1, and a single zero rate makes it 0.
    const std::vector<Case> cases = {
        {"2000 samples",
         {10, 5, 4, 5},
         {2},
         "Qwen3 speech decoder requires 1920 samples per frame, configuration gives: 2000"},
        {"no stages", {}, {}, "Qwen3 speech decoder requires 1920 samples per frame, configuration gives: 1"},
        {"zero rate",
         {8, 0, 4, 3},
         {2, 2},
         "Qwen3 speech decoder requires 1920 samples per frame, configuration gives: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qwen3AudioTokenizerDecoderConfig config = decoder().config();
        config.upsample_rates = c.rates;
        config.upsampling_ratios = c.ratios;
        expect_error([&] { decoder().runtime(false, {.config = &config}); }, c.message);
    }
    using Edit = void (*)(Qwen3AudioTokenizerDecoderConfig&);
    // Each edit breaks one rule of a configuration that is otherwise accepted. The semantic
    // quantizers are tried at both ends because at least one codebook must fall on each side of
    // the split. A codebook_dim of 1 is positive itself, but half of it, the width of a codebook
    // row, is 0 in integer division.
    const std::vector<std::pair<Edit, const char*>> unsupported = {
        {[](Qwen3AudioTokenizerDecoderConfig& c) { c.num_semantic_quantizers = 0; },
         "num_semantic_quantizers must be between 1 and num_quantizers - 1"},
        {[](Qwen3AudioTokenizerDecoderConfig& c) { c.num_semantic_quantizers = c.num_quantizers; },
         "num_semantic_quantizers must be between 1 and num_quantizers - 1"},
        {[](Qwen3AudioTokenizerDecoderConfig& c) { c.num_key_value_heads = 3; },
         "attention heads must be positive and a multiple of the key/value heads"},
        {[](Qwen3AudioTokenizerDecoderConfig& c) { c.head_dim = 0; },
         "attention heads must be positive and a multiple of the key/value heads"},
        {[](Qwen3AudioTokenizerDecoderConfig& c) { c.sliding_window = 0; }, "sliding_window must be positive"},
        {[](Qwen3AudioTokenizerDecoderConfig& c) { c.codebook_dim = 1; }, "codebook sizes must be positive"},
    };
    for (const auto& [edit, reason] : unsupported) {
        SCOPED_TRACE(reason);
        Qwen3AudioTokenizerDecoderConfig config = decoder().config();
        edit(config);
        expect_error([&] { decoder().runtime(false, {.config = &config}); },
                     std::string("Qwen3 speech decoder configuration is not supported: ") + reason);
    }
    expect_error(
        [&] {
            // The constructor is called directly because TinyDecoder::runtime() passes its own
            // source, and here the null source is the case under test.
            Qwen3SpeechTokenizerDecoderRuntime(
                nullptr, decoder().config(), decoder().context(), TinyDecoder::kArenaBytes, TinyDecoder::kConstantBytes,
                assets::TensorStorageType::f32, assets::TensorStorageType::f32, false, false);
        },
        "Qwen3 speech tokenizer decoder requires a tensor source");
}

// Flash attention (F16 mask) and F16 projections change the rounding, not the signal.
TEST(Qwen3DecoderRuntime, LoweringsAndStorageAgreeWithTheF32Decode) {
    const Qwen3SpeechCodes codes = decoder().codes(7, 41);
    const runtime::AudioBuffer reference = decoder().runtime(false)->decode(codes);
    struct Case {
        const char* name;
        testing::RuntimeOptions options;
        bool stateful;
        float tolerance;
    };
    // Each case changes one setting against the f32 reference. Storing the projections as f16
    // rounds the weights themselves, and its bound is ten times wider than that of flash
    // attention.
    const std::vector<Case> cases = {
        {"flash attention", {.flash_attention = true}, false, 1e-3f},
        {"flash attention, stateful", {.flash_attention = true}, true, 1e-3f},
        {"f16 projections", {.projection = assets::TensorStorageType::f16}, false, 1e-2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = decoder().runtime(c.stateful, c.options);
        // The stateful case passes all 7 frames as a single chunk without context, so it returns
        // as many samples as the whole decode and the two compare one to one.
        const runtime::AudioBuffer audio =
            c.stateful ? runtime->decode_stream_chunk(codes, 0, codes.frames) : runtime->decode(codes);
        ASSERT_EQ(audio.samples.size(), reference.samples.size());
        EXPECT_LT(max_abs_difference(audio.samples.data(), reference.samples.data(), audio.samples.size()),
                  c.tolerance);
    }
}

TEST(Qwen3DecoderRuntime, WindowedChunkEqualsSliceOfWholeDecode) {
    auto runtime = decoder().runtime(false);
    const Qwen3SpeechCodes codes = decoder().codes(10, 21);
    const runtime::AudioBuffer whole = runtime->decode(codes);
    // Of the 10 frames the first 4 are context. Their samples are not returned, so the chunk lines
    // up with the whole decode from sample 4 * kSamples on.
    const runtime::AudioBuffer chunk = runtime->decode_stream_chunk(codes, 4, 6);
    ASSERT_EQ(chunk.samples.size(), static_cast<std::size_t>(6 * kSamples));
    EXPECT_LT(max_abs_difference(chunk.samples.data(), whole.samples.data() + 4 * kSamples, chunk.samples.size()),
              kTolerance);

    // Without context the first graph is sized to the frames; a second chunk reuses the context graph.
    const runtime::AudioBuffer first = runtime->decode_stream_chunk(frames_of(codes, 0, 4), 0, 6);
    EXPECT_LT(max_abs_difference(first.samples.data(), whole.samples.data(), first.samples.size()), kTolerance);
    const std::int64_t built = runtime->graphs_built();
    // Nine frames with a context of 4 bring only 9 - 4 = 5 new ones, one fewer than the chunk
    // size. The graph is still reused, because with context its size follows the chunk size and
    // not the frames given.
    runtime->decode_stream_chunk(frames_of(codes, 1, 9), 4, 6);
    EXPECT_EQ(runtime->graphs_built(), built);
    // The first graph runs again after the context graph used the buffer they share.
    const runtime::AudioBuffer again = runtime->decode_stream_chunk(frames_of(codes, 0, 4), 0, 6);
    EXPECT_EQ(again.samples, first.samples);
    // The other order: the first graph runs again after the larger context graph grew the buffer.
    auto grown = decoder().runtime(false);
    // A new runtime is needed for this order: in the one above, the 10-frame decode had already
    // used the buffer before the 4-frame graph first ran.
    EXPECT_EQ(grown->decode_stream_chunk(frames_of(codes, 0, 4), 0, 6).samples, first.samples);
    grown->decode_stream_chunk(codes, 4, 6);
    EXPECT_EQ(grown->decode_stream_chunk(frames_of(codes, 0, 4), 0, 6).samples, first.samples);
    runtime->reset_stream();
    EXPECT_EQ(runtime->stream_position(), 0);
}

TEST(Qwen3DecoderRuntime, StatefulRunsEqualOneWholeRun) {
    auto whole_runtime = decoder().runtime(false);
    const Qwen3SpeechCodes codes = decoder().codes(12, 33);
    // The whole decodes used as references start at frame 0 each time, so they contain the full
    // history that a stateful chunk must have kept from earlier calls.
    const runtime::AudioBuffer whole = whole_runtime->decode(frames_of(codes, 0, 8));

    auto stateful = decoder().runtime(true);
    // The chunks are uneven on purpose. The position moves by the frames given, 3 + 5 = 8, and not
    // by the chunk size of 5.
    const runtime::AudioBuffer a = stateful->decode_stream_chunk(frames_of(codes, 0, 3), 0, 5);
    const runtime::AudioBuffer b = stateful->decode_stream_chunk(frames_of(codes, 3, 5), 0, 5);
    ASSERT_EQ(a.samples.size(), static_cast<std::size_t>(3 * kSamples));
    ASSERT_EQ(b.samples.size(), static_cast<std::size_t>(5 * kSamples));
    EXPECT_LT(max_abs_difference(a.samples.data(), whole.samples.data(), a.samples.size()), kTolerance);
    EXPECT_LT(max_abs_difference(b.samples.data(), whole.samples.data() + 3 * kSamples, b.samples.size()), kTolerance);
    EXPECT_EQ(stateful->stream_position(), 8);
    // The 3-frame graph runs again after the 5-frame one used the buffer they share.
    const runtime::AudioBuffer c = stateful->decode_stream_chunk(frames_of(codes, 8, 3), 0, 5);
    const runtime::AudioBuffer whole11 = whole_runtime->decode(frames_of(codes, 0, 11));
    EXPECT_LT(max_abs_difference(c.samples.data(), whole11.samples.data() + 8 * kSamples, c.samples.size()),
              kTolerance);

    // After a reset, context frames prime the caches first; later calls skip their context.
    stateful->reset_stream();
    EXPECT_EQ(stateful->stream_position(), 0);
    // The stream stands at 0, so the 4 context frames have not been seen yet and must run through
    // the caches. All 10 frames advance the position, but only the 6 after the context return
    // samples.
    const runtime::AudioBuffer primed = stateful->decode_stream_chunk(frames_of(codes, 0, 10), 4, 6);
    ASSERT_EQ(primed.samples.size(), static_cast<std::size_t>(6 * kSamples));
    const runtime::AudioBuffer whole10 = whole_runtime->decode(frames_of(codes, 0, 10));
    EXPECT_LT(max_abs_difference(primed.samples.data(), whole10.samples.data() + 4 * kSamples, primed.samples.size()),
              kTolerance);
    EXPECT_EQ(stateful->stream_position(), 10);
    // This call covers frames 6 to 11. Frames 6 to 9 are context the stream has already consumed,
    // and running them again would put them into the history twice. Only frames 10 and 11 are
    // decoded, giving 2 * kSamples samples.
    const runtime::AudioBuffer next = stateful->decode_stream_chunk(frames_of(codes, 6, 6), 4, 6);
    ASSERT_EQ(next.samples.size(), static_cast<std::size_t>(2 * kSamples));
    const runtime::AudioBuffer whole12 = whole_runtime->decode(codes);
    EXPECT_LT(max_abs_difference(next.samples.data(), whole12.samples.data() + 10 * kSamples, next.samples.size()),
              kTolerance);

    // A new chunk size drops the graphs (the 3-frame graph is built again) but keeps the history.
    stateful->reset_stream();
    stateful->decode_stream_chunk(frames_of(codes, 0, 3), 0, 5);
    const std::int64_t built = stateful->graphs_built();
    stateful->decode_stream_chunk(frames_of(codes, 3, 3), 0, 7);
    EXPECT_EQ(stateful->graphs_built(), built + 1);
    // Frames 6 and 7 follow the change of chunk size from 5 to 7. They match the uninterrupted
    // decode only if the history of the first 3 + 3 frames outlived the dropped graphs.
    const runtime::AudioBuffer rest = stateful->decode_stream_chunk(frames_of(codes, 6, 2), 0, 7);
    EXPECT_LT(max_abs_difference(rest.samples.data(), whole.samples.data() + 6 * kSamples, rest.samples.size()),
              kTolerance);
}

}  // namespace
}  // namespace engine::codecs
