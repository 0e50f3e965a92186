#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/io/safetensors.h"
#include "tests/support/model_writers/seeded_values.h"

namespace model_writers {

// Collects F32 tensors (dims outermost first) and writes them as one safetensors file through
// the engine's writer. Random tensors draw from the builder's own seeded stream, in the order
// they are added.
class TensorFileBuilder {
public:
    explicit TensorFileBuilder(std::uint64_t seed) : values_(seed) {}

    // A builder that records names and shapes only: random tensors draw nothing and no entry
    // holds data, so the layout of a full-size network costs no memory. It cannot be written.
    static TensorFileBuilder layout() {
        TensorFileBuilder builder(0);
        builder.layout_only_ = true;
        return builder;
    }

    void add(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& values);
    // Uniform in [-scale, scale).
    void add_random(const std::string& name, const std::vector<std::int64_t>& dims, float scale);
    // Uniform in [low, high).
    void add_random_between(const std::string& name, const std::vector<std::int64_t>& dims, float low, float high);

    // Stored as BF16: each value rounded to the nearest BF16 value, ties to even.
    void add_bf16(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& values);

    // Drops a tensor already added; the random stream stays where it is, so the other tensors
    // keep their values.
    void remove(const std::string& name);

    // New values for a tensor already added, of the same element count.
    void replace(const std::string& name, const std::vector<float>& values);

    SeededValues& values() { return values_; }
    const std::vector<engine::io::SafeTensorWriteEntry>& entries() const { return entries_; }
    void write(const std::filesystem::path& path) const;

private:
    SeededValues values_;
    bool layout_only_ = false;
    std::vector<engine::io::SafeTensorWriteEntry> entries_;
};

std::int64_t element_count(const std::vector<std::int64_t>& dims);

}  // namespace model_writers
