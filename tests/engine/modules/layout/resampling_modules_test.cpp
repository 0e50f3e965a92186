/*
 * Checks 1D interpolation and 2D nearest upsampling against reference outputs, then the settings
 * and ranks both refuse. Fixture cases supply the output size and, for interpolation, the mode and
 * corner alignment as well. An output size that isn't positive must be refused on construction,
 * before there is a graph; rank can only be checked in build.
 */
#include "engine/modules/layout/resampling_modules.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& resampling_fixture() { return fixture_file("layout.json"); }

TEST(Interpolate1dModuleTest, NearestAndLinearMatchTorch) {
    // The loop adds three cases for each of three frame counts, so ten run in total with the rank
    // 2 one.
    std::vector<std::string> names = {"interpolate_linear_rank2"};
    for (const char* frames : {"8", "3", "13"}) {
        names.push_back(std::string("interpolate_nearest_") + frames);
        names.push_back(std::string("interpolate_linear_") + frames + "_half_pixel");
        names.push_back(std::string("interpolate_linear_") + frames + "_aligned");
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        // The mode is stored in the fixture as a plain integer and narrowed to the config's 32-bit
        // field, so renumbering the modes would mean regenerating the fixture.
        const Interpolate1dModule module({resampling_fixture().integer(name, "output_frames"),
                                          static_cast<std::int32_t>(resampling_fixture().integer(name, "mode")),
                                          resampling_fixture().flag(name, "align_corners")});
        const TensorValue out = module.build(graph.context(), resampling_fixture().input(graph, name, "input"));
        expect_consistent(out, resampling_fixture().expected_shape(name), GGML_TYPE_F32);
        // Linear interpolation does weighted arithmetic that may round differently from the
        // reference, so this comparison uses the helper's default limits.
        expect_close(graph.compute(out), resampling_fixture().expected(name));
    }
}

TEST(NearestUpsample2dModuleTest, MatchesTorch) {
    for (const char* name : {"upsample_nearest_4x6", "upsample_nearest_3x7", "upsample_nearest_5x2"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const NearestUpsample2dModule module({resampling_fixture().integer(name, "output_height"),
                                              resampling_fixture().integer(name, "output_width")});
        const TensorValue out = module.build(graph.context(), resampling_fixture().input(graph, name, "input"));
        expect_consistent(out, resampling_fixture().expected_shape(name), GGML_TYPE_F32);
        // Nearest upsampling only copies input values, which is why zeros are passed here in place
        // of the defaults.
        expect_close(graph.compute(out), resampling_fixture().expected(name), 0, 0);
    }
}

TEST(ResamplingModulesTest, Refusals) {
    expect_error([] { Interpolate1dModule({0, 0, false}); }, "Interpolate1dConfig.output_frames must be positive");
    expect_error([] { NearestUpsample2dModule({0, 4}); }, "NearestUpsample2dConfig output dimensions must be positive");
    expect_error([] { NearestUpsample2dModule({4, -1}); }, "NearestUpsample2dConfig output dimensions must be positive");

    ModuleGraph graph;
    const TensorValue x3 = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, 2, 5}));
    const TensorValue x1 = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({5}));
    // The output length and the rank of x3 are both acceptable, so the mode alone causes this
    // failure.
    expect_error([&] { Interpolate1dModule({8, 2, false}).build(graph.context(), x3); },
                 "Unsupported Interpolate1d mode");
    // Rank 2 and rank 3 are both accepted; a bare [5] has too few dimensions.
    expect_error([&] { Interpolate1dModule({8, 0, false}).build(graph.context(), x1); },
                 "input rank mismatch: expected between 2 and 3, got 1");
    // Upsampling needs exactly rank 4, so an input with a single dimension missing is refused too.
    expect_error([&] { NearestUpsample2dModule({2, 2}).build(graph.context(), x3); },
                 "input rank mismatch: expected between 4 and 4, got 3");
}

}  // namespace
}  // namespace engine::modules
