/*
 * Checks the graph forms of the sampler steps and the runtime that repeats a graph over several
 * steps. The step tests feed fixed ramps through a module and compare with the same formula
 * written in plain C++. The runtime tests use a small graph that adds an uploaded number to the
 * latent, so the result shows which uploads were applied and in which step. Refusals are compared
 * by message, and those of the runtime must also leave the latent untouched.
 */
#include "engine/modules/flow/flow_sampler_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/modules/elementwise/arithmetic_modules.h"
#include "tests/engine/modules/flow/flow_test_support.h"

namespace engine::modules {
namespace {

using flow_testing::FlowGraph;
using flow_testing::ramp;
using flow_testing::shape_of;
using ::testing::HasSubstr;

// The three sizes differ, so mixing up two axes changes a shape or the values. The last axis is
// contiguous, which makes one row of the first axis kT * kC = 12 values long.
constexpr std::int64_t kB = 2, kT = 3, kC = 4;
constexpr std::size_t kCount = kB * kT * kC;

// The rounding helper works in place on a vector, so a single value is wrapped in one. Using the
// library's own rounding lets the results be compared exactly.
float bf16(float value) {
    std::vector<float> one{value};
    core::round_f32_to_bf16_in_place(one);
    return one[0];
}

void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    // Protects the loop, which indexes both vectors by the size of the first. A failed assertion
    // leaves only this helper, and the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// Covers the four combinations of scalar or per-row step with rounding on or off.
TEST(FlowSamplerEulerGraphTest, StepsEveryRowWithAScalarOrPerRowStepAndRoundsWhenAsked) {
    const std::vector<float> x = ramp(kCount, 0.1f), v = ramp(kCount, 0.7f);
    for (const bool per_row : {false, true}) {
        for (const std::int32_t round : {0, 1}) {
            FlowGraph graph;
            const auto xs = graph.input(shape_of({kB, kT, kC}));
            const auto vs = graph.input(shape_of({kB, kT, kC}));
            // Per-row steps have shape {2, 1, 1}, so that they broadcast over frames and channels;
            // the scalar form has shape {1}.
            const auto dt = graph.input(per_row ? shape_of({kB, 1, 1}) : shape_of({1}));
            const std::vector<float> steps = per_row ? std::vector<float>{0.25f, -0.5f} : std::vector<float>{0.3f};
            // Both configuration values are switched together, so a mix of one on and one off is
            // not covered.
            const auto y = FlowSamplerEulerGraphModule({round, round}).build(graph.build(), xs, vs, dt);
            const auto out = graph.evaluate(y, {{xs, x}, {vs, v}, {dt, steps}});
            std::vector<float> expected(kCount);
            for (std::size_t i = 0; i < kCount; ++i) {
                // The integer division finds the row: values 0 to 11 use steps[0] and 12 to 23 use
                // steps[1].
                const float d = steps[per_row ? i / (kT * kC) : 0];
                // The product is rounded before the addition and the sum is rounded again below.
                // Rounding only once could give a different last digit.
                const float u = round ? bf16(v[i] * d) : v[i] * d;
                expected[i] = round ? bf16(x[i] + u) : x[i] + u;
            }
            // A tolerance of zero requires the graph to do the same operations in the same order
            // as this loop.
            expect_near_all(out, expected, 0.0f);
        }
    }
}

TEST(FlowSamplerPingPongGraphTest, MixesTheCleanEstimateWithFreshNoise) {
    FlowGraph graph;
    const auto x = graph.input(shape_of({kB, kT, kC}));
    const auto v = graph.input(shape_of({kB, kT, kC}));
    const auto noise = graph.input(shape_of({kB, kT, kC}));
    // Both times are given per row and have different values in the two rows, so using the wrong
    // row would show.
    const auto t = graph.input(shape_of({kB, 1, 1}));
    const auto t_next = graph.input(shape_of({kB, 1, 1}));
    const auto y = FlowSamplerPingPongGraphModule{}.build(graph.build(), x, v, noise, t, t_next);
    const std::vector<float> xv = ramp(kCount, 0.1f), vv = ramp(kCount, 0.4f), nv = ramp(kCount, 0.9f);
    const std::vector<float> tv{0.8f, 0.6f}, tn{0.5f, 0.2f};
    const auto out = graph.evaluate(y, {{x, xv}, {v, vv}, {noise, nv}, {t, tv}, {t_next, tn}});
    std::vector<float> expected(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::size_t b = i / (kT * kC);
        // First x - v * t removes the noise estimate, then the result is mixed with new noise by
        // the next time. With x = 1, v = 0.5, noise 2, t = 0.8 and next time 0.5 this is 0.6 * 0.5
        // + 2 * 0.5 = 1.3. A next time of 0 would return the clean estimate unchanged.
        expected[i] = (xv[i] - vv[i] * tv[b]) * (1.0f - tn[b]) + nv[i] * tn[b];
    }
    expect_near_all(out, expected, 1e-6f);
}

TEST(FlowSamplerCfgGraphTest, MovesFromTheNegativeTowardsThePositivePrediction) {
    FlowGraph graph;
    const auto p = graph.input(shape_of({kB, kT, kC}));
    const auto n = graph.input(shape_of({kB, kT, kC}));
    const auto s = graph.input(shape_of({1}));
    const auto y = FlowSamplerCfgGraphModule{}.build(graph.build(), p, n, s);
    const std::vector<float> pv = ramp(kCount, 0.2f), nv = ramp(kCount, 0.5f);
    const auto out = graph.evaluate(y, {{p, pv}, {n, nv}, {s, {1.7f}}});
    std::vector<float> expected(kCount);
    // A scale of 1 returns the positive prediction and 0 the negative one. The 1.7 used here goes
    // past the positive one: for p = 3 and n = 1 the result is 1 + 2 * 1.7 = 4.4.
    for (std::size_t i = 0; i < kCount; ++i) expected[i] = nv[i] + (pv[i] - nv[i]) * 1.7f;
    expect_near_all(out, expected, 1e-6f);
}

// The guidance rule written out per element, for reduction over frames (axis 1), channels
// (axis 2) or both.
std::vector<float> apg_reference(const std::vector<float>& p, const std::vector<float>& n, const std::vector<float>& r,
                                 float s, float q, const std::vector<float>& mask, bool frames, bool channels) {
    // Position in a flat vector with channels varying fastest; the last element is (1 * 3 + 2) * 4
    // + 3 = 23.
    const auto index = [](std::int64_t b, std::int64_t t, std::int64_t c) { return (b * kT + t) * kC + c; };
    // An empty mask counts as 1 everywhere. The mask holds one value per row and frame, shared by
    // the channels.
    const auto m = [&](std::int64_t b, std::int64_t t) { return mask.empty() ? 1.0f : mask[b * kT + t]; };
    std::vector<float> y(kCount);
    for (std::int64_t b = 0; b < kB; ++b) {
        for (std::int64_t t = 0; t < kT; ++t) {
            for (std::int64_t c = 0; c < kC; ++c) {
                // The sums are kept in double so that the reference adds little rounding error of
                // its own.
                double norm = 0.0, dot = 0.0;
                for (std::int64_t t2 = 0; t2 < kT; ++t2) {
                    for (std::int64_t c2 = 0; c2 < kC; ++c2) {
                        // An axis that is not reduced has to stay at the element's own position.
                        // Reducing over frames only sums three values of one channel; reducing
                        // over both axes sums all twelve values of the row. The row itself is
                        // never crossed.
                        if ((!frames && t2 != t) || (!channels && c2 != c)) continue;
                        // The mask scales the reference before it enters both sums, so a value of
                        // 0.5 counts a quarter in the norm.
                        const float ref = r[index(b, t2, c2)] * m(b, t2);
                        norm += ref * ref;
                        dot += (p[index(b, t2, c2)] - n[index(b, t2, c2)]) * ref;
                    }
                }
                const auto i = index(b, t, c);
                const double d = p[i] - n[i];
                // The small constant avoids 0 / 0 when the whole reduced range is masked out.
                // Frame 1 of row 0 has mask 0, so with reduction over channels both sums are 0 and
                // the coefficient is 0.
                const double coefficient = dot / (norm + 1e-16);
                // Subtracts the part of the difference that lies along the reference. The mask is
                // applied to the reference and once more to the result, so a masked frame has no
                // orthogonal part.
                const double orthogonal = (d - r[i] * m(b, t) * coefficient) * m(b, t);
                // q blends the orthogonal part with the full difference, and s - 1 scales the sum,
                // so s = 1 returns p. In a frame with mask 0, q = 0.3 and s = 2.5 give p + d * 0.7
                // * 1.5, that is p + 1.05 * d.
                y[i] = static_cast<float>(p[i] + (orthogonal * q + d * (1.0 - q)) * (s - 1.0));
            }
        }
    }
    return y;
}

TEST(FlowSamplerApgGraphTest, ProjectsOverTheGivenAxesWithAndWithoutAMask) {
    struct Case {
        std::vector<int> axes;
        bool masked;
    };
    // The pair {2, 1} is given in descending order on purpose and must act like {1, 2}. Each
    // single axis is tested as well, one without and one with a mask.
    const std::vector<Case> cases{{{1, 2}, false}, {{2, 1}, true}, {{1}, false}, {{2}, true}};
    const std::vector<float> pv = ramp(kCount, 0.2f), nv = ramp(kCount, 0.5f), rv = ramp(kCount, 0.8f);
    // Read as two rows of three frames: 1, 0, 0.5 and 1, 1, 0. It contains a fractional value as
    // well as fully masked frames.
    const std::vector<float> mask{1.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.0f};
    for (const Case& c : cases) {
        FlowGraph graph;
        const auto p = graph.input(shape_of({kB, kT, kC}));
        const auto n = graph.input(shape_of({kB, kT, kC}));
        const auto r = graph.input(shape_of({kB, kT, kC}));
        const auto s = graph.input(shape_of({1}));
        const auto q = graph.input(shape_of({1}));
        // A default constructed value stands for the absent mask.
        const auto m = c.masked ? graph.input(shape_of({kB, kT, 1})) : core::TensorValue{};
        const FlowSamplerApgGraphModule apg(c.axes);
        const auto y = apg.build(graph.build(), p, n, r, s, q, m);
        std::vector<std::pair<core::TensorValue, std::vector<float>>> values{
            {p, pv}, {n, nv}, {r, rv}, {s, {2.5f}}, {q, {0.3f}}};
        // Without a mask there is no input tensor to fill, so the value is added only when one was
        // created.
        if (c.masked) values.push_back({m, mask});
        // The reference takes two flags where the module takes a list, so the axes are translated
        // here.
        const bool frames = std::find(c.axes.begin(), c.axes.end(), 1) != c.axes.end();
        const bool channels = std::find(c.axes.begin(), c.axes.end(), 2) != c.axes.end();
        expect_near_all(graph.evaluate(y, values),
                        apg_reference(pv, nv, rv, 2.5f, 0.3f, c.masked ? mask : std::vector<float>{}, frames, channels),
                        1e-5f);
    }
}

TEST(FlowSamplerApgGraphTest, SortsItsAxesAndRefusesBatchOrRepeatedAxes) {
    // Axes are stored in ascending order whatever order the caller used.
    EXPECT_EQ(FlowSamplerApgGraphModule({2, 1}).axes(), (std::vector<int>{1, 2}));
    struct Case {
        std::vector<int> axes;
        const char* message;
    };
    // Axis 0 is the batch, axis 3 does not exist in a rank 3 tensor, and {1, 1} repeats an axis.
    // All three share one message, while an empty list has its own.
    for (const Case& c : std::vector<Case>{{{}, "APG requires reduction axes"},
                                           {{0}, "APG axes must be distinct non-batch axes"},
                                           {{1, 1}, "APG axes must be distinct non-batch axes"},
                                           {{3}, "APG axes must be distinct non-batch axes"}}) {
        try {
            FlowSamplerApgGraphModule apg(c.axes);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(FlowSamplerGraphModulesTest, RefuseWrongTypesScalarsAndShapesWithTheirNames) {
    struct Case {
        const char* name;
        std::function<void(FlowGraph&)> build;
        const char* message;
    };
    // The two helpers create the inputs for the builders below. The F16 one has the full shape, so
    // a refusal can only be due to its type.
    const auto f32 = [](FlowGraph& g, std::initializer_list<std::int64_t> d) { return g.input(shape_of(d)); };
    const auto f16 = [](FlowGraph& g) { return g.input(shape_of({kB, kT, kC}), GGML_TYPE_F16); };
    // Most entries alter a single argument, so the message can be traced to it. Nothing is
    // evaluated, as the checks have to fire while the graph is being built.
    const std::vector<Case> cases{
        {"euler f16 velocity",
         [&](FlowGraph& g) {
             FlowSamplerEulerGraphModule({}).build(g.build(), f32(g, {kB, kT, kC}), f16(g), f32(g, {1}));
         },
         "Flow sampler graph math requires F32 tensors"},
        {"euler step shape",
         [&](FlowGraph& g) {
             // A step of shape {2, 1} has one value per row but rank 2. The accepted shapes are
             // {1} and {2, 1, 1}.
             FlowSamplerEulerGraphModule({}).build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}),
                                                   f32(g, {kB, 1}));
         },
         "Euler step"},
        {"euler velocity shape",
         [&](FlowGraph& g) {
             // A velocity with one channel is not broadcast over the latent's four; the shapes
             // have to be equal.
             FlowSamplerEulerGraphModule({}).build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, 1}),
                                                   f32(g, {1}));
         },
         "velocity"},
        {"ping-pong noise",
         [&](FlowGraph& g) {
             FlowSamplerPingPongGraphModule{}.build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}),
                                                    f32(g, {kB, kT, 1}), f32(g, {kB, 1, 1}), f32(g, {kB, 1, 1}));
         },
         "ping-pong noise"},
        {"ping-pong time",
         [&](FlowGraph& g) {
             // A single time is refused here, although the Euler step accepts a scalar.
             FlowSamplerPingPongGraphModule{}.build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}),
                                                    f32(g, {kB, kT, kC}), f32(g, {1}), f32(g, {kB, 1, 1}));
         },
         "ping-pong time"},
        {"ping-pong next time",
         [&](FlowGraph& g) {
             // {1, 1, 1} has the right rank but only one value for two rows.
             FlowSamplerPingPongGraphModule{}.build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}),
                                                    f32(g, {kB, kT, kC}), f32(g, {kB, 1, 1}), f32(g, {1, 1, 1}));
         },
         "ping-pong next time"},
        {"cfg scale",
         [&](FlowGraph& g) {
             FlowSamplerCfgGraphModule{}.build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}), f32(g, {2}));
         },
         "Flow sampler graph math requires a scalar input"},
        {"cfg negative",
         [&](FlowGraph& g) {
             FlowSamplerCfgGraphModule{}.build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT}), f32(g, {1}));
         },
         "negative prediction"},
        {"apg rank",
         [&](FlowGraph& g) {
             // The three tensors agree with each other, so only their rank 2 is at fault.
             FlowSamplerApgGraphModule({1}).build(g.build(), f32(g, {kB, kT}), f32(g, {kB, kT}), f32(g, {kB, kT}),
                                                  f32(g, {1}), f32(g, {1}), {});
         },
         "APG prediction"},
        {"apg reference",
         [&](FlowGraph& g) {
             FlowSamplerApgGraphModule({1}).build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}),
                                                  f32(g, {kB, kT, 1}), f32(g, {1}), f32(g, {1}), {});
         },
         "APG reference"},
        {"apg mix",
         [&](FlowGraph& g) {
             // The first scalar is valid, so the refusal must come from the second one, which has
             // two values.
             FlowSamplerApgGraphModule({1}).build(g.build(), f32(g, {kB, kT, kC}), f32(g, {kB, kT, kC}),
                                                  f32(g, {kB, kT, kC}), f32(g, {1}), f32(g, {2}), {});
         },
         "Flow sampler graph math requires a scalar input"},
    };
    for (const Case& c : cases) {
        // A new graph per case keeps the inputs of an entry that failed halfway out of the next
        // one.
        FlowGraph graph;
        try {
            c.build(graph);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name;
        }
    }
}

