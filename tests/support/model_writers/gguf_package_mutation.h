#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Copies of an engine GGUF container with one thing changed in its metadata, for tests that such
// packages are refused when they are loaded: one tensor's recorded logical shape
// ("vocalith.tensor_shapes", "vocalith.tensor_ranks") no longer describing its bytes, one tensor
// recorded under another name, or one embedded file with other contents. Only the metadata is
// written: the data section keeps the original's length as a hole, so a refusal has to come from
// what a loader checks before it reads a weight, and a copy of a package of gigabytes costs its
// header.

namespace model_writers {

enum class ShapeMutation {
    swapped,      // the first two unequal dims exchanged
    off_by_one,   // the outermost dim one larger
    inner_rank,   // a dim of 1 appended innermost
    outer_rank,   // a dim of 1 put in front (the ggml dims still agree)
};

const char* shape_mutation_name(ShapeMutation mutation);
// The shape after the change; empty when the change gives no other shape.
std::vector<std::int64_t> mutated_shape(std::vector<std::int64_t> shape, ShapeMutation mutation);

struct ShapeMutant {
    std::string tensor;  // logical name
    ShapeMutation mutation;
    std::vector<std::int64_t> shape;  // the recorded shape after the change
    bool ggml_dims_kept = false;      // the tensor's ggml dims still read as the new shape
};

// A damaged copy of a package and what is wrong with it.
struct DamagedPackage {
    std::string damage;
    std::filesystem::path path;
};

// One copy of the package for each of the usual ways a package is damaged, each named `stem`
// followed by "-<kind>.gguf": cut to half its length, its first tensor that has two unequal
// dims recorded with them swapped, and that tensor recorded under another name (missing).
std::vector<DamagedPackage> write_damaged_packages(const std::filesystem::path& original,
                                                   const std::filesystem::path& stem);

class GgufPackageMutator {
public:
    explicit GgufPackageMutator(const std::filesystem::path& original);
    ~GgufPackageMutator();
    GgufPackageMutator(const GgufPackageMutator&) = delete;
    GgufPackageMutator& operator=(const GgufPackageMutator&) = delete;

    // Every change of the given kinds that gives another shape, tensor by tensor in file order
    // (a swap needs two unequal dims, a new rank a rank below four).
    std::vector<ShapeMutant> mutants(const std::vector<ShapeMutation>& kinds) const;
    // The original with that one shape recorded instead.
    void write(const ShapeMutant& mutant, const std::filesystem::path& target) const;
    // The original with one tensor recorded under another logical name, so that a loader asking
    // for the tensor by its name finds none.
    void write_renamed(const std::string& tensor, const std::string& name, const std::filesystem::path& target) const;
    // The names of the embedded files, in stored order.
    std::vector<std::string> embedded_files() const;
    // The original with the embedded file of that name holding `contents` instead.
    void write_with_file(const std::string& name, const std::string& contents,
                         const std::filesystem::path& target) const;

private:
    // The context's metadata, then a hole as long as the original's data section.
    void write_metadata(const std::filesystem::path& target) const;

    struct Layout;
    std::unique_ptr<Layout> layout_;
};

}  // namespace model_writers
