#pragma once

// Every recorded-shape mutant of a generated package, loaded by a family's own load: each must
// end in a load error. Mutants whose ggml dims disagree with the recorded shape are refused by
// the GGUF source itself, with its message; a new rank of 1 in front (or around a shape of ones)
// leaves the ggml dims as they were, so only the family's own shapes can refuse it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "engine/assets/expected_tensor_shapes.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/gguf_package_mutation.h"
#include "tests/support/model_writers/synthetic_package.h"
#include "tests/support/scoped_temporary_directory.h"

namespace test_support {

// `covered` picks the mutants a family refuses (all when empty). A mutant whose ggml dims are
// kept is refused with an error naming the tensor, unless `own_messages` gives the family's own
// message for that tensor ("<component>/<name>").
inline void expect_every_shape_mutant_refused(
    const std::filesystem::path& package, const std::filesystem::path& scratch,
    const std::function<void(const std::filesystem::path&)>& load,
    const std::function<bool(const model_writers::ShapeMutant&)>& covered = {},
    const std::map<std::string, std::string>& own_messages = {}) {
    using model_writers::ShapeMutation;
    const ScopedTemporaryDirectory temporary(scratch / "tmp");
    const model_writers::GgufPackageMutator mutator(package);
    const std::filesystem::path mutant_path = scratch / "mutant.gguf";
    std::size_t count = 0;
    for (const model_writers::ShapeMutant& mutant :
         mutator.mutants({ShapeMutation::swapped, ShapeMutation::off_by_one, ShapeMutation::inner_rank,
                          ShapeMutation::outer_rank})) {
        if (covered && !covered(mutant)) continue;
        mutator.write(mutant, mutant_path);
        const std::string error = error_of([&] { load(mutant_path); });
        const std::string label = mutant.tensor + " " + model_writers::shape_mutation_name(mutant.mutation);
        if (mutant.ggml_dims_kept) {
            const auto own = own_messages.find(mutant.tensor);
            if (own != own_messages.end()) {
                EXPECT_EQ(error, own->second) << label;
            } else {
                // The family names the tensor within its component.
                const std::string name = mutant.tensor.substr(mutant.tensor.find('/') + 1);
                EXPECT_NE(error.find(name), std::string::npos) << label << ": " << error;
            }
        } else {
            EXPECT_EQ(error, "GGUF tensor dimensions do not match the recorded shape: " + mutant.tensor) << label;
        }
        ++count;
    }
    EXPECT_GT(count, 0u);
}

// Every tensor of a generated component is in the network's table at its written shape: the
// writers lay out real checkpoints, so a table that disagrees would refuse a real package.
inline void expect_table_holds_component(const model_writers::SyntheticComponent& component,
                                         const engine::assets::ExpectedTensorShapes& table) {
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const engine::assets::ExpectedTensorShape& entry : table.entries()) shapes.emplace(entry.name, entry.shape);
    for (const model_writers::SyntheticTensor& tensor : component.tensors) {
        const auto found = shapes.find(tensor.name);
        ASSERT_NE(found, shapes.end()) << component.prefix << "/" << tensor.name;
        EXPECT_EQ(found->second, tensor.shape) << component.prefix << "/" << tensor.name;
    }
}

// Each tensor of a generated component alone, its shape changed as a damaged package would
// record it (dims swapped, a leading rank of 1, the outermost dim one larger), in memory: the
// check against the network's table names it.
inline void expect_every_table_mutant_refused(const model_writers::SyntheticComponent& component,
                                              const engine::assets::ExpectedTensorShapes& table) {
    using model_writers::ShapeMutation;
    for (const model_writers::SyntheticTensor& tensor : component.tensors) {
        for (const ShapeMutation mutation : {ShapeMutation::swapped, ShapeMutation::outer_rank, ShapeMutation::off_by_one}) {
            std::vector<std::int64_t> shape = model_writers::mutated_shape(tensor.shape, mutation);
            if (shape.empty()) continue;
            model_writers::SyntheticComponent alone{component.prefix, {tensor}};
            alone.tensors.front().shape = std::move(shape);
            const std::string error = error_of([&] {
                engine::assets::check_present_tensor_shapes(*model_writers::make_synthetic_tensor_source(alone, 1), table);
            });
            EXPECT_EQ(error, "tensor shape mismatch for " + tensor.name)
                << component.prefix << " " << model_writers::shape_mutation_name(mutation);
        }
    }
}

}  // namespace test_support
