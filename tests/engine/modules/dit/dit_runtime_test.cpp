/*
 * Drives a small DiT runtime through conditioning, single and combined predictions and sampling,
 * and checks what survives refused calls and when graphs are rebuilt. Conditioning has to be
 * prepared before a prediction or a sampling run, and the number of branches it carries decides
 * which calls are available. State inside the runtime is observed from outside: through repeated
 * predictions that must match exactly, and through the counter of graph builds.
 */
#include "engine/modules/dit/dit_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/engine/modules/dit/dit_runtime_test_support.h"

namespace engine::modules {
namespace {

using dit_testing::RuntimeFixture;
using dit_testing::conditioning_for;

// The exception leaves the constructor of the fixture, which builds the runtime, so the failure
// line is reached only if the type was accepted.
TEST(DitRuntimeTest, RefusesAModulationStorageOtherThanF32F16OrBf16) {
    DitRuntimeConfig config;
    config.modulation_type = GGML_TYPE_Q8_0;
    try {
        RuntimeFixture fixture("adaln_fused", config);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "DiT modulation storage must be F32, F16 or BF16");
    }
}

TEST(DitRuntimeTest, RefusedConditioningChangesNothing) {
    RuntimeFixture f("adaln_fused");
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.1f));
    const std::vector<float> latent = f.latent(0.3f);
    // This prediction is the fingerprint of the accepted conditioning. It is compared for exact
    // equality after each refused call.
    const std::vector<float> before = f.runtime().predict(latent, 0.4f, 0);

    struct Case {
        const char* name;
        std::function<void(DitConditioning&)> edit;
        const char* message;
    };
    const std::vector<Case> cases{
        {"zero frames", [](DitConditioning& c) { c.frames = 0; }, "dit invalid conditioning dimensions"},
        {"missing frame array", [](DitConditioning& c) { c.frame_conditions.clear(); },
         "dit invalid conditioning dimensions"},
        {"frame size", [](DitConditioning& c) { c.frame_conditions[0].pop_back(); },
         "dit frame conditioning shape mismatch"},
        {"vector size", [](DitConditioning& c) { c.vector_conditions[0].push_back(0.0f); },
         "dit vector conditioning shape mismatch"},
        {"widths", [](DitConditioning& c) {
             // The data is resized along with the width, so the array agrees with its own stated
             // width and the refusal comes from the comparison with the model's features.
             c.vector_condition_widths[0] = 2;
             c.vector_conditions[0].resize(static_cast<std::size_t>(c.branches * c.batch * 2));
         },
         "dit conditioning feature shape mismatch"},
        {"value mask", [](DitConditioning& c) { c.value_mask.assign(3, 1.0f); }, "dit conditioning mask shape mismatch"},
        {"guidance mask", [](DitConditioning& c) { c.guidance_mask.assign(5, 1.0f); },
         "dit conditioning mask shape mismatch"},
    };
    // With projected guidance, two branches need the frame weighting.
    DitRuntimeConfig apg;
    // This runtime differs only in its guidance mode. Two branches without a guidance mask are
    // refused, while a single branch is accepted without one.
    apg.guidance = DitGuidance::apg;
    RuntimeFixture g("adaln_fused", apg);
    try {
        g.runtime().prepare_conditioning(conditioning_for(g.test_case(), 2, 0.9f));
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "dit conditioning mask shape mismatch");
    }
    g.runtime().prepare_conditioning(conditioning_for(g.test_case(), 1, 0.9f));
    for (const Case& c : cases) {
        // A fresh object is needed for each case because the call takes it by move. It uses phase
        // 0.9 where the accepted one used 0.1, so values stored before the refusal would change
        // the next prediction.
        DitConditioning conditioning = conditioning_for(f.test_case(), 2, 0.9f);
        c.edit(conditioning);
        try {
            f.runtime().prepare_conditioning(std::move(conditioning));
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        EXPECT_EQ(f.runtime().predict(latent, 0.4f, 0), before) << c.name;
    }
}