// A graph set whose graph adds the step input (first row) to every latent value: after N steps the
// latent holds the start plus the sum of the per-step inputs.
class SamplerRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        latent_ = graph_.input(shape_of({2, 4}));
        step_ = graph_.input(shape_of({4}));
        extra_ = graph_.input(shape_of({8}));
        // Only element 0 of the step input takes part in the addition; the other three are
        // uploaded but have no effect on the latent.
        const auto first = core::wrap_tensor(ggml_view_1d(graph_.build().ggml, step_.tensor, 1, 0), shape_of({1}),
                                             GGML_TYPE_F32);
        MulModule mul;
        mul.broadcast_rhs = true;
        AddModule add;
        // Needed because the right side has a single value while the latent has eight.
        add.broadcast_rhs = true;
        const auto updated = add.build(graph_.build(), latent_, first);
        ggml_cgraph* graph = graph_.graphs().graph(0);
        // Writing the sum back into the latent is what carries the state from one run of the graph
        // to the next. Without the copy every step would start again from the initial values.
        ggml_build_forward_expand(graph, ggml_cpy(graph_.build().ggml, updated.tensor, latent_.tensor));
        // Nothing computes with this tensor. It is added to the graph so that it gets memory when
        // the graphs are allocated.
        ggml_build_forward_expand(graph, extra_.tensor);
    }

    // Describes a table that holds the data of all steps back to back. Twelve floats over 3 steps
    // are 48 / 3 = 16 bytes per step, which fills the step input. The result points into the
    // table, so the table must outlive the run.
    FlowSamplerStepUpload upload(const core::TensorValue& target, std::uint64_t offset, const std::vector<float>& table,
                                 std::uint64_t steps) {
        return {target, offset, table.size() * sizeof(float) / steps, table.data(), table.size() * sizeof(float)};
    }

    FlowGraph graph_;
    core::TensorValue latent_, step_, extra_;
};

