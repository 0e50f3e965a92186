/*
 * Drives CosyVoice3DiTFlowRuntime on the CPU and checks its token features and speaker vector
 * against stored reference values, the number of frames it returns, its refusals, and when it
 * rebuilds its graphs. Most tests share one runtime, created on first use, so its graph counters
 * depend on what ran before and may only be compared as differences. The test that expects exact
 * counts makes its own runtime over the same shared assets. Requests come from request_of, whose
 * formulas give the same input on every run.
 */
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "engine/options/invalid_request_error.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

// The flow decoder over the synthetic package's weights with a small estimator (one block of width 64): the
// token graph and the speaker projection are the family's full ones.

namespace engine::models::cosyvoice3 {
namespace {

using testing::json_floats;
using testing::json_ids;
using testing::failure_of;
using io::json::Value;

// The fixture is parsed on the first call and kept until exit, so references into it stay valid
// across tests.
const Value& reference() {
    static const Value fixture = testing::fixture_json("flow_reference.json");
    return fixture;
}

core::ExecutionContext& execution() {
    static core::ExecutionContext context({core::BackendType::cpu, 0, 2, ""});
    return context;
}

std::shared_ptr<const CosyVoice3Assets> small_assets() {
    static const std::shared_ptr<const CosyVoice3Assets> assets = [] {
        model_writers::CosyVoice3PackageOptions options;
        options.flow_width = 64;
        options.flow_blocks = 1;
        return model_writers::cosyvoice3_flow_assets(options);
    }();
    return assets;
}

// Each call gives a runtime with counters of its own, while the assets and the execution context
// are shared.
std::unique_ptr<CosyVoice3DiTFlowRuntime> make_runtime(const std::vector<std::string>& engines = {}) {
    return std::make_unique<CosyVoice3DiTFlowRuntime>(small_assets(), execution(), 64u << 20, 1u << 20,
                                                      assets::TensorStorageType::f32, engines);
}

// Building the instance first completes the statics inside small_assets() and execution(). Statics
// are destroyed in reverse order, so at exit the runtime goes before the context and assets it was
// built from.
CosyVoice3DiTFlowRuntime& runtime() {
    static const std::unique_ptr<CosyVoice3DiTFlowRuntime> instance = make_runtime();
    return *instance;
}

// The modulo keeps ids within 0 to 6560, the range the embedding table accepts. With step 977 the
// ids start 11, 988, 1965, and the eighth wraps: 7 * 977 + 11 = 6850 becomes 289.
std::vector<std::int32_t> tokens(std::size_t count, std::int32_t step) {
    std::vector<std::int32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int32_t>((i * step + 11) % 6561);
    return out;
}

// A request of `prompt` + `generated` tokens and `frames` prompt frames.
CosyVoice3FlowRequest request_of(std::size_t prompt, std::size_t generated, std::int64_t frames) {
    CosyVoice3FlowRequest request;
    request.prompt_speech_tokens = tokens(prompt, 977);
    request.speech_tokens = tokens(generated, 1229);
    request.prompt_mel_frames = frames;
    // The mel holds 80 values for each frame, so 81 frames make 6480 floats. The runtime refuses a
    // buffer that disagrees with prompt_mel_frames, so a test that changes one must change the
    // other unless it wants that error.
    request.prompt_mel.resize(static_cast<std::size_t>(80 * frames));
    for (std::size_t i = 0; i < request.prompt_mel.size(); ++i) request.prompt_mel[i] = 0.5f * std::cos(0.07f * i);
    request.speaker_embedding.resize(192);
    for (std::size_t i = 0; i < 192; ++i) request.speaker_embedding[i] = 0.3f * std::sin(0.7f * i + 0.1f);
    request.steps = 2;
    return request;
}

void expect_finite(const std::vector<float>& values, const std::string& what) {
    // ASSERT_TRUE leaves only this helper, at the first value that is not finite; the calling test
    // goes on.
    for (const float v : values) ASSERT_TRUE(std::isfinite(v)) << what;
}

TEST(CosyVoice3DiTFlowRuntimeTest, TokenFeaturesAndSpeakerVectorMatchTorch) {
    const Value& graph = reference().require("token_graph");
    std::vector<std::int32_t> all = json_ids(graph.require("prompt_tokens"));
    const std::vector<std::int32_t> generated = json_ids(graph.require("speech_tokens"));
    all.insert(all.end(), generated.begin(), generated.end());
    const std::vector<float> mu = runtime().token_features(all);
    // Two frames per token and 80 channels per frame: 200 frames stand for 100 tokens, prompt and
    // generated together.
    ASSERT_EQ(mu.size(), 200u * 80u);
    const Value::Array& frames = graph.require("frames").as_array();
    const Value::Array& expected = graph.require("mu").as_array();
    // The fixture stores only the frames it lists, so row k belongs to frame frames[k], not to
    // frame k. Channel 5 of frame 10 is at mu[10 * 80 + 5] = mu[805].
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::vector<float> row = json_floats(expected[k]);
        const auto f = static_cast<std::size_t>(frames[k].as_i64());
        for (std::size_t c = 0; c < 80; ++c) ASSERT_NEAR(mu[f * 80 + c], row[c], 1e-4) << "frame " << f << " ch " << c;
    }

