/*
 * Checks the modules that reduce a tensor along one axis: mean, sum, and a weighted mean with
 * standard deviation. Reference cases take their axis and variance bounds from the JSON fixture
 * and compare shapes first, then computed values. The other tests use constant inputs to pin down
 * how axes are counted, which axes and variance bounds are refused, and that weights must have the
 * shape of the input.
 */
#include "engine/modules/elementwise/reduction_modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("elementwise.json"); }

TEST(ReduceModulesTest, MeanAndSumOverAnyAxisMatchReference) {
    const char* cases[] = {"reduce_mean_axis0",        "reduce_mean_axis1",        "reduce_mean_axis2",
                           "reduce_sum_rank4_axis0",   "reduce_sum_rank4_axis2",   "reduce_sum_rank4_axis-1"};
    // The loop variable is a std::string so that starts_with can pick the mean or the sum module.
    // The axis itself is read from the fixture, not parsed from the name.
    for (const std::string name : cases) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const ReduceConfig config{static_cast<std::int32_t>(fixture().integer(name, "axis"))};
        const TensorValue input = fixture().input(graph, name, "input");
        const TensorValue out = name.starts_with("reduce_mean") ? ReduceMeanModule(config).build(graph.context(), input)
                                                                 : ReduceSumModule(config).build(graph.context(), input);
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

TEST(ReduceModulesTest, AxesAndShapes) {
    ModuleGraph graph;
    const TensorShape shape = TensorShape::from_dims({2, 3, 4});
    const TensorValue x = graph.input(shape, std::vector<float>(24, 1.0f));
    // A negative axis counts from the end, so for rank 3 the axis -1 means 2 and -3 means 0, the
    // same as the last entry. The reduced axis is kept with size 1 and the rank does not change.
    const std::pair<std::int32_t, TensorShape> reduced[] = {
        {-1, TensorShape::from_dims({2, 3, 1})}, {1, TensorShape::from_dims({2, 1, 4})},
        {-3, TensorShape::from_dims({1, 3, 4})}, {0, TensorShape::from_dims({1, 3, 4})}};
    for (const auto& [axis, expected] : reduced) {
        EXPECT_EQ(ReduceMeanModule({axis}).build(graph.context(), x).shape, expected) << axis;
    }
    // For rank 3 the valid axes run from -3 to 2, so 3 and -4 are the nearest values outside on
    // either side.
    for (const std::int32_t axis : {3, -4, 100}) {
        expect_error([&] { ReduceMeanModule({axis}).build(graph.context(), x); }, "Reduce axis out of range");
        expect_error([&] { ReduceSumModule({axis}).build(graph.context(), x); }, "Reduce axis out of range");
    }
}

TEST(WeightedStatisticsModuleTest, MatchesReference) {
    for (const char* name :
         {"weighted_statistics_last", "weighted_statistics_middle", "weighted_statistics_first_clamped"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const WeightedStatisticsModule module({static_cast<std::int32_t>(fixture().integer(name, "axis")),
                                               static_cast<float>(fixture().number(name, "min_variance")),
                                               static_cast<float>(fixture().number(name, "max_variance"))});
        const WeightedStatisticsResult result = module.build(graph.context(), fixture().input(graph, name, "input"),
                                                             fixture().input(graph, name, "normalized_weights"));
        expect_consistent(result.mean, fixture().expected_shape(name, "mean"), GGML_TYPE_F32);
        expect_consistent(result.stddev, fixture().expected_shape(name, "stddev"), GGML_TYPE_F32);
        // Both statistics belong to one graph and are computed together. The values come back in
        // the order requested, so index 0 is the mean and index 1 the standard deviation.
        const auto values = graph.compute_all({result.mean, result.stddev});
        expect_close(values[0], fixture().expected(name, "mean"));
        expect_close(values[1], fixture().expected(name, "stddev"));
    }
}

TEST(WeightedStatisticsModuleTest, VarianceBounds) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Negative zero compares equal to zero and so counts as nonnegative. An infinite upper bound
    // is allowed, and equal bounds are still ordered.
    const std::pair<float, float> accepted[] = {{-0.0f, 1.0f}, {0.0f, inf}, {0.5f, 0.5f}, {0.0f, 0.0f}};
    for (const auto& [lo, hi] : accepted) {
        EXPECT_NO_THROW(WeightedStatisticsModule({0, lo, hi})) << lo << " " << hi;
    }
    // The lower bound must be finite, so {inf, inf} is refused although it is ordered. NaN
    // compares false with everything, so a bare lo < 0 or hi < lo test would let it through; both
    // positions are tried.
    const std::pair<float, float> refused[] = {{-1.0f, 1.0f}, {inf, inf}, {nan, 1.0f}, {0.0f, nan}, {1.0f, 0.5f}};
    for (const auto& [lo, hi] : refused) {
        // No build is called here: the constructor itself refuses the bounds. The values are
        // copied into named captures because some compilers do not accept structured bindings
        // captured directly.
        expect_error([lo = lo, hi = hi] { WeightedStatisticsModule({0, lo, hi}); },
                     "WeightedStatistics variance bounds must be nonnegative and ordered");
    }
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({2, 3}), std::vector<float>(6, 1.0f));
    // Both tensors hold six elements, so only a comparison of full shapes tells [3, 2] from [2,
    // 3].
    const TensorValue w = graph.input(TensorShape::from_dims({3, 2}), std::vector<float>(6, 1.0f));
    expect_error([&] { WeightedStatisticsModule({0, 0, 1}).build(graph.context(), x, w); },
                 "normalized_weights shape mismatch: expected [2, 3], got [3, 2]");
}

}  // namespace
}  // namespace engine::modules
