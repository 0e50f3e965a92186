/*
 * Runs a speech encoder over synthesised tones and compares its integer codes, and the float
 * projections behind them, with values stored in a JSON reference. The fixture builds one runtime
 * for the suite, and its tests share that runtime, the weight source, the execution context and
 * the parsed reference through static members. Codes come from the runtime's encode call, while
 * the projections need a graph built by hand over the same weights. The remaining tests cover a
 * small arena, stereo input at another rate, refused input, and the codebook arithmetic, which
 * needs no fixture.
 */
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/audio/mono_conversion.h"
#include "engine/io/json.h"
#include "tests/support/expected_error.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace engine::codecs {
namespace {


const std::filesystem::path kReference =
    std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "qwen3_tts" / "speech_encoder_reference.json";

// The generator script's audio formula, evaluated in double and rounded to float.
std::vector<float> formula_audio(std::int64_t samples) {
    std::vector<float> audio;
    for (std::int64_t i = 0; i < samples; ++i) {
        const auto x = static_cast<double>(i);
        audio.push_back(
            static_cast<float>(0.4 * std::sin(0.0576 * x) + 0.2 * std::sin(0.31 * x + 0.5 * std::sin(0.002 * x))));
    }
    return audio;
}

// The encoder at its real sizes, loaded once for the suite from the weights cached in the build
// tree.
class Qwen3SpeechTokenizerEncoder : public ::testing::Test {
protected:
    // The order matters: the seed in the reference selects the weights, so the codes in that file
    // only fit weights made from it, and the runtime needs both the source and the context.
    static void SetUpTestSuite() {
        reference_ = std::make_unique<io::json::Value>(io::json::parse_file(kReference));
        const auto seed = static_cast<std::uint64_t>(reference_->require("seed").as_number());
        source_ = assets::open_tensor_source(
            model_writers::cached_qwen3_speech_encoder_weights(QUILLMARSH_GENERATED_MODELS_DIR, seed));
        context_ = std::make_unique<core::ExecutionContext>(core::BackendConfig{core::BackendType::cpu, 0, 2, ""});
        runtime_ = std::make_unique<Qwen3SpeechTokenizerEncoderRuntime>(source_, *context_, std::uint64_t{64} << 20,
                                                                        assets::TensorStorageType::f32,
                                                                        assets::TensorStorageType::f32, false);
    }
    // Static members would otherwise live until the process exits. The runtime goes first because
    // it was built on the context and the source.
    static void TearDownTestSuite() {
        runtime_.reset();
        context_.reset();
        source_.reset();
        reference_.reset();
    }

