#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets/tensor_source.h"

// The shapes a network reads its tensors at, stated from its configuration before any weight is
// read, so that a load can compare a package's recorded shapes (metadata only, never the data)
// and name the tensor that disagrees instead of leaving it to the first session or synthesis.

namespace engine::assets {

struct ExpectedTensorShape {
    std::string name;
    std::vector<std::int64_t> shape;
};

// A network's table, built in the order its loader reads: the kinds of tensor its layers hold.
class ExpectedTensorShapes {
public:
    void add(std::string name, std::vector<std::int64_t> shape);
    // "<name>.weight" [out, in] and, with a bias, "<name>.bias" [out].
    void linear(const std::string& name, std::int64_t out, std::int64_t in, bool with_bias = true);
    // "<name>.weight" [out, in, kernel] and "<name>.bias" [out].
    void conv1d(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel);
    // "<name>.weight" and "<name>.bias", both [width].
    void layer_norm(const std::string& name, std::int64_t width);
    void append(const ExpectedTensorShapes& other);

    const std::vector<ExpectedTensorShape>& entries() const& { return entries_; }
    // A temporary table hands its entries over, so a loop over a table made in place stays valid.
    std::vector<ExpectedTensorShape> entries() && { return std::move(entries_); }

private:
    std::vector<ExpectedTensorShape> entries_;
};

// Every tensor of the table the source holds must be recorded with exactly that shape ("tensor
// shape mismatch for <name>"). A tensor the source lacks is left to the component that reads it
// (some layouts store one of two alternatives).
void check_present_tensor_shapes(const TensorSource& source, const ExpectedTensorShapes& table);

// A count a configuration gives for a repeated part (layers, codebooks). Each one holds tensors of
// its own, so a count past the source's tensors can only come from a damaged configuration; it is
// refused before a table is built from it ("<what> (<count>) is more than the <n> tensors of the
// package"), so a package cannot make a load spend memory on entries it does not hold.
void require_count_within_tensors(const TensorSource& source, const std::string& what, std::int64_t count);

}  // namespace engine::assets
