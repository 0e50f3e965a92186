/*
 * Checks the voice encoder on its way from audio to an embedding of 256 values, using weights
 * filled from sine formulas. Audio is mixed to mono, resampled to 16 kHz, trimmed of silence and
 * turned into mel frames of 40 bands; windows of 160 frames then go through three LSTM layers and
 * a projection, and their unit-length results are averaged and scaled to length 1 again. The tests
 * enter this path at different points and compare with stored values, a plain recurrence or the
 * same stages called by hand. Most share one encoder, built on first use. Many comparisons are
 * exact, so the order of additions and the places where values are rounded matter.
 */
#include "engine/models/chatterbox/voice_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/channel_layout.h"
#include "engine/audio/soxr_resampler.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/io/error_message.h"

namespace {

using engine::models::chatterbox::compute_voice_encoder_mel;
using engine::models::chatterbox::plan_voice_encoder_windows;
using engine::models::chatterbox::VoiceEncoderComponent;
using engine::models::chatterbox::VoiceEncoderConfig;
using engine::models::chatterbox::VoiceEncoderWeights;
using engine::runtime::AudioBuffer;
using io_test::error_of;

constexpr double pi = 3.14159265358979323846;

// Describes one tensor to generate. Its position in the list matters as well, because the position
// goes into the values.
struct TensorFormula {
    const char* name;
    std::vector<std::int64_t> shape;
    double scale;
};

// The same closed formulas as tools/fixtures/chatterbox/make_voice_encoder_fixture.py.
const std::vector<TensorFormula>& tensor_formulas() {
    // Keep the order: a row's index shifts its sine, so inserting or moving a row changes the
    // tensors after it and the stored embedding no longer matches. The 1024 rows are four gates of
    // 256 cells each; the first layer reads 40 mel bands, the later two read the 256 outputs of
    // the layer before.
    static const std::vector<TensorFormula> formulas = {
        {"lstm.weight_ih_l0", {1024, 40}, 0.12}, {"lstm.weight_hh_l0", {1024, 256}, 0.06},
        {"lstm.bias_ih_l0", {1024}, 0.05},       {"lstm.bias_hh_l0", {1024}, 0.05},
        {"lstm.weight_ih_l1", {1024, 256}, 0.06}, {"lstm.weight_hh_l1", {1024, 256}, 0.06},
        {"lstm.bias_ih_l1", {1024}, 0.05},       {"lstm.bias_hh_l1", {1024}, 0.05},
        {"lstm.weight_ih_l2", {1024, 256}, 0.06}, {"lstm.weight_hh_l2", {1024, 256}, 0.06},
        {"lstm.bias_ih_l2", {1024}, 0.05},       {"lstm.bias_hh_l2", {1024}, 0.05},
        {"proj.weight", {256, 256}, 0.1},         {"proj.bias", {256}, 0.05},
    };
    return formulas;
}

std::vector<float> formula_values(std::size_t index, std::int64_t count, double scale) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The index moves the phase, so two tensors of the same shape and scale still differ.
        // Tensor 0 with scale 0.12 starts with 0.12 x sin(0.1), about 0.01198.
        values[i] = static_cast<float>(scale * std::sin(0.61 * static_cast<double>(i) + 0.37 * static_cast<double>(index) + 0.1));
    }
    return values;
}

// Builds the full weight set in memory. The tensor named by skip is left out, and the one named by
// reshape keeps its values but gets a wrong shape.
std::unique_ptr<assets_test::MemoryTensorSource> formula_source(const std::string& skip = "",
                                                               const std::string& reshape = "") {
    auto source = std::make_unique<assets_test::MemoryTensorSource>();
    const auto& formulas = tensor_formulas();
    for (std::size_t t = 0; t < formulas.size(); ++t) {
        const TensorFormula& f = formulas[t];
        // The index t still advances past a skipped tensor, so the remaining ones keep their
        // values.
        if (f.name == skip) {
            continue;
        }
        std::int64_t count = 1;
        for (std::int64_t d : f.shape) {
            count *= d;
        }
        std::vector<std::int64_t> shape = f.shape;
        if (f.name == reshape) {
            // Flattened to one dimension: {1024, 256} becomes {262144}. The number of values stays
            // right, so a loader that compared counts alone would not notice.
            shape = {count};
        }
        source->add(f.name, "F32", shape, assets_test::f32_bytes(formula_values(t, count, f.scale)));
    }
    // These two are no part of the formula list, but a loaded encoder exposes the weight, which
    // the last test reads back.
    source->add("similarity_weight", "F32", {1}, assets_test::f32_bytes({10.0f}));
    source->add("similarity_bias", "F32", {1}, assets_test::f32_bytes({-5.0f}));
    return source;
}