    const Value& speaker = reference().require("speaker");
    const std::vector<float> vector = runtime().speaker_vector(json_floats(speaker.require("embedding")));
    const std::vector<float> want = json_floats(speaker.require("vector"));
    ASSERT_EQ(vector.size(), want.size());
    for (std::size_t c = 0; c < want.size(); ++c) EXPECT_NEAR(vector[c], want[c], 1e-4) << c;

    // All zeros is normalised without a division by zero: the projection's bias remains.
    const std::vector<float> zero = runtime().speaker_vector(std::vector<float>(192, 0.0f));
    expect_finite(zero, "zero speaker vector");
    EXPECT_EQ(failure_of([] { runtime().speaker_vector(std::vector<float>(191, 0.1f)); }),
              "CosyVoice3 speaker embedding size mismatch");
}

TEST(CosyVoice3DiTFlowRuntimeTest, ReturnsTheFramesAfterThePrompt) {
    // The target is 2 * (prompt + generated) - frames: 2 * 100 - 80 = 120, 2 * 41 - 81 = 1 and 2 *
    // 3 - 1 = 5. The second case leaves the fewest frames a request may ask for; the third has no
    // prompt tokens, but does have a prompt frame.
    const struct {
        std::size_t prompt, generated;
        std::int64_t frames, target;
    } cases[] = {{40, 60, 80, 120}, {40, 1, 81, 1}, {0, 3, 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.prompt) + " + " + std::to_string(c.generated));
        const CosyVoice3FlowResult result = runtime().generate(request_of(c.prompt, c.generated, c.frames));
        EXPECT_EQ(result.frames, c.target);
        ASSERT_EQ(result.mel.size(), static_cast<std::size_t>(80 * c.target));
        expect_finite(result.mel, "mel");
    }
}

TEST(CosyVoice3DiTFlowRuntimeTest, RefusesRequestsItCannotDecode) {
    // Every case starts from a request that decodes: 41 tokens make 82 frames, 81 belong to the
    // prompt and one is left. The edit works on a fresh copy, so one case cannot affect another.
    const auto with = [](auto edit) {
        CosyVoice3FlowRequest request = request_of(40, 1, 81);
        edit(request);
        return request;
    };
    const struct {
        const char* name;
        CosyVoice3FlowRequest request;
        const char* message;
    } cases[] = {
        {"no tokens", with([](auto& r) { r.speech_tokens.clear(); }),
         "CosyVoice3 flow requires generated speech tokens"},
        {"no prompt frames", with([](auto& r) {
             // An empty mel does agree with zero frames, 80 * 0 = 0, yet the request is refused
             // with the size message: at least one prompt frame is required.
             r.prompt_mel_frames = 0;
             r.prompt_mel.clear();
         }),
         "CosyVoice3 flow prompt mel size mismatch"},
        {"mel of another size", with([](auto& r) { r.prompt_mel.pop_back(); }),
         "CosyVoice3 flow prompt mel size mismatch"},
        {"prompt as long as 2n", with([](auto& r) {
             // The mel is resized along with the count so that the size check passes and the
             // target check is reached. With 82 prompt frames 82 - 82 = 0 are left, and with 90 in
             // the next case -8.
             r.prompt_mel_frames = 82;
             r.prompt_mel.resize(82 * 80);
         }),
         "CosyVoice3 flow target mel frames must be positive"},
        {"prompt longer than 2n", with([](auto& r) {
             r.prompt_mel_frames = 90;
             r.prompt_mel.resize(90 * 80);
         }),
         "CosyVoice3 flow target mel frames must be positive"},
        {"7501 tokens", with([](auto& r) { r.speech_tokens = tokens(7461, 31); }),
         "CosyVoice3 requested mel frames exceed fixed flow noise capacity"},
        {"short speaker embedding", with([](auto& r) { r.speaker_embedding.resize(191); }),
         "CosyVoice3 speaker embedding size mismatch"},
        {"token outside the table", with([](auto& r) { r.speech_tokens[0] = 6561; }),
         "CosyVoice3 flow speech token is outside embedding table"},
        {"no steps", with([](auto& r) { r.steps = 0; }), "cosyvoice3.flow.dit invalid sampling inputs"},
    };
    // Catching std::exception covers refusals of different types, and "no error" makes an accepted
    // request show up as a plain text mismatch.
    for (const auto& c : cases) {
        std::string message;
        try {
            runtime().generate(c.request);
            message = "no error";
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message) << c.name;
    }
    // The runtime still works after every refusal.
    EXPECT_EQ(runtime().generate(request_of(40, 1, 81)).frames, 1);

    // A chunk past the noise table is the request's doing (a 400), and no token graph is built for it.
    const std::uint64_t builds = runtime().condition_graph_builds();
    EXPECT_THROW(runtime().generate(with([](auto& r) { r.speech_tokens = tokens(7461, 31); })),
                 runtime::InvalidRequestError);
    EXPECT_EQ(runtime().condition_graph_builds(), builds);
}

