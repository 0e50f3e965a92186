/*
 * Runs one set of checks over four embedding lookups, each of which turns integer indices into
 * rows of a weight table. The modules have different types, so each is wrapped in a common
 * function signature and kept in a table that the tests loop over. The tests compare looked-up
 * rows with the fixture, check the refusal messages and their order, and confirm output shapes for
 * a larger table without computing it.
 */
#include "engine/modules/embeddings/embedding_modules.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::ModuleBuildContext;
using namespace testing;

const Fixture& fixture() { return fixture_file("embeddings.json"); }

using Lookup = std::function<TensorValue(ModuleBuildContext&, const TensorValue&, const TensorValue&)>;

// The lambda holds its own copy of the module, so the temporary passed in may go away. That copy
// is const inside the lambda, which means a module can be wrapped only if its build is a const
// method.
template <typename Module>
Lookup lookup_with(Module module) {
    return [module](ModuleBuildContext& context, const TensorValue& indices, const TensorValue& weight) {
        return module.build(context, indices, weight);
    };
}

// The three variants delegate to Embedding and must give exactly its rows.
const std::pair<const char*, Lookup> kLookups[] = {
    {"Embedding", lookup_with(EmbeddingModule({10, 4}))},
    {"PitchEmbed", lookup_with(PitchEmbedModule({10, 4}))},
    {"EnergyEmbed", lookup_with(EnergyEmbedModule({10, 4}))},
    {"CodebookLookup", lookup_with(CodebookLookupModule({10, 4}))},
};

TEST(EmbeddingModulesTest, RowsOfF32AndF16Tables) {
    for (const auto& [module, lookup] : kLookups) {
        for (const char* name : {"indices_rank1", "indices_rank2", "indices_rank3"}) {
            for (const ggml_type table_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                SCOPED_TRACE(std::string(module) + " " + name + " " + ggml_type_name(table_type));
                ModuleGraph graph;
                const TensorValue out = lookup(graph.context(), fixture().input_i32(graph, name, "indices"),
                                               fixture().input(graph, "table", "weight", table_type));
                expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
                // The output is F32 for both table types, but storing the weights as F16 rounds
                // them first. The half precision table therefore has its own reference output.
                const char* reference = table_type == GGML_TYPE_F32 ? "output" : "output_f16_table";
                // A lookup copies rows and does no arithmetic on them, so the comparison allows no
                // tolerance.
                expect_close(graph.compute(out), fixture().expected(name, reference), 0, 0);
            }
        }
    }
}

TEST(EmbeddingModulesTest, Refusals) {
    ModuleGraph graph;
    const auto table = [&](std::int64_t rows, std::int64_t width) {
        return graph.input(TensorShape::from_dims({rows, width}),
                           std::vector<float>(static_cast<std::size_t>(rows * width), 0.0f));
    };
    const TensorValue weight = table(10, 4);
    // Index 0 is a valid row and [2, 5] an accepted shape, so these ids cannot cause the refusal
    // when the table is the operand at fault.
    const TensorValue ids = graph.input_i32(TensorShape::from_dims({2, 5}), std::vector<std::int32_t>(10, 0));
    // These ids have the right type, so they pass the type check and fail on rank alone.
    const TensorValue ids_rank4 =
        graph.input_i32(TensorShape::from_dims({1, 1, 1, 2}), std::vector<std::int32_t>(2, 0));
    // F32 ids of a rank no lookup accepts: the type is named first.
    const TensorValue float_ids = graph.input(TensorShape::from_dims({1, 1, 1, 2}), {0.0f, 1.0f});
    for (const auto& [module, lookup] : kLookups) {
        SCOPED_TRACE(module);
        // The init capture gives the lambda a real reference to name, since lookup is a structured
        // binding, which some compilers will not capture implicitly.
        expect_error([&, &lookup = lookup] { lookup(graph.context(), float_ids, weight); },
                     "Embedding indices must be GGML_TYPE_I32");
        expect_error([&, &lookup = lookup] { lookup(graph.context(), ids_rank4, weight); },
                     "indices rank mismatch: expected between 1 and 3, got 4");
        // The row count matches the configured 10 and only the width differs, 5 against 4.
        expect_error([&, &lookup = lookup] { lookup(graph.context(), ids, table(10, 5)); },
                     "weight shape mismatch: expected [10, 4], got [10, 5]");
    }
    // Sizes are checked when a module is constructed, so no graph is needed. Zero and negative
    // values are both refused, for either dimension.
    expect_error([] { EmbeddingModule({0, 4}); }, "EmbeddingConfig dimensions must be positive");
    expect_error([] { EmbeddingModule({4, -1}); }, "EmbeddingConfig dimensions must be positive");
    // The three variants report IndexedEmbeddingConfig where EmbeddingModule reports
    // EmbeddingConfig, so the message shows which kind of config was wrong.
    expect_error([] { PitchEmbedModule({0, 4}); }, "IndexedEmbeddingConfig dimensions must be positive");
    expect_error([] { EnergyEmbedModule({4, 0}); }, "IndexedEmbeddingConfig dimensions must be positive");
    expect_error([] { CodebookLookupModule({-1, 4}); }, "IndexedEmbeddingConfig dimensions must be positive");
}

TEST(EmbeddingModulesTest, LargeTableShapes) {
    ModuleGraph graph;
    // These tensors are given no data and the graph is never computed; only shapes and types are
    // read. That spares the test from filling 1024 * 512 floats.
    const TensorValue weight = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1024, 512}));
    const TensorValue ids = core::make_tensor(graph.context(), GGML_TYPE_I32, TensorShape::from_dims({2, 5}));
    const TensorValue single = core::make_tensor(graph.context(), GGML_TYPE_I32, TensorShape::from_dims({7}));
    // The output shape is the index shape with the table width added at the end: [2, 5] gives [2,
    // 5, 512], and [7] below gives [7, 512].
    expect_consistent(CodebookLookupModule({1024, 512}).build(graph.context(), ids, weight),
                      TensorShape::from_dims({2, 5, 512}), GGML_TYPE_F32);
    expect_consistent(EmbeddingModule({1024, 512}).build(graph.context(), single, weight),
                      TensorShape::from_dims({7, 512}), GGML_TYPE_F32);
}

}  // namespace
}  // namespace engine::modules
