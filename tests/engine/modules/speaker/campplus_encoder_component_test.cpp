// CAM++ embeddings against the torch reference, input checks and the per-frame-count graph cache.

#include "engine/modules/speaker/campplus_encoder_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/json.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"

namespace engine::modules {
namespace {

using testing::campplus_backend;
using testing::campplus_config;
using testing::campplus_features;
using testing::campplus_options;
using testing::expect_failure;
using Layout = CampplusBatchNormLayout;

// Checks the speaker encoder component from outside: its numbers against stored reference
// fixtures, its refusals, and how often it builds a graph. Each fixture document names a layout,
// an embedding size and a weight seed, from which the checkpoint is generated again, and each case
// names an input seed, from which its features are drawn again. The other tests share one
// generated checkpoint but load their own components, so their graph counts start at zero. Results
// that should come from the same computation are compared for exact equality, and results against
// the reference within a tolerance.
io::json::Value reference(const std::string& name) {
    return io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/campplus/" + name + ".json");
}

// One checkpoint per fixture document, written once for the whole program.
const testing::GeneratedCheckpoint& checkpoint_for(const io::json::Value& document) {
    // The map lives until the program ends, so the references handed out stay valid across all
    // parameterised runs.
    static std::map<std::string, std::unique_ptr<testing::GeneratedCheckpoint>> written;
    // Only the text "merged" selects the merged layout; other text gives the separate one.
    const Layout layout = document.require("layout").as_string() == "merged" ? Layout::merged : Layout::separate;
    const std::int64_t embedding = document.require("embedding_size").as_i64();
    const std::int64_t seed = document.require("weight_seed").as_i64();
    // The underscore keeps sizes and seeds apart: 192 with 31 gives "192_31" and 19 with 231 gives
    // "19_231", where plain joining would give "19231" for both. The variance floor and the
    // padding choice are absent because they belong to the configuration, not to the written
    // tensors.
    const std::string key = document.require("layout").as_string() + std::to_string(embedding) + "_" +
                            std::to_string(seed);
    // The lookup inserts an empty pointer on first use. If writing the checkpoint throws, the slot
    // stays empty and the next call tries again.
    auto& slot = written[key];
    if (!slot) {
        slot = testing::make_campplus_checkpoint("campplus_" + key, campplus_options(layout, embedding),
                                                 static_cast<std::uint64_t>(seed));
    }
    return *slot;
}

// Compares only the common length, and gives 0 for empty input, so callers have to check sizes
// themselves.
float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// Walks the length of a, so b must hold at least as many values.
std::vector<float> difference(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return out;
}

// The parameter is the fixture's file name without its extension.
class CampplusReference : public ::testing::TestWithParam<std::string> {};

TEST_P(CampplusReference, EmbeddingsMatchTheTorchReferenceForBothPoolingVariants) {
    const io::json::Value document = reference(GetParam());
    const testing::GeneratedCheckpoint& checkpoint = checkpoint_for(document);
    const Layout layout = document.require("layout").as_string() == "merged" ? Layout::merged : Layout::separate;
    const std::int64_t embedding = document.require("embedding_size").as_i64();
    // Two components over the same checkpoint, keyed by the padding choice, so that each case
    // picks the variant its reference was computed with.
    std::map<bool, CampplusEncoderComponent> components;
    for (bool zero_padded : {true, false}) {
        CampplusEncoderConfig config = campplus_config(layout, embedding, zero_padded);
        // The floor comes from the document because the reference embeddings depend on it.
        config.stats_variance_floor = static_cast<float>(document.require("stats_variance_floor").as_number());
        components.emplace(zero_padded, CampplusEncoderComponent::load_from_safetensors(
                                            checkpoint.path(), campplus_backend(), config));
    }
    std::map<std::int64_t, std::map<bool, std::vector<float>>> expected_by_frames;
    std::map<std::int64_t, std::map<bool, std::vector<float>>> ours_by_frames;
    for (const io::json::Value& c : document.require("cases").as_array()) {
        const std::int64_t frames = c.require("frames").as_i64();
        const bool zero_padded = c.require("zero_padded_segments").as_bool();
        SCOPED_TRACE("T = " + std::to_string(frames) + (zero_padded ? ", zero-padded" : ", own length"));
        const std::vector<float> features =
            campplus_features(static_cast<std::uint64_t>(c.require("input_seed").as_i64()), frames);
        const CampplusEmbedding result = components.at(zero_padded).embed_from_features(features, frames, 80);
        const std::vector<float> expected = testing::json_floats(c.require("embedding"));
        // The sizes are asserted before the comparison because max_abs_difference stops at the
        // shorter vector and would accept a truncated embedding.
        ASSERT_EQ(result.dim, embedding);
        ASSERT_EQ(result.values.size(), static_cast<std::size_t>(embedding));
        EXPECT_LT(max_abs_difference(result.values, expected), 1e-4f);
        // Both maps are filled by frame count and variant so that the two variants can be compared
        // with each other after the loop.
        expected_by_frames[frames][zero_padded] = expected;
        ours_by_frames[frames][zero_padded] = result.values;
    }
    // T = 199 is one full segment, the same both ways. T = 201 ends in a single-frame segment
    // whose value is the frame / 100 or the frame itself; pooling over 101 frames dilutes that in
    // the embedding, so the two variants' difference is compared with the reference's.
    if (expected_by_frames.count(199)) {
        EXPECT_LT(max_abs_difference(ours_by_frames[199][true], ours_by_frames[199][false]), 1e-6f);
    }
    // A document without both cases for 201 frames yields empty vectors here, hence a gap of 0,
    // and fails the lower bound on the gap below.
    const std::vector<float> reference_gap = difference(expected_by_frames[201][true], expected_by_frames[201][false]);
    const std::vector<float> our_gap = difference(ours_by_frames[201][true], ours_by_frames[201][false]);
    // Measured against zeros, the helper returns the largest absolute entry of the gap.
    const float gap = max_abs_difference(reference_gap, std::vector<float>(reference_gap.size(), 0.0f));
    // The gap has to be clearly above zero, or the relative bound on the next line would test
    // nothing.
    EXPECT_GT(gap, 1e-5f);
    // The bound scales with the gap: for a gap of 2e-5 the variants' difference must agree within
    // 2e-6. The 1e-4 tolerance on single embeddings would not notice if the two variants were
    // swapped at such a gap.
    EXPECT_LT(max_abs_difference(our_gap, reference_gap), 0.1f * gap);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, CampplusReference, ::testing::Values("separate", "merged", "merged_floor"));

class CampplusComponent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite takes ownership through release() and deletes the checkpoint in
        // TearDownTestSuite, so one file serves all tests of the suite.
        checkpoint_ = testing::make_campplus_checkpoint("campplus_component", campplus_options(Layout::separate, 192),
                                                        31)
                          .release();
    }
    static void TearDownTestSuite() {
        delete checkpoint_;
        checkpoint_ = nullptr;
    }
    // Returns a new component on each call, with no graph built yet; tests rely on this both for
    // counting and for fresh results.
    static CampplusEncoderComponent load(std::int32_t threads = 2) {
        return CampplusEncoderComponent::load_from_safetensors(checkpoint_->path(), campplus_backend(threads),
                                                               campplus_config(Layout::separate, 192));
    }
    static inline testing::GeneratedCheckpoint* checkpoint_ = nullptr;
};