const VoiceEncoderComponent& formula_encoder() {
    // Built on the first call and kept until the program ends. The tensor source is destroyed when
    // the lambda returns, so the loaded encoder must not point into it.
    static const VoiceEncoderComponent encoder = [] {
        const auto source = formula_source();
        return VoiceEncoderComponent::load_from_source(*source, engine::core::BackendConfig{});
    }();
    return encoder;
}

double squared_length(const std::vector<float>& values) {
    double sum = 0.0;
    for (float v : values) {
        // Widened to double before multiplying, so the check against length 1 is not blurred by
        // float rounding.
        sum += static_cast<double>(v) * v;
    }
    return sum;
}

std::vector<float> tone(std::size_t count, int rate, double frequency, double amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The second partial lies at 3.1 times the frequency with 0.3 of the strength, so the peak
        // stays below 1.3 x amplitude: under 0.65 for 0.5.
        samples[i] = static_cast<float>(amplitude * (std::sin(2 * pi * frequency * t) + 0.3 * std::sin(2 * pi * 3.1 * frequency * t)));
    }
    return samples;
}

TEST(VoiceEncoderWindows, CountAndTargetLength) {
    struct Case {
        std::int64_t frames;
        std::int64_t windows;
        std::int64_t target;
    };
    const VoiceEncoderConfig config;
    // The target is 160 + 100 x (windows - 1). In these cases a further window counts once 120 of
    // its 160 frames are real: the second starts at frame 100, so 219 frames leave it 119 and it
    // is dropped, while 220 leave it 120 and it stays. The target can therefore be shorter than
    // the input, as with 219 and 160, or longer, as with 230 and 260. The first window is kept
    // even for a single frame.
    for (const Case& c : std::vector<Case>{{1, 1, 160}, {150, 1, 160}, {160, 1, 160}, {200, 1, 160},
                                           {219, 1, 160}, {220, 2, 260}, {230, 2, 260}, {330, 3, 360}}) {
        const auto plan = plan_voice_encoder_windows(c.frames, config);
        EXPECT_EQ(plan.step, 100);
        EXPECT_EQ(plan.windows, c.windows) << c.frames;
        EXPECT_EQ(plan.target_frames, c.target) << c.frames;
    }
    EXPECT_EQ(error_of([&] { plan_voice_encoder_windows(0, config); }), "voice encoder requires positive frame count");
    VoiceEncoderConfig too_fast = config;
    too_fast.rate = 1000;  // a step of 0.1 frames rounds to 0
    EXPECT_EQ(error_of([&] { plan_voice_encoder_windows(200, too_fast); }), "invalid voice encoder frame_step");
    VoiceEncoderConfig short_windows = config;
    short_windows.partial_frames = 50;  // a step of 320 frames would skip frames
    EXPECT_EQ(error_of([&] { plan_voice_encoder_windows(200, short_windows); }), "invalid voice encoder frame_step");
}

TEST(VoiceEncoderEmbedding, MatchesTorchLstmOnMelFrames) {
    // Stored frame by frame, 40 bands each. 230 frames make two windows with a target of 260, so
    // the last 30 frames of the second window are padding and the test covers that too.
    std::vector<float> mel(230 * 40);
    for (std::size_t f = 0; f < 230; ++f) {
        for (std::size_t m = 0; m < 40; ++m) {
            mel[f * 40 + m] = static_cast<float>(0.5 + 0.5 * std::sin(0.13 * static_cast<double>(f) + 0.71 * static_cast<double>(m)));
        }
    }
    std::ifstream in(std::string(QUILLMARSH_FIXTURES_DIR) + "/chatterbox/voice_encoder_embedding.txt");
    ASSERT_TRUE(in) << "missing fixture";
    std::vector<float> expected;
    // The fixture holds one number per line; empty lines and those starting with # are passed
    // over.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            expected.push_back(std::stof(line));
        }
    }
    ASSERT_EQ(expected.size(), 256u);
    const std::vector<float> embedding = formula_encoder().embed_mel_frames(mel);
    ASSERT_EQ(embedding.size(), 256u);
    // A small tolerance, because the reference was computed by a different implementation. The
    // tests that ask for equal bits compare this code with itself or with the plain recurrence
    // below.
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_NEAR(embedding[i], expected[i], 1e-5) << i;
    }
    EXPECT_NEAR(squared_length(embedding), 1.0, 1e-6);
}

