#include "engine/modules/vocoder/hift_harmonic_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "engine/sampling/torch_cuda_random.h"
#include "tests/engine/modules/vocoder/hift_test_support.h"
#include "tests/support/model_writers/seeded_values.h"

namespace engine::modules {
namespace {

constexpr std::int64_t kPerFrame = 480;

// Only the configuration and the merge layer's host values take part in the
// source.
HiftVocoderWeights source_weights(HiftSourceKind kind, std::int64_t harmonic_count = 8) {
    HiftVocoderWeights weights;
    weights.config = hift_s3gen_default_config();
    weights.config.harmonic_count = harmonic_count;
    weights.config.source_kind = kind;
    model_writers::SeededValues values(harmonic_count + 100);
    weights.source_linear.weight_values = values.uniform(harmonic_count + 1, 0.5f);
    weights.source_linear.bias_values = {0.03f};
    return weights;
}

// The fundamental alone, merged with weight 1 and no bias.
HiftVocoderWeights unit_source_weights(HiftSourceKind kind) {
    HiftVocoderWeights weights = source_weights(kind, 0);
    weights.source_linear.weight_values = {1.0f};
    weights.source_linear.bias_values = {0.0f};
    return weights;
}

std::vector<float> voiced_f0(std::int64_t frames) {
    std::vector<float> f0(frames);
    for (std::int64_t t = 0; t < frames; ++t) f0[t] = 90.0f + 37.5f * static_cast<float>(t % 5);
    return f0;
}

std::vector<float> supplied(std::int64_t harmonics, std::int64_t frames, std::uint64_t seed) {
    model_writers::SeededValues values(seed);
    std::vector<float> noise = values.uniform(harmonics + harmonics * kPerFrame * frames, 0.5f);
    for (float& v : noise) v += 0.5f;
    return noise;
}

const HiftSourceKind kKinds[] = {HiftSourceKind::sine_gen, HiftSourceKind::causal_sine_gen2, HiftSourceKind::sine_gen2};

std::vector<float> source(const HiftVocoderWeights& weights, const std::vector<float>& f0, std::uint64_t seed,
                          std::uint64_t offset, const std::vector<float>* noise = nullptr) {
    return hift_harmonic_source(weights, f0, static_cast<std::int64_t>(f0.size()), seed, offset, noise, std::nullopt);
}

// The values a source of `frames` frames and 9 harmonics draws, as supplied noise: the start
// values, then the variant's noise, each stream drawn in one call.
std::vector<float> streams_as_supplied(HiftSourceKind kind, std::int64_t frames, std::uint64_t seed,
                                       std::uint64_t offset) {
    const std::int64_t H = 9;
    const std::int64_t L = kPerFrame * frames;
    std::vector<float> noise = sampling::generate_torch_cuda_uniform(H, seed, offset);
    const std::vector<float> e =
        kind == HiftSourceKind::causal_sine_gen2
            ? sampling::generate_torch_cuda_uniform(H * L, seed, offset + H)
            : sampling::generate_torch_cuda_randn(H * L, seed, sampling::TorchRandnPrecision::f32, offset + H);
    noise.insert(noise.end(), e.begin(), e.end());
    return noise;
}

TEST(HiftHarmonicSource, DrawsAreTheStreamsValuesInEachVariantsLayout) {
    // The values a drawn source uses, laid out as supplied noise, give the same source bit for
    // bit, on any number of threads: 80 frames are long enough that the draws and the samples are
    // split over several, in ranges that cross the normal draws' chunks.
    const std::uint64_t seed = 1234;
    const std::uint64_t offset = 77;
    for (const std::int64_t frames : {3, 80}) {
        for (HiftSourceKind kind : kKinds) {
            SCOPED_TRACE(std::to_string(frames) + " frames, kind " + std::to_string(static_cast<int>(kind)));
            const std::vector<float> noise = streams_as_supplied(kind, frames, seed, offset);
            const HiftVocoderWeights weights = source_weights(kind);
            const std::vector<float> f0 = voiced_f0(frames);
            const std::vector<float> drawn = source(weights, f0, seed, offset);
            for (std::size_t threads : {1u, 3u, 8u}) {
                SCOPED_TRACE(threads);
                EXPECT_EQ(drawn, hift_harmonic_source(weights, f0, frames, seed, offset, &noise, std::nullopt, threads));
                EXPECT_EQ(drawn, hift_harmonic_source(weights, f0, frames, seed, offset, nullptr, std::nullopt, threads));
            }
            EXPECT_NE(drawn, source(weights, f0, seed, offset + 1));
            EXPECT_NE(drawn, source(weights, f0, seed + 1, offset));
        }
    }
}

TEST(HiftHarmonicSource, FirstStartValue) {
    // sine_gen2 zeroes it, sine_gen starts the fundamental at phase 0,
    // causal_sine_gen2 uses it. The frame-rate variants add start values at
    // sample 0 only, which the frame-centre interpolation reaches only with at
    // most two samples per frame: hop 2, one stage of rate 1.
    const std::vector<float> f0 = voiced_f0(3);
    for (HiftSourceKind kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        HiftVocoderWeights weights = source_weights(kind);
        weights.config.istft_hop_length = 2;
        weights.config.upsample_rates = {1};
        model_writers::SeededValues values(5);
        std::vector<float> a = values.uniform(9 + 9 * 2 * 3, 0.5f);
        std::vector<float> b = a;
        a[0] = 0.0f;
        b[0] = 0.7f;
        const bool used = kind == HiftSourceKind::causal_sine_gen2;
        EXPECT_EQ(source(weights, f0, 0, 0, &a) == source(weights, f0, 0, 0, &b), !used);
        // The other start values count in every variant.
        b = a;
        b[1] = 0.7f;
        EXPECT_NE(source(weights, f0, 0, 0, &a), source(weights, f0, 0, 0, &b));
    }
}

TEST(HiftHarmonicSource, WrongLengthsGiveTheVariantsMessages) {
    struct Case {
        HiftSourceKind kind;
        const char* f0_message;
        const char* count_message;
    };
    const Case cases[] = {
        {HiftSourceKind::sine_gen, "HiFT F0 shape mismatch", "HiFT source random value count mismatch"},
        {HiftSourceKind::causal_sine_gen2, "HiFT CausalSineGen2 F0 shape mismatch",
         "HiFT CausalSineGen2 source random value count mismatch"},
        {HiftSourceKind::sine_gen2, "HiFT SineGen2 source shape mismatch", "HiFT SineGen2 source shape mismatch"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(static_cast<int>(item.kind));
        const HiftVocoderWeights weights = source_weights(item.kind);
        std::vector<float> noise = supplied(9, 2, 6);
        noise.pop_back();
        testing::expect_runtime_error(
            [&] { hift_harmonic_source(weights, voiced_f0(2), 2, 0, 0, &noise, std::nullopt); }, item.count_message);
        testing::expect_runtime_error(
            [&] { hift_harmonic_source(weights, voiced_f0(3), 2, 0, 0, nullptr, std::nullopt); }, item.f0_message);
    }
}

TEST(HiftHarmonicSource, UnvoicedIsNoiseOnly) {
    // F0 at or below the threshold (10 Hz exactly included) silences every sine:
    // tanh(B + Σ W[h]·A/3·e(h, n)).
    const std::int64_t frames = 2;
    const std::int64_t H = 9;
    const std::int64_t L = kPerFrame * frames;
    for (HiftSourceKind kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        const HiftVocoderWeights weights = source_weights(kind);
        const std::vector<float> noise = supplied(H, frames, 7);
        const std::vector<float> out = source(weights, {10.0f, 3.0f}, 0, 0, &noise);
        const bool harmonic_major = kind == HiftSourceKind::sine_gen;
        for (std::int64_t n = 0; n < L; n += 37) {
            float sum = 0.03f;
            for (std::int64_t h = 0; h < H; ++h) {
                const float e = harmonic_major ? noise[H + h * L + n] : noise[H + n * H + h];
                sum += weights.source_linear.weight_values[h] * ((0.1f / 3.0f) * e);
            }
            EXPECT_NEAR(out[n], std::tanh(sum), 2e-6f) << "sample " << n;
        }
    }
}

TEST(HiftHarmonicSource, SineGenAccumulatesPhasePerSample) {
    // One harmonic, unit merge weight, no noise: sample n is
    // tanh(A·sin(2π·frac((n+1)·f/R))), the phase carried across the blocks the samples are
    // computed in, on any number of threads (the float walk drifts from this double one by a few
    // 1e-6 over 20 frames; a block starting from a wrong phase is off by far more).
    const HiftVocoderWeights weights = unit_source_weights(HiftSourceKind::sine_gen);
    std::vector<float> f0(20);
    for (std::size_t t = 0; t < f0.size(); ++t) f0[t] = t % 2 == 0 ? 220.0f : 310.0f;
    const std::int64_t length = kPerFrame * static_cast<std::int64_t>(f0.size());
    const std::vector<float> noise(static_cast<std::size_t>(1 + length), 0.0f);
    for (std::size_t threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        const std::vector<float> out = hift_harmonic_source(weights, f0, static_cast<std::int64_t>(f0.size()), 0, 0,
                                                            &noise, std::nullopt, threads);
        double cycle = 0.0;
        for (std::int64_t n = 0; n < length; ++n) {
            cycle += f0[static_cast<std::size_t>(n / kPerFrame)] / 24000.0;
            cycle -= std::floor(cycle);
            ASSERT_NEAR(out[static_cast<std::size_t>(n)], std::tanh(0.1 * std::sin(2.0 * M_PI * cycle)), 2e-5)
                << "sample " << n;
        }
    }
}

TEST(HiftHarmonicSource, OneFrameHoldsTheFrameCentrePhase) {
    // One frame, zero noise and start value: the phase is the interpolated
    // frequency at the frame centre times 2π·U; causal_sine_gen2 holds it over
    // the frame, sine_gen2 interpolates frame 0 with itself.
    const float q = (std::fmod(200.0f / 24000.0f, 1.0f) * 6.2831855f) * 480.0f;
    for (HiftSourceKind kind : {HiftSourceKind::causal_sine_gen2, HiftSourceKind::sine_gen2}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::vector<float> noise(1 + kPerFrame, 0.0f);
        const std::vector<float> out = source(unit_source_weights(kind), {200.0f}, 0, 0, &noise);
        for (std::int64_t n = 0; n < kPerFrame; ++n) EXPECT_NEAR(out[n], std::tanh(0.1f * std::sin(q)), 1e-6f);
    }
}

TEST(HiftHarmonicSource, CausalSineGen2DrawsUniformNoise) {
    // One harmonic, unit merge weight, unvoiced: each sample is tanh(A/3·e), e
    // from the uniform stream.
    const std::vector<float> out =
        source(unit_source_weights(HiftSourceKind::causal_sine_gen2), {0.0f, 0.0f, 0.0f}, 99, 5);
    for (float sample : out) {
        const float e = std::atanh(sample) * 3.0f / 0.1f;
        EXPECT_GT(e, 0.0f);
        EXPECT_LT(e, 1.0001f);
    }
}

TEST(HiftHarmonicSource, UnknownKindBehavesAsSineGen) {
    const HiftVocoderWeights sine_gen = source_weights(HiftSourceKind::sine_gen);
    const HiftVocoderWeights other = source_weights(static_cast<HiftSourceKind>(3));
    EXPECT_EQ(source(sine_gen, voiced_f0(2), 8, 9), source(other, voiced_f0(2), 8, 9));
}

TEST(HiftHarmonicSource, MatchesTheTorchReferenceSources) {
    // Each fixture keeps the source its reference synthesis made from the
    // reference F0 and the supplied random values; the merge layer comes from the
    // same generated checkpoint.
    struct Case {
        const char* fixture;
        HiftVocoderConfig config;
    };
    for (const Case& item : {Case{"s3gen", model_writers::tiny_hift_s3gen_config(32)},
                             Case{"cosyvoice3", model_writers::tiny_hift_cosyvoice3_config(32)}}) {
        SCOPED_TRACE(item.fixture);
        const io::json::Value reference = testing::hift_reference(item.fixture);
        const std::int64_t frames = reference.require("frames").as_i64();
        const testing::HiftCheckpoint checkpoint(item.config, reference.require("weight_seed").as_i64());
        const HiftVocoderComponent component = testing::load_hift(checkpoint, item.config);
        const testing::HiftInputs inputs = testing::make_inputs(reference.require("input_seed").as_i64(), frames);
        const std::vector<float> f0 = testing::reference_floats(reference.require("f0"));
        const std::vector<float> expected = testing::reference_floats(reference.require("source"));
        const std::vector<float> out =
            hift_harmonic_source(*component.weights(), f0, frames, 0, 0, &inputs.noise, std::nullopt);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t n = 0; n < out.size(); ++n) ASSERT_NEAR(out[n], expected[n], 1e-5f) << "sample " << n;
    }
}

}  // namespace
}  // namespace engine::modules