TEST(DitRuntimeTest, NeedsPreparedConditioningAndAvailableBranches) {
    RuntimeFixture f("adaln_fused");
    const std::vector<float> latent = f.latent(0.3f);
    EXPECT_THROW(f.runtime().predict(latent, 0.5f, 0), std::logic_error);
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.1f));
    // Only one branch was prepared, and the combined prediction needs two.
    try {
        f.runtime().predict_cfg(latent, 0.5f);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "dit unavailable guidance branches");
    }
    // One latent value too many and a negative branch index share a single message.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { f.runtime().predict(std::vector<float>(latent.size() + 1), 0.5f, 0); },
             [&] { f.runtime().predict(latent, 0.5f, -1); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "dit prediction input shape/branch mismatch");
        }
    }
    // Releasing the graphs also drops the prepared conditioning, so sampling is refused until it
    // is prepared again below.
    f.runtime().release_graphs();
    DitSamplingRequest request;
    request.latent = latent;
    request.steps = 2;
    try {
        f.runtime().sample(request);
        ADD_FAILURE();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "dit conditioning has not been prepared");
    }
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.1f));
    EXPECT_EQ(f.runtime().sample(request).size(), latent.size());
}

TEST(DitRuntimeTest, BranchPredictionsMatchTheCombinedOneAndSwitchTheUploadedBranch) {
    for (const char* name : {"adaln_fused", "context_split"}) {
        RuntimeFixture f(name);
        f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.2f));
        const std::vector<float> latent = f.latent(0.6f);
        // The order 0, 1, 0 makes the runtime switch branches twice. The third call must give
        // exactly the first result, which fails if values of branch 1 stay uploaded.
        const std::vector<float> first = f.runtime().predict(latent, 0.3f, 0);
        const std::vector<float> second = f.runtime().predict(latent, 0.3f, 1);
        EXPECT_EQ(f.runtime().predict(latent, 0.3f, 0), first) << name;
        EXPECT_NE(first, second) << name;
        // The combined prediction holds all values of branch 0 followed by all values of branch 1.
        // It runs both in one evaluation, so it is compared with a tolerance instead of exactly.
        std::vector<float> both = first;
        both.insert(both.end(), second.begin(), second.end());
        dit_testing::expect_near_all(f.runtime().predict_cfg(latent, 0.3f), both, 1e-5);
    }
}

TEST(DitRuntimeTest, RebuildsGraphsOnlyWhenTheConditioningShapeChanges) {
    RuntimeFixture f("adaln_fused");
    const std::vector<float> latent = f.latent(0.6f);
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.2f, false, true));
    const std::vector<float> old_values = f.runtime().predict(latent, 0.3f, 0);
    // The count is read after the first prediction, so the graphs needed for this conditioning are
    // already included in it.
    const std::uint64_t builds = f.runtime().graph_builds();

    // Only the phase changes from 0.2 to 0.7. All sizes and the set of masks stay the same, so no
    // build may be added, yet the new values must reach the result.
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.7f, false, true));
    const std::vector<float> new_values = f.runtime().predict(latent, 0.3f, 0);
    EXPECT_EQ(f.runtime().graph_builds(), builds);  // re-uploaded in place
    EXPECT_NE(new_values, old_values);

    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.7f, true, true));
    f.runtime().predict(latent, 0.3f, 0);
    EXPECT_EQ(f.runtime().graph_builds(), builds + 1);  // a value mask appeared

    // A guidance mask that appears or disappears rebuilds as well, so that a graph set never
    // lacks the mask input its conditioning asks for.
    DitSamplingRequest request;
    request.latent = latent;
    request.steps = 2;
    // A scale other than 1 makes the run a guided one, which needs both prepared branches.
    request.guidance_scale = 2.0f;
    f.runtime().sample(request);
    // The baseline is taken after the first guided run, so building its sampling graph does not
    // count towards the changes below.
    const std::uint64_t sampled = f.runtime().graph_builds();
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.7f, true, false));
    f.runtime().sample(request);
    EXPECT_EQ(f.runtime().graph_builds(), sampled + 1);
    // Bringing the mask back costs another build, hence sampled + 2: the graphs of the earlier
    // masked conditioning are not kept for reuse.
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.7f, true, true));
    f.runtime().sample(request);
    EXPECT_EQ(f.runtime().graph_builds(), sampled + 2);
}

}  // namespace
}  // namespace engine::modules
