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

#include "tests/support/error_of.h"
#include "tests/support/model_writers/gguf_package_mutation.h"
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

}  // namespace test_support