// The windows of one utterance run on the session's threads: the mean must be the same bits
// whatever the thread count (each window's own state, the sum in window order).
TEST(VoiceEncoderEmbedding, WindowsOnSeveralThreadsGiveTheOneThreadEmbedding) {
    // The fifth window starts at frame 400 and holds 130 real frames, enough to be kept; the
    // target is 560.
    std::vector<float> mel(530 * 40);  // five windows
    for (std::size_t i = 0; i < mel.size(); ++i) {
        mel[i] = static_cast<float>(0.5 + 0.5 * std::sin(0.037 * static_cast<double>(i)));
    }
    const auto& weights = formula_encoder().weights();
    // The weights are passed on as the same shared pointer, so the components differ in their
    // thread count alone.
    const std::vector<float> one = VoiceEncoderComponent(weights, {engine::core::BackendType::cpu, 0, 1, ""})
                                       .embed_mel_frames(mel);
    for (const std::int32_t threads : {2, 4, 8}) {
        // Compared without tolerance. Float addition depends on its order, so adding the windows
        // as they happen to finish could change the last bits.
        EXPECT_EQ(VoiceEncoderComponent(weights, {engine::core::BackendType::cpu, 0, threads, ""}).embed_mel_frames(mel),
                  one)
            << threads;
    }
}

// The plain recurrence in double: each gate row sums both biases, then its input terms, then its
// recurrent terms, one product after the other in column order.
std::vector<float> plain_window_embedding(const VoiceEncoderWeights& weights, std::vector<float> sequence,
                                          std::size_t steps) {
    // Width of one input step: the 40 mel bands for the first layer, then the hidden size of the
    // layer before.
    std::size_t input = 40;
    std::vector<float> h;
    for (const auto& layer : weights.layers) {
        const std::size_t rows = layer.bias_ih.size();
        // Four gates are stacked in the rows, so 1024 rows mean 256 cells.
        const std::size_t hidden = rows / 4;
        // Each layer starts from zero state, and since the whole function runs per window, nothing
        // carries over from one window to the next.
        h.assign(hidden, 0.0f);
        std::vector<float> c(hidden, 0.0f);
        std::vector<float> output;
        for (std::size_t t = 0; t < steps; ++t) {
            std::vector<float> gates(rows);
            for (std::size_t j = 0; j < rows; ++j) {
                double sum = static_cast<double>(layer.bias_ih[j]) + static_cast<double>(layer.bias_hh[j]);
                for (std::size_t k = 0; k < input; ++k) {
                    sum += static_cast<double>(layer.weight_ih[j * input + k]) * sequence[t * input + k];
                }
                for (std::size_t k = 0; k < hidden; ++k) {
                    sum += static_cast<double>(layer.weight_hh[j * hidden + k]) * h[k];
                }
                // Rounded to float once, after the whole sum. Rounding after each product would
                // give other low bits than the encoder.
                gates[j] = static_cast<float>(sum);
            }
            const auto sigmoid = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
            // Runs after all gate rows are done, because each of them reads the h of the previous
            // step. The rows hold the input gate, the forget gate, the candidate and the output
            // gate, in that order: for cell 0 these are rows 0, 256, 512 and 768.
            for (std::size_t k = 0; k < hidden; ++k) {
                c[k] = sigmoid(gates[hidden + k]) * c[k] + sigmoid(gates[k]) * std::tanh(gates[2 * hidden + k]);
                h[k] = sigmoid(gates[3 * hidden + k]) * std::tanh(c[k]);
            }
            // Keeps the h of each step, since the next layer reads the whole sequence and not just
            // its end.
            output.insert(output.end(), h.begin(), h.end());
        }
        sequence = std::move(output);
        input = hidden;
    }
    // Here h is the last step of the last layer, and the projection uses nothing else of the
    // sequence. Negative results become 0.
    std::vector<float> e(weights.proj_bias.size());
    for (std::size_t r = 0; r < e.size(); ++r) {
        double sum = weights.proj_bias[r];
        for (std::size_t k = 0; k < h.size(); ++k) sum += static_cast<double>(weights.proj_weight[r * h.size() + k]) * h[k];
        e[r] = std::max(static_cast<float>(sum), 0.0f);
    }
    return e;
}

void to_unit_length(std::vector<float>& values) {
    // The floor under the squared length keeps an all-zero vector at zero: it is divided by 1e-6
    // instead of by 0, which would give NaN.
    const float norm = static_cast<float>(std::sqrt(std::max(squared_length(values), 1e-12)));
    for (float& v : values) v /= norm;
}