    static inline std::unique_ptr<io::json::Value> reference_;
    static inline std::shared_ptr<const assets::TensorSource> source_;
    static inline std::unique_ptr<core::ExecutionContext> context_;
    static inline std::unique_ptr<Qwen3SpeechTokenizerEncoderRuntime> runtime_;
};

TEST_F(Qwen3SpeechTokenizerEncoder, CodesAndProjectionsMatchTorchReference) {
    // An aliasing pointer with an empty owner: it satisfies the graph's shared_ptr parameter but
    // keeps nothing alive, so runtime_ must outlive it and every graph built from it.
    std::shared_ptr<const Qwen3SpeechTokenizerEncoderWeights> weights(std::shared_ptr<void>(), &runtime_->weights());
    // Declared outside the loop so that one cache serves the graphs of all cases and outlives each
    // of them.
    core::ConstantTensorCache constants(context_->backend(), 2, "test.constants", std::uint64_t{64} << 20);
    for (const io::json::Value& c : reference_->require("cases").as_array()) {
        const auto samples = static_cast<std::int64_t>(c.require("samples").as_number());
        const auto frames = static_cast<std::int64_t>(c.require("frames").as_number());
        SCOPED_TRACE("samples " + std::to_string(samples));
        // A partial frame counts as a whole one, at 1920 samples a frame: 1920 samples give 1
        // frame, 1921 give (1921 + 1919) / 1920 = 2.
        EXPECT_EQ(frames, (samples + 1919) / 1920);

        const Qwen3SpeechCodes codes = runtime_->encode({24000, 1, formula_audio(samples)});
        EXPECT_EQ(codes.frames, frames);
        EXPECT_EQ(codes.codebooks, 16);
        std::vector<std::int32_t> expected;
        for (const io::json::Value& code : c.require("codes").as_array()) {
            expected.push_back(static_cast<std::int32_t>(code.as_number()));
        }
        EXPECT_EQ(codes.values, expected);
        // The cached graph of this exact length serves the same clip again with the same codes.
        EXPECT_EQ(runtime_->encode({24000, 1, formula_audio(samples)}).values, expected);

        // The runtime hands back only codes, so this graph, built for exactly this clip length,
        // exposes the two projections as floats.
        Qwen3SpeechTokenizerEncoderGraph graph(weights, samples, *context_, constants, std::uint64_t{64} << 20, false);
        const auto [semantic, acoustic] = graph.run(formula_audio(samples));
        // ASSERT_EQ needs a function returning void and leaves only this lambda, so a size
        // mismatch in the semantic values still lets the acoustic ones be compared. It also keeps
        // the loop from indexing past the shorter list.
        const auto compare = [](const std::vector<float>& actual, const io::json::Value& values) {
            const io::json::Value::Array& want = values.as_array();
            ASSERT_EQ(actual.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                // The tolerance has an absolute and a relative part: a wanted 0 allows 1e-4, a
                // wanted 3 allows 4e-4.
                EXPECT_NEAR(actual[i], want[i].as_number(), 1e-4 + 1e-4 * std::abs(want[i].as_number())) << i;
            }
        };
        compare(semantic, c.require("semantic"));
        compare(acoustic, c.require("acoustic"));
    }
}

// The arena option at its minimum lies far below what the encoder graph takes; the encoder still
// gives the reference's codes.
TEST_F(Qwen3SpeechTokenizerEncoder, AnArenaAtTheOptionsMinimumStillEncodes) {
    // A budget of 1 MiB against the fixture's 64 MiB, over the same source and context, so the
    // arena size is the only thing that differs from the shared runtime.
    const Qwen3SpeechTokenizerEncoderRuntime small(source_, *context_, std::uint64_t{1} << 20,
                                                   assets::TensorStorageType::f32, assets::TensorStorageType::f32,
                                                   false);
    const io::json::Value& c = reference_->require("cases").as_array().front();
    std::vector<std::int32_t> expected;
    for (const io::json::Value& code : c.require("codes").as_array()) {
        expected.push_back(static_cast<std::int32_t>(code.as_number()));
    }
    const auto samples = static_cast<std::int64_t>(c.require("samples").as_number());
    EXPECT_EQ(small.encode({24000, 1, formula_audio(samples)}).values, expected);
}

// There are no stored codes for this input, so the expected ones come from converting the clip by
// hand and encoding the mono result.
TEST_F(Qwen3SpeechTokenizerEncoder, StereoAt48kIsMixedAndResampledFirst) {
    std::vector<float> stereo;
    for (const float value : formula_audio(7680)) {
        // The second channel is half the first, so the two are not interchangeable in the mix.
        stereo.insert(stereo.end(), {value, 0.5f * value});
    }
    const Qwen3SpeechCodes codes = runtime_->encode({48000, 2, stereo});
    // 7680 stereo frames at 48 kHz become 3840 samples at 24 kHz, which is 2 frames of 1920.
    EXPECT_EQ(codes.frames, 2);
    const std::vector<float> mono = audio::convert_interleaved_audio_to_mono_linear_resampled(stereo, 48000, 2, 24000);
    EXPECT_EQ(codes.values, runtime_->encode({24000, 1, mono}).values);
}

TEST_F(Qwen3SpeechTokenizerEncoder, RefusesEmptyAudioBeforeAnyGraph) {
    // No samples, a zero sample rate and a zero channel count are all refused with the same
    // message, even where a sample is present.
    for (const runtime::AudioBuffer& audio : {runtime::AudioBuffer{24000, 1, {}}, runtime::AudioBuffer{0, 1, {0.1f}},
                                              runtime::AudioBuffer{24000, 0, {0.1f}}}) {
        test_support::expect_error([&] { runtime_->encode(audio); }, "Qwen3 speech tokenizer requires non-empty reference audio");
    }
    test_support::expect_error([] {
            core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, 1, ""});
            Qwen3SpeechTokenizerEncoderRuntime(nullptr, context, 1 << 20, assets::TensorStorageType::f32,
                                               assets::TensorStorageType::f32, false);
        }, "Qwen3 speech tokenizer encoder requires a tensor source");
}

TEST(Qwen3EncoderCodebook, NearestCodewordTiesAndUsageFloor) {
    // Four codewords of two values; codewords 1 and 2 are equal after the usage division.
    const std::vector<float> usage{1.0f, 2.0f, 1.0f, 0.0f};
    // Two sums per codeword, each pair divided by its usage: (0, 0), then (2, 2) / 2 and (1, 1) /
    // 1, both (1, 1), then (1e-5, -1e-5) over the floor.
    const std::vector<float> sums{0.0f, 0.0f, 2.0f, 2.0f, 1.0f, 1.0f, 1e-5f, -1e-5f};
    const Qwen3EncoderCodebook codebook = Qwen3EncoderCodebook::from_sums(usage, sums, 4, 2);
    // Passed to every nearest call below, so one buffer is reused across the cases.
    std::vector<float> distances;
    struct Case {
        std::vector<float> x;
        std::int32_t index;
    };
    // By squared distance, (0.5, 0.5) is 0.5 from codewords 0 and 1 but 2.5 from 3, and (0.9, -1)
    // is 0.01 from 3 but 1.81 from 0. The tied inputs are exact in float, so rounding cannot
    // decide them.
    const std::vector<Case> cases{
        {{1.0f, 1.0f}, 1},   // 1 and 2 tie: the lower index wins
        {{0.5f, 0.5f}, 0},   // 0 and 1 (= 2) tie at 0.5
        {{0.9f, -1.0f}, 3},  // usage 0 divides by the floor: codeword (1, -1)
        {{0.1f, 0.1f}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codebook.nearest(c.x.data(), distances), c.index);
    }
    std::vector<float> x{1.5f, 0.5f};
    // Works in place: codeword 3 is (1, -1), so (1.5 - 1, 0.5 + 1) leaves (0.5, 1.5).
    codebook.subtract(x.data(), 3);
    EXPECT_EQ(x, (std::vector<float>{0.5f, 1.5f}));

    // Four codewords of two values need 8 sums, and 7 are given.
    test_support::expect_error([&] { Qwen3EncoderCodebook::from_sums(usage, std::vector<float>(7), 4, 2); }, "Qwen3 speech tokenizer codebook has invalid shape");
}

}  // namespace
}  // namespace engine::codecs