TEST_F(CampplusComponent, RefusesBadInputWithItsMessages) {
    const CampplusEncoderComponent component = load();
    EXPECT_EQ(component.embedding_size(), 192);
    EXPECT_GT(component.parameter_count(), 6000000);
    const std::vector<float> ten = campplus_features(3, 10);
    struct Case {
        const char* what;
        std::vector<float> features;
        std::int64_t frames;
        std::int64_t bins;
        std::string message;
    };
    // Each case isolates one check. Ten frames hold 800 values, which is also 20 × 40, so the
    // first case can fail only on the bin count. Zero frames agree with an empty vector, so the
    // frame count itself must be refused. 2^60 × 80 is 5 × 2^64 and does not fit in 64 bits, which
    // covers a size product that overflows.
    const std::vector<Case> cases = {
        {"40 bins", ten, 20, 40, "CAMPPlus feature dimension mismatch"},
        {"no frames", {}, 0, 80, "CAMPPlus feature shape mismatch"},
        {"negative frames", ten, -10, 80, "CAMPPlus feature shape mismatch"},
        {"one value short", std::vector<float>(ten.begin(), ten.end() - 1), 10, 80, "CAMPPlus feature shape mismatch"},
        {"frames past the values", ten, 1LL << 60, 80, "CAMPPlus feature shape mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_failure([&] { component.embed_from_features(c.features, c.frames, c.bins); }, c.message);
    }
    // The count shows that the refusals come before any graph is built.
    EXPECT_EQ(component.runtime_graph_builds(), 0);

    // Weights uploaded for two threads, a component that asks for four.
    const CampplusEncoderComponent other(component.weights(), campplus_backend(4));
    // Construction with the other thread count succeeds; the mismatch is reported only when an
    // embedding is asked for.
    expect_failure([&] { other.embed_from_features(ten, 10, 80); },
                   "CAMPPlus backend does not match uploaded weight backend");

    CampplusEncoderComponent moved = load();
    // The source is left non-const so that this really moves. Afterwards it must remain usable as
    // an empty component: embedding is refused, the parameter count is 0 and releasing its graph
    // does nothing harmful.
    const CampplusEncoderComponent target = std::move(moved);
    expect_failure([&] { moved.embed_from_features(ten, 10, 80); }, "CAMPPlus component is not initialized");
    EXPECT_EQ(moved.parameter_count(), 0);
    // There is no expectation here because returning without an exception is the whole check.
    moved.release_runtime_graph();
    expect_failure([] { CampplusEncoderComponent(nullptr, campplus_backend()); },
                   "CAMPPlus component requires weights");
}

TEST_F(CampplusComponent, BuildsOneGraphPerFrameCountUntilReleased) {
    const CampplusEncoderComponent component = load();
    const std::vector<float> a = campplus_features(1, 300);
    const std::vector<float> b = campplus_features(2, 301);
    const std::vector<float> first = component.embed_from_features(a, 300, 80).values;
    component.embed_from_features(b, 301, 80);
    EXPECT_EQ(component.runtime_graph_builds(), 2);
    // Other features with the same 301 frames reuse the graph, so the graph depends on the frame
    // count and not on the values.
    const std::vector<float> again = component.embed_from_features(campplus_features(9, 301), 301, 80).values;
    EXPECT_EQ(component.embed_from_features(campplus_features(9, 301), 301, 80).values, again);
    EXPECT_EQ(component.runtime_graph_builds(), 2);
    component.release_runtime_graph();
    // The build count runs on across a release: the rebuilt graph makes it 3, and the embedding
    // must still be bit for bit the first one.
    EXPECT_EQ(component.embed_from_features(a, 300, 80).values, first);
    EXPECT_EQ(component.runtime_graph_builds(), 3);
    // Guards the equalities above, which a constant output would also satisfy.
    EXPECT_NE(again, first);
}

// A new frame count builds its graph in the memory of the previous one (larger or smaller):
// every embedding is the one a fresh component gives.
TEST_F(CampplusComponent, AGraphBuiltInThePreviousGraphsMemoryGivesFreshResults) {
    const CampplusEncoderComponent component = load();
    // The lengths grow, shrink and shrink again. The second 300 is built anew because 420 has
    // replaced the first, which is why the count ends at 4.
    for (const std::int64_t frames : {300, 420, 300, 201}) {
        SCOPED_TRACE(frames);
        const std::vector<float> features = campplus_features(static_cast<std::uint64_t>(frames), frames);
        EXPECT_EQ(component.embed_from_features(features, frames, 80).values,
                  load().embed_from_features(features, frames, 80).values);
    }
    EXPECT_EQ(component.runtime_graph_builds(), 4);
}

TEST_F(CampplusComponent, ThreadsWithDifferentFrameCountsKeepTheirOwnGraphs) {
    const CampplusEncoderComponent component = load();
    const std::vector<float> a = campplus_features(4, 120);
    const std::vector<float> b = campplus_features(5, 150);
    // Expected values are taken before any thread starts, so the threads are measured against
    // undisturbed runs.
    const std::vector<float> expected_a = component.embed_from_features(a, 120, 80).values;
    const std::vector<float> expected_b = component.embed_from_features(b, 150, 80).values;
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, so no atomic is needed, and
    // the vector is read only after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                // Thread 0 runs 120, 150, 120 frames and thread 1 runs 150, 120, 150, so both
                // lengths are in use at once and each thread also switches between them.
                const bool even = (t + i) % 2 == 0;
                const auto values = component.embed_from_features(even ? a : b, even ? 120 : 150, 80).values;
                if (values != (even ? expected_a : expected_b)) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace engine::modules