// However the recurrence is scheduled and vectorised, every window keeps the bits of the plain
// double recurrence: two windows of 160 frames, 100 apart.
TEST(VoiceEncoderEmbedding, KeepsTheBitsOfThePlainDoubleRecurrence) {
    // 260 frames fill both windows exactly, so the slices below need no padding: frames 0 to 159
    // and 100 to 259.
    std::vector<float> mel(260 * 40);
    for (std::size_t i = 0; i < mel.size(); ++i) {
        mel[i] = static_cast<float>(0.5 + 0.5 * std::sin(0.029 * static_cast<double>(i)));
    }
    const VoiceEncoderWeights& weights = *formula_encoder().weights();
    std::vector<float> mean(256, 0.0f);
    for (std::size_t window = 0; window < 2; ++window) {
        std::vector<float> e = plain_window_embedding(
            weights, std::vector<float>(mel.begin() + static_cast<std::ptrdiff_t>(window * 100 * 40),
                                        mel.begin() + static_cast<std::ptrdiff_t>((window * 100 + 160) * 40)),
            160);
        // Scaled before adding, so each window has the same weight in the mean however large its
        // raw output is. The mean of two unit vectors is in general shorter than 1, hence the
        // second scaling after the loop.
        to_unit_length(e);
        for (std::size_t r = 0; r < mean.size(); ++r) mean[r] += e[r];
    }
    for (float& v : mean) v /= 2.0f;
    to_unit_length(mean);
    EXPECT_EQ(formula_encoder().embed_mel_frames(mel), mean);
}

TEST(VoiceEncoderEmbedding, SilentOrTooShortAudioGivesZeros) {
    const std::vector<float> zeros(256, 0.0f);
    // Silence is no error: it gives an embedding of zeros, whose length is 0 and not 1. A buffer
    // without samples is refused instead, as the last test shows.
    EXPECT_EQ(formula_encoder().embed_utterance_from_audio({16000, 1, std::vector<float>(16000, 0.0f)}), zeros);
    // Shorter than one mel hop: nothing left to frame.
    EXPECT_EQ(formula_encoder().embed_utterance_from_audio({16000, 1, tone(100, 16000, 200.0, 0.5)}), zeros);
    EXPECT_EQ(formula_encoder().embed_utterance_from_audio({16000, 1, {0.5f}}), zeros);
}

TEST(VoiceEncoderEmbedding, SilenceIsTrimmedIn512SampleSteps) {
    // Tone over [4096, 8192) of 12288 samples. 2048-sample frame j covers [512 j - 1024, 512 j + 1024):
    // frames 7 and 17 overlap the tone by 512 samples (-6 dB), frames 6 and 18 not at all, so
    // [3584, 9216) is kept. (Trailing silence looks like the windows' zero padding, so only the
    // leading cut shows in the embedding.)
    const std::vector<float> voiced = tone(4096, 16000, 180.0, 0.4);
    std::vector<float> padded(12288, 0.0f);
    std::copy(voiced.begin(), voiced.end(), padded.begin() + 4096);
    const auto& encoder = formula_encoder();
    // Goes around the trimming: it takes a slice by hand and sends it straight through the mel and
    // embedding stages.
    const auto embed_untrimmed = [&](std::size_t begin, std::size_t end) {
        const std::vector<float> slice(padded.begin() + static_cast<std::ptrdiff_t>(begin),
                                       padded.begin() + static_cast<std::ptrdiff_t>(end));
        return encoder.embed_mel_frames(compute_voice_encoder_mel(slice, encoder.config()));
    };
    const auto from_padded = encoder.embed_utterance_from_audio({16000, 1, padded});
    // Frame 7 starts the kept part at 7 x 512 = 3584, and frame 17 ends it at 18 x 512 = 9216. The
    // two ranges after this one start one step too early and one step too late, and must give
    // something else.
    EXPECT_EQ(from_padded, embed_untrimmed(3584, 9216));
    EXPECT_NE(from_padded, embed_untrimmed(3072, 9216));
    EXPECT_NE(from_padded, embed_untrimmed(4096, 8192));
    EXPECT_NEAR(squared_length(from_padded), 1.0, 1e-6);
}