TEST_F(SamplerRuntimeTest, RunsEveryStepWithItsOwnUploads) {
    graph_.graphs().allocate();
    DeviceFlowSamplerRuntime runtime(graph_.graphs(), latent_);
    // One group of four per step, with the value that is added in first place: 1, then 10, then
    // 100.
    const std::vector<float> steps{1, 0, 0, 0, 10, 0, 0, 0, 100, 0, 0, 0};
    FlowSamplerGraphSequence sequence{3, {upload(step_, 0, steps, 3)}, {}};
    const auto out = runtime.run({0, 1, 2, 3, 4, 5, 6, 7}, sequence);
    // Each latent value gains 1 + 10 + 100 = 111, so a skipped, repeated or misplaced upload would
    // change the digits.
    EXPECT_EQ(out, (std::vector<float>{111, 112, 113, 114, 115, 116, 117, 118}));
    // Without uploads every step recomputes the latent alone; the step input keeps its last value.
    sequence.uploads.clear();
    // The step input still holds 100 from the previous run, and three steps from zero add up to
    // 300. The latent itself starts from the new initial values.
    EXPECT_EQ(runtime.run(std::vector<float>(8, 0.0f), sequence), std::vector<float>(8, 300.0f));
    // An empty schedule and one that names graph 0 for each step must behave the same.
    sequence.graph_indices = {0, 0, 0};
    EXPECT_EQ(runtime.run(std::vector<float>(8, 0.0f), sequence), std::vector<float>(8, 300.0f));
}

