// The S3 speech tokenizer: loading, the log-mel front end, codes and projections against the
// torch reference, the quantiser's rounding, token limits, resampling and the graph cache.

#include "engine/modules/speech_tokenizer/s3_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "engine/audio/linear_resampler.h"
#include "engine/audio/soxr_library.h"
#include "engine/audio/soxr_resampler.h"
#include "engine/core/tensor_transfer.h"
#include "engine/io/json.h"
#include "tests/engine/modules/speech_tokenizer/s3_tokenizer_test_support.h"

namespace engine::modules {
namespace {

using testing::expect_failure;
using testing::mono;
using testing::s3_audio;
using testing::tiny_s3_config;

// Exercises the path from audio samples to speech codes: resampling, log-mel, encoder graph,
// projections and quantiser, each compared with stored references or with a count worked out from
// the sample length. The suite shares one generated checkpoint and one execution context, while
// each test that needs a component loads its own and so starts with its own graph cache. The later
// tests deal with that cache: when a graph is reused, replaced or released, and whether releasing
// is harmless while other threads tokenize.
core::BackendConfig backend(std::int32_t threads = 2) { return {core::BackendType::cpu, 0, threads, ""}; }

// One mel frame per 160 samples, then one code per four frames, rounded up. 641 samples give 4
// frames and (4 + 3) / 4 = 1 code; 16161 give 101 frames and 26 codes. Fewer than 160 samples give
// 0.
std::int64_t expected_codes(std::int64_t samples) { return (samples / 160 + 3) / 4; }

class S3Tokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite owns this pointer and the context below through plain statics, and both are
        // deleted in TearDownTestSuite.
        checkpoint_ = testing::make_s3_checkpoint("s3_tokenizer_51", 51).release();
        context_ = new core::ExecutionContext(backend());
    }
    static void TearDownTestSuite() {
        delete context_;
        delete checkpoint_;
    }
    // Each call gives a component with its own cache, so graph counts in one test do not depend on
    // the others.
    static S3TokenizerComponent load() {
        return S3TokenizerComponent::load_from_source(checkpoint_->source(), *context_, tiny_s3_config());
    }
    static inline testing::GeneratedCheckpoint* checkpoint_ = nullptr;
    static inline core::ExecutionContext* context_ = nullptr;
};

TEST_F(S3Tokenizer, LoadsBlocksByProbingAndFusesQueryKeyValue) {
    const S3TokenizerComponent component = load();
    const S3TokenizerWeights& weights = *component.weights();
    EXPECT_EQ(weights.blocks.size(), 2u);
    EXPECT_EQ(weights.store->name(), "framework.s3_tokenizer.weights");
    // Query, key and value are stacked into one matrix: 3 × 64 = 192 outputs from 64 inputs.
    EXPECT_EQ(weights.blocks[0].qkv.weight.shape, core::TensorShape::from_dims({192, 64}));
    // The checkpoint's key bias holds values of 50 to 100; the fused bias keeps zeros there.
    const std::vector<float> bias = core::read_tensor_f32(weights.blocks[1].qkv.bias.tensor);
    const auto source = checkpoint_->source();
    const std::vector<float> query = source->require_f32("tokenizer.encoder.blocks.1.attn.query.bias", std::nullopt);
    const std::vector<float> value = source->require_f32("tokenizer.encoder.blocks.1.attn.value.bias", std::nullopt);
    // The slices below assume three runs of 64, so the length has to be certain first.
    ASSERT_EQ(bias.size(), 192u);
    // The runs lie in the order query, key, value, at 0, 64 and 128; a change of that order would
    // break these three checks.
    EXPECT_EQ(std::vector<float>(bias.begin(), bias.begin() + 64), query);
    EXPECT_EQ(std::vector<float>(bias.begin() + 64, bias.begin() + 128), std::vector<float>(64, 0.0f));
    EXPECT_EQ(std::vector<float>(bias.begin() + 128, bias.end()), value);

    // Blocks are probed upwards from 0 and the search ends at the first one missing. With 0, 1 and
    // 3 present, block 3 is never reached and two blocks are loaded.
    const auto gap = testing::make_s3_checkpoint("s3_tokenizer_gap", 52, {0, 1, 3});
    EXPECT_EQ(S3TokenizerComponent::load_from_source(gap->source(), *context_, tiny_s3_config()).weights()->blocks.size(),
              2u);
    // Without block 0 the probe finds nothing, which is an error and not an empty encoder, even
    // though blocks 1 and 2 exist.
    const auto no_first = testing::make_s3_checkpoint("s3_tokenizer_no_first", 53, {1, 2});
    expect_failure([&] { S3TokenizerComponent::load_from_source(no_first->source(), *context_, tiny_s3_config()); },
                   "S3 tokenizer has no encoder blocks");
    expect_failure([&] { S3TokenizerComponent::load_from_source(nullptr, *context_, tiny_s3_config()); },
                   "S3 tokenizer requires tensor source");
}

