/*
 * Pins the audio front ends that feed the voice conditioning: the 24 kHz prompt mel, the 16 kHz
 * speaker filter bank, the resamplers and the CAMPPlus wrapper. Generated signals run through
 * them, and the results are checked against stored torchaudio values, against known frame counts
 * or, for the wrapper, against the same steps called one by one. The mel and the filter bank take
 * mono only, and the stereo cases fix the error text.
 */
#include "engine/models/chatterbox/reference_audio_frontends.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/models/chatterbox/chatterbox_test_audio.h"
#include "engine/core/execution_context.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"

namespace {

using engine::modules::testing::expect_failure;
using engine::runtime::AudioBuffer;
namespace components = engine::models::chatterbox::components;

using chatterbox_test::fixture_signal;

// Reads whitespace-separated numbers until the end or the first text that is not a number. A file
// that cannot be opened gives an empty vector instead of an error, so callers compare the size
// before they loop.
std::vector<float> read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLMARSH_FIXTURES_DIR) + "/chatterbox/" + name);
    std::vector<float> values;
    float v = 0.0f;
    while (in >> v) values.push_back(v);
    return values;
}

TEST(ChatterboxFrontendsTest, PromptMelOfOneSecondMatchesTorchaudio) {
    const components::PromptMel mel = components::compute_s3_prompt_mel({24000, 1, fixture_signal(24000, 24000)});
    ASSERT_EQ(mel.mels, 80);
    // One frame per 480 samples: 24000 / 480 = 50.
    ASSERT_EQ(mel.frames, 50);
    const std::vector<float> expected = read_fixture("prompt_mel_1s_24k.txt");
    ASSERT_EQ(expected.size(), 80u * 50u);
    ASSERT_EQ(mel.values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(mel.values[i], expected[i], 1e-4) << "value " << i;
    }
}

TEST(ChatterboxFrontendsTest, PromptMelRefusesStereo) {
    expect_failure([] { components::compute_s3_prompt_mel({24000, 2, std::vector<float>(4800, 0.1f)}); },
                   "MelSpectrogramFrontend expects mono audio");
}

TEST(ChatterboxFrontendsTest, CampplusFbankOfOneSecondMatchesTorchaudio) {
    const components::SpeakerFbank fbank = components::compute_campplus_fbank({16000, 1, fixture_signal(16000, 16000)});
    // Only whole 400-sample windows count, 160 apart: 1 + (16000 - 400) / 160 rounds down to 98.
    ASSERT_EQ(fbank.frames, 98);
    ASSERT_EQ(fbank.bins, 80);
    const std::vector<float> expected = read_fixture("campplus_fbank_1s_16k.txt");
    // Stops here if the sizes differ, so the loop cannot index past either vector.
    ASSERT_EQ(fbank.values.size(), expected.size());
    // The reference is torchaudio in double; the weakest bands of this signal lie some 80 dB under
    // the strongest of their frame, where single-precision spectra are off by more than 1e-4.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(fbank.values[i], expected[i], 1e-4) << "value " << i;
    }
}

TEST(ChatterboxFrontendsTest, CampplusFbankFrameBoundaryAndMonoRule) {
    struct Case {
        std::int64_t samples;
        std::int64_t frames;
        std::int64_t bins;
    };
    // One sample decides the first frame: 399 gives none, 400 gives one, and 560 = 400 + 160 gives
    // the second. Without a frame the bin count is zero too, which the CAMPPlus wrapper later
    // refuses as a dimension mismatch.
    for (const Case c : {Case{0, 0, 0}, Case{399, 0, 0}, Case{400, 1, 80}, Case{560, 2, 80}}) {
        const components::SpeakerFbank fbank = components::compute_campplus_fbank({16000, 1, fixture_signal(c.samples, 16000)});
        EXPECT_EQ(fbank.frames, c.frames) << c.samples;
        EXPECT_EQ(fbank.bins, c.bins) << c.samples;
        EXPECT_EQ(fbank.values.size(), static_cast<std::size_t>(c.frames * c.bins)) << c.samples;
    }
    expect_failure([] { components::compute_campplus_fbank({16000, 2, std::vector<float>(1600, 0.1f)}); },
                   "S3 speaker fbank expects mono audio");
    // Another rate is brought to 16 kHz first: 1 s at 24 kHz gives the frames of 1 s at 16 kHz.
    EXPECT_EQ(components::compute_campplus_fbank({24000, 1, fixture_signal(24000, 24000)}).frames, 98);
}

TEST(ChatterboxFrontendsTest, ResamplersKeepTheRateRatio) {
    const std::vector<float> one_second = fixture_signal(24000, 24000);
    EXPECT_EQ(components::resample_component_torchaudio_hann_mono(one_second, 24000, 16000).size(), 16000u);
    // The Hann version is held to exactly 24000 * 16000 / 24000 samples, this one only to within
    // two of it. Equal rates must return the input bit for bit.
    EXPECT_NEAR(static_cast<double>(components::resample_component_mono(one_second, 24000, 16000).size()), 16000.0,
                2.0);
    EXPECT_EQ(components::resample_component_mono(one_second, 24000, 24000), one_second);
}

TEST(ChatterboxFrontendsTest, CampplusComponentEmbedsAudioAndRefusesTooShortReferences) {
    const auto checkpoint = engine::modules::testing::make_campplus_checkpoint(
        "chatterbox_campplus",
        engine::modules::testing::campplus_options(engine::modules::CampplusBatchNormLayout::separate, 192), 71);
    const engine::core::ExecutionContext context(engine::modules::testing::campplus_backend(1));
    const components::CAMPPlusEncoderComponent campplus = components::CAMPPlusEncoderComponent::load_from_source(
        checkpoint->source(), context, engine::assets::TensorStorageType::f32);
    // Copies share one encoder, so copying the component does not duplicate the weights; the
    // address check fixes that.
    const components::CAMPPlusEncoderComponent copy = campplus;
    EXPECT_EQ(&copy.encoder(), &campplus.encoder());

    const AudioBuffer half_second{16000, 1, fixture_signal(8000, 16000)};
    const components::SpeakerEmbedding embedding = copy.embed_from_audio(half_second);
    ASSERT_EQ(embedding.size, 192);
    // The wrapper is the fbank followed by the engine encoder, nothing more.
    const components::SpeakerFbank fbank = components::compute_campplus_fbank(half_second);
    const engine::modules::CampplusEmbedding direct =
        campplus.encoder().embed_from_features(fbank.values, fbank.frames, fbank.bins);
    EXPECT_EQ(embedding.values, direct.values);
    // Equality alone would also accept two all-zero vectors, so the squared length must be
    // positive as well.
    double norm = 0.0;
    for (float v : embedding.values) norm += static_cast<double>(v) * v;
    EXPECT_GT(norm, 0.0);

    // One sample short of a frame: the filter bank comes back empty, and the encoder is what
    // throws.
    expect_failure([&] { campplus.embed_from_audio({16000, 1, fixture_signal(399, 16000)}); },
                   "CAMPPlus feature dimension mismatch");
}

}  // namespace