TEST(VoiceEncoderEmbedding, StereoIsMixedAndResampledFirst) {
    const std::vector<float> left = tone(44100, 44100, 150.0, 0.5);
    const std::vector<float> right = tone(44100, 44100, 240.0, 0.3);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    engine::audio::SoxrResampleOptions options;
    options.caller = "test";
    // Mixed first and resampled second, in the order expected of the encoder. At 16 kHz mono the
    // second call below has neither left to do, so both embeddings must be equal to the bit.
    const std::vector<float> mono_16k = engine::audio::resample_mono_soxr_or_linear(
        engine::audio::mixdown_interleaved_to_mono_average(interleaved, 2, engine::audio::MonoMixAccumulation::float_sum),
        44100, 16000, options);
    const auto stereo = formula_encoder().embed_utterance_from_audio({44100, 2, interleaved});
    EXPECT_EQ(stereo, formula_encoder().embed_utterance_from_audio({16000, 1, mono_16k}));
    EXPECT_NEAR(squared_length(stereo), 1.0, 1e-6);
}

TEST(VoiceEncoderMel, PowerMelFramesOfATone) {
    const VoiceEncoderConfig config;
    std::vector<float> samples(3200);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(0.5 * std::sin(2 * pi * 1000.0 * static_cast<double>(i) / 16000.0));
    }
    const std::vector<float> mel = compute_voice_encoder_mel(samples, config);
    // Centred frames: one per hop plus one.
    ASSERT_EQ(mel.size(), (3200u / 160 + 1) * 40);
    // A 1 kHz tone peaks in the same band in every frame away from the edges, and a linear
    // power mel has no negative values.
    std::size_t peak_band = 0;
    // The peak band is taken from frame 10, the middle one, and then serves as the reference for
    // the other frames. On a tie the lower band wins.
    for (std::size_t m = 0; m < 40; ++m) {
        if (mel[10 * 40 + m] > mel[10 * 40 + peak_band]) {
            peak_band = m;
        }
    }
    // Visits frames 2 to 18 of the 21, leaving out two at each end.
    for (std::size_t f = 2; f + 2 < mel.size() / 40; ++f) {
        for (std::size_t m = 0; m < 40; ++m) {
            EXPECT_GE(mel[f * 40 + m], 0.0f);
            EXPECT_LE(mel[f * 40 + m], mel[f * 40 + peak_band]) << f << " " << m;
        }
    }
    // Doubling the amplitude quadruples a power spectrum.
    std::vector<float> louder = samples;
    for (float& v : louder) {
        v *= 2.0f;
    }
    const std::vector<float> mel_louder = compute_voice_encoder_mel(louder, config);
    EXPECT_NEAR(mel_louder[10 * 40 + peak_band] / mel[10 * 40 + peak_band], 4.0f, 1e-4);
    // The front end's worker count moves no value.
    for (const std::size_t threads : {1u, 3u}) {
        EXPECT_EQ(compute_voice_encoder_mel(samples, config, threads), mel) << threads << " threads";
    }
}

TEST(VoiceEncoderLoad, Failures) {
    EXPECT_EQ(error_of([] {
                  VoiceEncoderComponent::load_from_source(*formula_source("proj.bias"), engine::core::BackendConfig{});
              }),
              "missing tensor: proj.bias");
    EXPECT_EQ(error_of([] {
                  VoiceEncoderComponent::load_from_source(*formula_source("", "lstm.weight_hh_l1"),
                                                          engine::core::BackendConfig{});
              }),
              "tensor shape mismatch for lstm.weight_hh_l1");
    EXPECT_EQ(error_of([] { VoiceEncoderComponent(nullptr, engine::core::BackendConfig{}); }),
              "VoiceEncoderComponent requires weights");
    // Copies the weights before removing a layer, so the encoder shared by the other tests keeps
    // all three.
    auto two_layers = std::make_shared<VoiceEncoderWeights>(*formula_encoder().weights());
    two_layers->layers.pop_back();
    EXPECT_EQ(error_of([&] { VoiceEncoderComponent(two_layers, engine::core::BackendConfig{}); }),
              "VoiceEncoderComponent expects 3 LSTM layers");
    const auto& encoder = formula_encoder();
    // A zero rate, a zero channel count and missing samples are all refused with the same message.
    for (const AudioBuffer& audio : std::vector<AudioBuffer>{{0, 1, {0.1f}}, {16000, 0, {0.1f}}, {16000, 1, {}}}) {
        EXPECT_EQ(error_of([&] { encoder.embed_utterance_from_audio(audio); }),
                  "VoiceEncoderComponent requires non-empty audio");
    }
    // 39 values do not fill one frame of 40 bands, so this counts as zero frames and fails like a
    // plan for none.
    EXPECT_EQ(error_of([&] { encoder.embed_mel_frames(std::vector<float>(39, 1.0f)); }),
              "voice encoder requires positive frame count");
    EXPECT_EQ(encoder.weights()->similarity_weight, std::vector<float>{10.0f});
}

}  // namespace
