#pragma once

// Shared by the ZipEnhancer tests: generated model directories (written once per test program,
// removed when it ends), the loaded seeded model, the torch reference and a runner that
// computes one block of the network on the seeded weights.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"
#include "engine/models/enhancement/zipenhancer/zipformer_layer.h"
#include "engine/core/backend_graph.h"
#include "engine/io/json.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/seeded_values.h"
#include "tests/support/model_writers/zipenhancer_model_writer.h"
#include "tests/support/temp_directory.h"

namespace zipenhancer_test {

using test_support::error_of;

// The seed the torch reference draws its checkpoint from.
inline constexpr std::uint64_t kModelSeed = 4242;

// A model directory holding `checkpoint`, kept until the test program ends.
inline std::filesystem::path write_model(const model_writers::TensorFileBuilder& checkpoint) {
    static std::vector<std::unique_ptr<test_support::TempDirectory>> directories;
    directories.push_back(std::make_unique<test_support::TempDirectory>("zipenhancer"));
    model_writers::write_zipenhancer_model(directories.back()->path(), checkpoint);
    return directories.back()->path();
}

inline engine::audio::ZipEnhancerModel load_edited(const std::function<void(model_writers::TensorFileBuilder&)>& edit) {
    model_writers::TensorFileBuilder checkpoint = model_writers::zipenhancer_checkpoint(kModelSeed);
    edit(checkpoint);
    return engine::audio::ZipEnhancerModel::load_from_directory(write_model(checkpoint));
}

inline const std::filesystem::path& seeded_directory() {
    static const std::filesystem::path directory = write_model(model_writers::zipenhancer_checkpoint(kModelSeed));
    return directory;
}

// One loaded seeded model per test program.
inline const engine::audio::ZipEnhancerModel& seeded_model() {
    static const engine::audio::ZipEnhancerModel model =
        engine::audio::ZipEnhancerModel::load_from_directory(seeded_directory());
    return model;
}

inline const engine::io::json::Value& reference() {
    static const engine::io::json::Value value = engine::io::json::parse_file(
        std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "zipenhancer" / "zipenhancer_reference.json");
    return value;
}

inline std::vector<float> numbers(const engine::io::json::Value& array) {
    std::vector<float> out;
    for (const auto& value : array.as_array()) out.push_back(static_cast<float>(value.as_number()));
    return out;
}

inline std::vector<float> seeded_input(std::uint64_t seed, std::int64_t count) {
    return model_writers::SeededValues(seed).uniform(count, 1.0f);
}

using BlockBuilder = std::function<engine::core::TensorValue(engine::core::ModuleBuildContext&,
                                                             std::vector<engine::audio::zipenhancer::GraphConstant>&,
                                                             const engine::core::TensorValue&)>;

// Builds one block over an input of the given logical dims on the state's back end, fills its
// positional constants, computes it and returns its output values (row-major).
inline std::vector<float> run_block(const engine::audio::ZipEnhancerModelState& state,
                                    std::initializer_list<std::int64_t> dims, const std::vector<float>& input,
                                    const BlockBuilder& build, engine::core::TensorShape* output_shape = nullptr) {
    engine::core::GgmlContextPtr context(ggml_init(ggml_init_params{64ull * 1024 * 1024, nullptr, true}));
    engine::core::ModuleBuildContext build_context;
    build_context.ggml = context.get();
    build_context.label = "zipenhancer.test";
    const engine::core::TensorValue x =
        engine::core::make_tensor(build_context, GGML_TYPE_F32, engine::core::TensorShape::from_dims(dims));
    ggml_set_input(x.tensor);
    std::vector<engine::audio::zipenhancer::GraphConstant> constants;
    const engine::core::TensorValue y =
        engine::core::ensure_backend_addressable_layout(build_context, build(build_context, constants, x));
    ggml_set_output(y.tensor);
    ggml_cgraph* graph = ggml_new_graph_custom(context.get(), 16384, false);
    ggml_build_forward_expand(graph, y.tensor);
    // Constants of blocks the output does not reach still get memory to be filled.
    for (const auto& constant : constants) ggml_build_forward_expand(graph, constant.tensor);
    ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(state.backend.get()));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator, graph));
    engine::audio::zipenhancer::fill_graph_constants(constants);
    ggml_backend_tensor_set(x.tensor, input.data(), 0, input.size() * sizeof(float));
    EXPECT_EQ(engine::core::compute_backend_graph(state.backend.get(), graph, nullptr, "zipenhancer.test"),
              GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<std::size_t>(y.shape.num_elements()));
    ggml_backend_tensor_get(y.tensor, out.data(), 0, out.size() * sizeof(float));
    if (output_shape != nullptr) *output_shape = y.shape;
    ggml_gallocr_free(allocator);
    return out;
}

inline void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                            const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance) << label << " at " << i;
    }
}

}  // namespace zipenhancer_test