// Geometries whose graph views or convolutions would reach outside their tensors are refused at
// load, before any graph exists (ggml would end the process on them).
TEST_F(S3Tokenizer, RefusesInconsistentGeometryAtLoad) {
    struct Case {
        const char* what;
        std::function<void(S3TokenizerConfig&)> edit;
    };
    // The checkpoint is the one that loads with the unedited configuration, so the refusal comes
    // from the edit. Three heads cannot divide a hidden size of 64 evenly. The odd width is set
    // together with one head and a hidden size of 15, so that heads times width still agrees and
    // only the oddness is left to refuse.
    const std::vector<Case> cases = {
        {"heads times width is not the hidden size", [](S3TokenizerConfig& c) { c.num_heads = 3; }},
        {"odd head width", [](S3TokenizerConfig& c) { c.head_dim = 15; c.num_heads = 1; c.hidden_size = 15; }},
        {"zero stride", [](S3TokenizerConfig& c) { c.conv_stride = 0; }},
        {"no quantiser digits", [](S3TokenizerConfig& c) { c.quantizer_dim = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from the unedited configuration, so that each case carries a single defect.
        S3TokenizerConfig config = tiny_s3_config();
        c.edit(config);
        expect_failure([&] { S3TokenizerComponent::load_from_source(checkpoint_->source(), *context_, config); },
                       "S3 tokenizer configuration has inconsistent dimensions");
    }
}

TEST_F(S3Tokenizer, MatchesTheTorchReference) {
    const io::json::Value document =
        io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/s3_tokenizer/tiny.json");
    const S3TokenizerComponent component = load();
    // Cases with weight seed 52 come from the checkpoint that lacks block 2, so the reference also
    // confirms what an encoder cut off at the gap computes.
    const auto gap = testing::make_s3_checkpoint("s3_tokenizer_gap_reference", 52, {0, 1, 3});
    const S3TokenizerComponent gap_component =
        S3TokenizerComponent::load_from_source(gap->source(), *context_, tiny_s3_config());
    for (const io::json::Value& c : document.require("cases").as_array()) {
        SCOPED_TRACE(c.require("name").as_string());
        const S3TokenizerComponent& used = c.require("weight_seed").as_i64() == 52 ? gap_component : component;
        const runtime::AudioBuffer audio = mono(s3_audio(static_cast<std::uint64_t>(c.require("input_seed").as_i64()),
                                                         c.require("samples").as_i64()));
        // A null in the document means no limit, which stays distinct from a limit of 0.
        std::optional<std::int64_t> limit;
        if (!c.require("max_tokens").is_null()) limit = c.require("max_tokens").as_i64();

        const S3TokenizerLogMel mel = compute_s3tokenizer_log_mel(audio, 128, limit);
        ASSERT_EQ(mel.frames, c.require("mel_frames").as_i64());
        const std::vector<float> first = testing::json_floats(c.require("mel_first_frame"));
        for (std::size_t j = 0; j < first.size(); ++j) {
            // The values are stored band by band, so band j starts at j × frames. With 100 frames,
            // the first frame's value for band 2 is at index 200.
            EXPECT_NEAR(mel.values[j * static_cast<std::size_t>(mel.frames)], first[j], 1e-4) << "mel " << j;
        }

        // A cache of its own for each case, used to get at the projections before they are
        // quantised. Differences in the encoder then show here, apart from the rounding that turns
        // projections into codes.
        S3TokenizerInferenceSessionCache cache;
        const std::vector<float> projections =
            cache.run_projection(*used.weights(), mel.values, mel.frames, used.backend());
        const std::vector<float> expected = testing::json_floats(c.require("projections"));
        // Asserted because the loop indexes our projections by the expected count.
        ASSERT_EQ(projections.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(projections[i], expected[i], 1e-4) << i;

        // The same audio now goes through the public call, which has to arrive at the reference
        // codes from the samples alone.
        const S3TokenizerCodes codes = used.tokenize(audio, limit);
        std::vector<std::uint32_t> expected_codes;
        for (const io::json::Value& v : c.require("codes").as_array()) {
            expected_codes.push_back(static_cast<std::uint32_t>(v.as_i64()));
        }
        EXPECT_EQ(codes.codes, expected_codes);
        EXPECT_EQ(codes.frames, static_cast<std::int64_t>(codes.codes.size()));
        for (std::uint32_t code : codes.codes) EXPECT_LE(code, 6560u);
    }
}

TEST_F(S3Tokenizer, QuantiserRoundsHalfToEven) {
    const io::json::Value document =
        io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/s3_tokenizer/tiny.json");
    for (const io::json::Value& c : document.require("quantizer").as_array()) {
        // A default configuration with only the scale replaced, since no weights take part in the
        // quantiser.
        S3TokenizerConfig config;
        config.quantizer_scale = static_cast<float>(c.require("scale").as_number());
        SCOPED_TRACE(config.quantizer_scale);
        // The frame count is 1, so each stored projection list yields a single code.
        const std::vector<std::uint32_t> codes =
            quantize_s3tokenizer_projections(testing::json_floats(c.require("projections")), 1, config);
        EXPECT_EQ(codes, std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.require("code").as_i64())});
    }
    // With no digits there is nothing to add up, so each of the three frames gets code 0. Loading
    // refuses such a configuration; the function on its own accepts it.
    S3TokenizerConfig none;
    none.quantizer_dim = 0;
    EXPECT_EQ(quantize_s3tokenizer_projections({}, 3, none), std::vector<std::uint32_t>(3, 0u));
}

TEST_F(S3Tokenizer, CodeCountsFollowTheFrameCount) {
    const S3TokenizerComponent component = load();
    // The lengths sit on both sides of the rounding steps: 160 and 319 both make one frame, 640 to
    // 799 make four, and all five give one code. 16161 makes 101 frames, one more than 16000, and
    // that alone adds a code.
    for (std::int64_t samples : {160, 319, 640, 641, 799, 16000, 16161}) {
        SCOPED_TRACE(samples);
        const S3TokenizerCodes codes = component.tokenize(mono(s3_audio(7, samples)));
        EXPECT_EQ(codes.frames, expected_codes(samples));
        EXPECT_EQ(codes.codes.size(), static_cast<std::size_t>(expected_codes(samples)));
    }
    // Fixed numbers for the helper itself, so that the loop is not checked only against a formula.
    EXPECT_EQ(expected_codes(16000), 25);
    EXPECT_EQ(expected_codes(160), 1);
}

TEST_F(S3Tokenizer, TokenLimitsCutOnlyWhenShorter) {
    const S3TokenizerComponent component = load();
    const runtime::AudioBuffer audio = mono(s3_audio(61, 16000));
    const std::vector<std::uint32_t> whole = component.tokenize(audio).codes;
    ASSERT_EQ(whole.size(), 25u);
    // Zero and negative limits mean no limit, and a limit equal to or above the 25 available codes
    // changes nothing.
    for (std::int64_t limit : {0, -3, 25, 26, 1000}) {
        EXPECT_EQ(component.tokenize(audio, limit).codes, whole) << "limit " << limit;
    }
    // Only the counts are compared. The limit is already applied when the log-mel is computed,
    // ahead of the encoder, so this test does not promise that the codes equal the first ones of
    // the whole run.
    EXPECT_EQ(component.tokenize(audio, 24).codes.size(), 24u);
    EXPECT_EQ(component.tokenize(audio, 1).codes.size(), 1u);
}

TEST_F(S3Tokenizer, RefusesWhatItCannotTokenize) {
    const S3TokenizerComponent component = load();
    runtime::AudioBuffer stereo = mono(s3_audio(3, 3200));
    // Only the channel count changes; the samples stay the same and would be accepted as mono.
    stereo.channels = 2;
    expect_failure([&] { component.tokenize(stereo); }, "S3 tokenizer log-mel expects mono audio");
    stereo.channels = 0;
    expect_failure([&] { component.tokenize(stereo); }, "S3 tokenizer log-mel expects mono audio");
    // Under 160 samples there is no frame; the shape check refuses it before any graph exists.
    expect_failure([&] { component.tokenize(mono(s3_audio(3, 159))); }, "Tensor dimensions must be positive");
    expect_failure([&] { component.tokenize(mono({})); }, "Tensor dimensions must be positive");
    // All four refusals came before a graph was built.
    EXPECT_EQ(component.cache()->graph_builds(), 0);
}

TEST_F(S3Tokenizer, ResamplesOtherRatesWithOrWithoutLibsoxr) {
    const S3TokenizerComponent component = load();
    const runtime::AudioBuffer audio = mono(s3_audio(9, 22050), 22050);
    audio::SoxrResampleOptions options;
    options.require_output = true;
    // The expected length comes from the same resampling entry point, so the test holds whether or
    // not libsoxr is installed on the machine.
    const std::size_t soxr_length = audio::resample_mono_soxr_or_linear(audio.samples, 22050, 16000, options).size();
    const S3TokenizerCodes with_library = component.tokenize(audio);
    EXPECT_EQ(with_library.frames, expected_codes(static_cast<std::int64_t>(soxr_length)));
    // One second at 16000 Hz makes 100 frames and 25 codes. The bound of 24 tolerates a resampler
    // that returns somewhat fewer samples, down to 93 frames.
    EXPECT_GE(with_library.frames, 24);

    // Empty entry points hide the library until the end of the scope, which is why the run that
    // may use it comes first.
    const audio::ScopedSoxrEntryPointsOverride hidden(audio::SoxrEntryPoints{});
    const S3TokenizerCodes linear = component.tokenize(audio);
    const std::vector<float> resampled = audio::resample_mono_linear(audio.samples, 22050, 16000);
    EXPECT_EQ(linear.frames, expected_codes(static_cast<std::int64_t>(resampled.size())));
    // Samples resampled beforehand must give the same codes, which shows that the component falls
    // back to exactly this linear resampler.
    EXPECT_EQ(linear.codes, component.tokenize(mono(resampled)).codes);
}

TEST_F(S3Tokenizer, BuildsOneGraphPerLengthUntilReleased) {
    const S3TokenizerComponent component = load();
    // Kept across the release below, so that the old cache can be told from its replacement.
    const auto first_cache = component.cache();
    const std::vector<std::uint32_t> a = component.tokenize(mono(s3_audio(1, 8000))).codes;
    const std::vector<std::uint32_t> b = component.tokenize(mono(s3_audio(2, 8000))).codes;
    // Different audio of equal length shares one graph.
    EXPECT_EQ(first_cache->graph_builds(), 1);
    EXPECT_EQ(component.tokenize(mono(s3_audio(1, 8000))).codes, a);
    // Without this, a tokenizer that ignored its input would pass the equality checks.
    EXPECT_NE(a, b);
    const std::vector<std::uint32_t> c = component.tokenize(mono(s3_audio(1, 9600))).codes;
    EXPECT_EQ(first_cache->graph_builds(), 2);

    // A refused run leaves the cached runner and key as they were.
    const S3TokenizerLogMel mel = compute_s3tokenizer_log_mel(mono(s3_audio(1, 8000)), 128, std::nullopt);
    expect_failure([&] { first_cache->run_backend(*component.weights(), mel.values, mel.frames, backend(3)); },
                   "S3 tokenizer backend does not match uploaded weight backend");
    expect_failure([&] { first_cache->run_backend(*component.weights(), mel.values, mel.frames - 1, backend()); },
                   "S3 tokenizer mel value count does not match its frame count");
    // Still served by the graph for 9600 samples, so the count stays at 2.
    EXPECT_EQ(component.tokenize(mono(s3_audio(1, 9600))).codes, c);
    EXPECT_EQ(first_cache->graph_builds(), 2);
    // The graph for 8000 samples was replaced by the one for 9600 and has to be built again, which
    // makes 3.
    EXPECT_EQ(first_cache->run_backend(*component.weights(), mel.values, mel.frames, backend()).codes, a);
    EXPECT_EQ(first_cache->graph_builds(), 3);

    component.release_runtime_cache();
    // A release installs a new cache instead of emptying the old one, so the count starts again
    // and reaches 1 after the next call.
    EXPECT_NE(component.cache(), first_cache);
    EXPECT_EQ(component.tokenize(mono(s3_audio(1, 8000))).codes, a);
    EXPECT_EQ(component.cache()->graph_builds(), 1);

    // Without a cache, each call builds and frees its own graph.
    const S3TokenizerComponent plain(component.weights(), *context_);
    // A component made from weights and a context has no cache, and releasing it must still be
    // accepted.
    EXPECT_EQ(plain.cache(), nullptr);
    EXPECT_EQ(plain.tokenize(mono(s3_audio(1, 8000))).codes, a);
    plain.release_runtime_cache();
}

// Tokenize and release from several threads at once: the state's cache pointer is swapped
// under its lock, and every run keeps the cache and runner it started with.
TEST_F(S3Tokenizer, ConcurrentTokenizeAndReleaseRunClean) {
    const S3TokenizerComponent component = load();
    // Both references are computed before any thread runs or releases anything.
    const std::vector<std::uint32_t> short_codes = component.tokenize(mono(s3_audio(1, 3200))).codes;
    const std::vector<std::uint32_t> long_codes = component.tokenize(mono(s3_audio(1, 4800))).codes;
    // All workers add to this one counter, so it has to be atomic.
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // Neighbouring workers start with different lengths and each alternates on every
                // pass, so graphs are replaced as well as released during the runs.
                const bool longer = (t + i) % 2 == 1;
                const auto codes = component.tokenize(mono(s3_audio(1, longer ? 4800 : 3200))).codes;
                if (codes != (longer ? long_codes : short_codes)) ++mismatches;
            }
        });
    }
    std::thread releaser([&] {
        // Releases as often as it can while the workers run, so that a release may fall at any
        // point of a tokenize call.
        while (!done) {
            component.release_runtime_cache();
            std::this_thread::yield();
        }
    });
    for (std::thread& worker : workers) worker.join();
    // The flag is set after the workers have finished, so that releases go on throughout their
    // runs, and before the releaser is joined, because its loop would otherwise never end.
    done = true;
    releaser.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace engine::modules