TEST(CosyVoice3DiTFlowRuntimeTest, KeepsTheTokenGraphWhileTheTokenCountStays) {
    // A runtime of its own, because the counts below are absolute.
    const std::unique_ptr<CosyVoice3DiTFlowRuntime> flow = make_runtime();
    const CosyVoice3FlowRequest request = request_of(10, 20, 30);
    const CosyVoice3FlowResult first = flow->generate(request);
    EXPECT_EQ(flow->condition_graph_builds(), 1u);
    const std::uint64_t dit_builds = flow->dit_graph_builds();

    // Same total from other ids and another seed: same graphs, and the seed changes nothing.
    CosyVoice3FlowRequest same_total = request;
    // 15 + 15 is again 30 tokens, as 10 + 20 was. The token graph depends on the total alone, not
    // on where the prompt ends.
    same_total.prompt_speech_tokens = tokens(15, 7);
    same_total.speech_tokens = tokens(15, 13);
    flow->generate(same_total);
    CosyVoice3FlowRequest reseeded = request;
    reseeded.seed = 12345;
    // The values are compared exactly. The run with other ids in between used the same graphs, so
    // this also shows that nothing of it stays behind in them.
    EXPECT_EQ(flow->generate(reseeded).mel, first.mel);
    EXPECT_EQ(flow->condition_graph_builds(), 1u);
    EXPECT_EQ(flow->dit_graph_builds(), dit_builds);

    CosyVoice3FlowRequest longer = request;
    longer.speech_tokens.push_back(5);
    // One more token adds two frames, 2 * 31 - 30 = 32 against 30, and the new total needs a new
    // token graph.
    EXPECT_EQ(flow->generate(longer).frames, first.frames + 2);
    EXPECT_EQ(flow->condition_graph_builds(), 2u);

    // Released graphs are rebuilt and give the same frames.
    flow->release_graphs();
    EXPECT_EQ(flow->generate(request).mel, first.mel);
    // Releasing the graphs does not reset the counter, so the rebuild is counted as the third.
    EXPECT_EQ(flow->condition_graph_builds(), 3u);
}

TEST(CosyVoice3DiTFlowRuntimeTest, ConstructionNeedsAssetsAndRefusesNpuEngines) {
    EXPECT_EQ(failure_of([] {
                  CosyVoice3DiTFlowRuntime(nullptr, execution(), 1u << 20, 1u << 20, assets::TensorStorageType::f32,
                                           {});
              }),
              "CosyVoice3 flow runtime requires assets");
    // The expected text is the one given by a build with ENGINE_ENABLE_RKNN off.
    EXPECT_EQ(failure_of([] { make_runtime({"flow.rknn"}); }),
              "CosyVoice3 flow estimator RKNN: built without ENGINE_ENABLE_RKNN");
}

}  // namespace
}  // namespace engine::models::cosyvoice3