TEST_F(SamplerRuntimeTest, AcceptsAdjacentBindingsInOneTensor) {
    graph_.graphs().allocate();
    DeviceFlowSamplerRuntime runtime(graph_.graphs(), latent_);
    const std::vector<float> a{1, 2, 3, 4}, b{5, 6, 7, 8};
    // Both bindings write 8 bytes per step, at bytes 0 to 7 and 8 to 15. They touch but do not
    // overlap, so they must be accepted.
    FlowSamplerGraphSequence sequence{2, {upload(extra_, 0, a, 2), upload(extra_, 8, b, 2)}, {}};
    runtime.run(std::vector<float>(8, 0.0f), sequence);
    const auto extra = core::read_tensor_float(extra_.tensor);
    // After the second step the tensor holds the second half of each table, 3, 4 from a and 7, 8
    // from b. Only the first four values are compared because the rest was never uploaded.
    EXPECT_EQ(std::vector<float>(extra.begin(), extra.begin() + 4), (std::vector<float>{3, 4, 7, 8}));
}

TEST_F(SamplerRuntimeTest, RefusesABadSequenceBeforeWritingAnything) {
    const std::vector<float> two{1, 2};
    std::vector<float> plus_four(12, 0.0f);
    struct Case {
        const char* name;
        FlowSamplerGraphSequence sequence;
        std::vector<float> initial;
        const char* message;
    };
    const std::vector<float> initial(8, 5.0f);
    // "schedule size" names one graph for two steps. "size" offers 20 bytes where 2 * 8 = 16 are
    // needed. "overflow" uses a step size whose product with 4 does not fit in 64 bits, and must
    // end in the bounds message. "bounds" would write bytes 12 to 19 of a 16 byte tensor. "empty"
    // shows that a zero length upload is refused and not skipped. The bindings of "overlap" cover
    // bytes 0 to 7 and 4 to 11. "into latent" fits the tensor but collides with the latent the
    // runtime writes itself.
    const std::vector<Case> cases{
        {"no steps", {0, {}, {}}, initial, "Flow sampler requires a positive step count"},
        {"schedule size", {2, {}, {0}}, initial, "Flow sampler graph schedule size mismatch"},
        {"index", {2, {}, {0, 1}}, initial, "Flow sampler graph index out of range"},
        {"initial", {1, {}, {}}, std::vector<float>(7, 0.0f), "Flow sampler initial latent shape mismatch"},
        {"null source", {1, {{step_, 0, 8, nullptr, 8}}, {}}, initial, "Flow sampler step upload source is null"},
        {"size", {2, {{step_, 0, 8, plus_four.data(), 20}}, {}}, initial,
         "Flow sampler step upload sequence size mismatch"},
        {"overflow", {4, {{step_, 0, UINT64_MAX / 2, plus_four.data(), 8}}, {}}, initial,
         "Flow sampler upload exceeds tensor bounds"},
        {"bounds", {1, {{step_, 12, 8, two.data(), 8}}, {}}, initial, "Flow sampler upload exceeds tensor bounds"},
        {"empty", {1, {{step_, 0, 0, two.data(), 0}}, {}}, initial, "Flow sampler upload exceeds tensor bounds"},
        {"overlap", {1, {{extra_, 0, 8, two.data(), 8}, {extra_, 4, 8, two.data(), 8}}, {}}, initial,
         "Flow sampler upload bindings overlap"},
        {"into latent", {1, {{latent_, 16, 8, two.data(), 8}}, {}}, initial, "Flow sampler upload bindings overlap"},
    };
    graph_.graphs().allocate();
    DeviceFlowSamplerRuntime runtime(graph_.graphs(), latent_);
    // The value -1 differs from the 5 in the initial latent and from the upload data, so any write
    // made before the refusal would be visible.
    core::write_tensor_f32(latent_, std::vector<float>(8, -1.0f));
    for (const Case& c : cases) {
        try {
            runtime.run(c.initial, c.sequence);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        // Checked after each case, including those where the initial latent is valid and only an
        // upload is wrong.
        EXPECT_EQ(core::read_tensor_float(latent_.tensor), std::vector<float>(8, -1.0f)) << c.name;
    }
}

TEST_F(SamplerRuntimeTest, RefusesAnUnallocatedGraphAndAnUnplacedOrNonF32Latent) {
    // Construction before allocation is allowed; the check happens when the sampler is run. This
    // part has to come before the call to allocate() below.
    DeviceFlowSamplerRuntime early(graph_.graphs(), latent_);
    try {
        early.run(std::vector<float>(8, 0.0f), {1, {}, {}});
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Flow sampler graph is not allocated");
    }
    const auto unplaced = graph_.input(shape_of({8}));  // not part of any graph: never allocated
    // Gives memory to the tensors of the graph only, so the runtime now gets past the first check
    // and fails on the latent instead.
    graph_.graphs().allocate();
    DeviceFlowSamplerRuntime runtime(graph_.graphs(), unplaced);
    try {
        runtime.run(std::vector<float>(8, 0.0f), {1, {}, {}});
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Flow sampler upload requires an allocated contiguous tensor");
    }
    const auto half = graph_.input(shape_of({8}), GGML_TYPE_F16);
    EXPECT_THROW(
        {
            try {
                // This tensor has no memory either, but the type is checked in the constructor and
                // is reported first.
                DeviceFlowSamplerRuntime refused(graph_.graphs(), half);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Flow sampler graph math requires F32 tensors");
                // Passes the exception on after the message has been compared, so that
                // EXPECT_THROW can still see it.
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace engine::modules
