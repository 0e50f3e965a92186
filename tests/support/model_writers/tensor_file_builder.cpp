/*
 * Keeps a list of named tensors as raw bytes and hands the whole list to the engine's safetensors
 * writer. The random adders draw from the builder's seeded stream and then go through add, which
 * checks the number of values against the dims before it stores anything. Entries stay in the
 * order they were added, also when one is replaced or removed.
 */
#include "tests/support/model_writers/tensor_file_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "ggml.h"

namespace model_writers {

// The product starts from a 64-bit 1, so it is computed in 64 bits and empty dims, a scalar, count
// as 1 element. {2, 3} gives 6, and a dim of 0 gives 0.
std::int64_t element_count(const std::vector<std::int64_t>& dims) {
    return std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>());
}

namespace {

// An empty vector's data() may be null, and memcpy from null is undefined even for 0 bytes.
void copy_bytes(std::vector<std::uint8_t>& to, const void* from) {
    if (!to.empty()) std::memcpy(to.data(), from, to.size());
}

}  // namespace

void TensorFileBuilder::add(const std::string& name, const std::vector<std::int64_t>& dims,
                            const std::vector<float>& values) {
    if (static_cast<std::int64_t>(values.size()) != element_count(dims)) {
        throw std::invalid_argument("tensor " + name + " has values for another shape");
    }
    engine::io::SafeTensorWriteEntry entry{name, "F32", dims, {}};
    if (!layout_only_) {
        // The buffer must get its size first, because copy_bytes takes the length from the
        // destination.
        entry.data.resize(values.size() * sizeof(float));
        copy_bytes(entry.data, values.data());
    }
    entries_.push_back(std::move(entry));
}

void TensorFileBuilder::add_bf16(const std::string& name, const std::vector<std::int64_t>& dims,
                                 const std::vector<float>& values) {
    if (static_cast<std::int64_t>(values.size()) != element_count(dims)) {
        throw std::invalid_argument("tensor " + name + " has values for another shape");
    }
    std::vector<ggml_bf16_t> half(values.size());
    ggml_fp32_to_bf16_row_ref(values.data(), half.data(), static_cast<std::int64_t>(values.size()));
    engine::io::SafeTensorWriteEntry entry{name, "BF16", dims, {}};
    entry.data.resize(half.size() * sizeof(ggml_bf16_t));
    copy_bytes(entry.data, half.data());
    entries_.push_back(std::move(entry));
}

void TensorFileBuilder::replace(const std::string& name, const std::vector<float>& values) {
    for (engine::io::SafeTensorWriteEntry& entry : entries_) {
        if (entry.name != name) continue;
        // Compares bytes, not dims: an F32 tensor of {2, 3} holds 24 bytes, so 6 floats fit and 5
        // throw.
        if (entry.data.size() != values.size() * sizeof(float)) {
            throw std::invalid_argument("tensor " + name + " has values for another shape");
        }
        copy_bytes(entry.data, values.data());
        return;
    }
    throw std::invalid_argument("tensor " + name + " was not added");
}

void TensorFileBuilder::add_random(const std::string& name, const std::vector<std::int64_t>& dims, float scale) {
    // Returns before the draw, so the values of a large tensor are never allocated.
    if (layout_only_) {
        entries_.push_back({name, "F32", dims, {}});
        return;
    }
    add(name, dims, values_.uniform(element_count(dims), scale));
}

void TensorFileBuilder::add_random_between(const std::string& name, const std::vector<std::int64_t>& dims, float low,
                                           float high) {
    if (layout_only_) {
        entries_.push_back({name, "F32", dims, {}});
        return;
    }
    add(name, dims, values_.uniform_between(element_count(dims), low, high));
}

void TensorFileBuilder::remove(const std::string& name) {
    // Erases every entry of that name, and does nothing when there is none, where replace would
    // throw.
    std::erase_if(entries_, [&](const engine::io::SafeTensorWriteEntry& entry) { return entry.name == name; });
}

void TensorFileBuilder::write(const std::filesystem::path& path) const {
    if (layout_only_) throw std::logic_error("a layout builder holds no values to write");
    engine::io::write_safetensors_file(path, entries_);
}

}  // namespace model_writers
