/*
 * Takes weights through a disk round trip: the entry helpers pack float vectors into named
 * safetensors entries, and WeightFile writes them to a temporary file, opens it as a tensor source
 * and keeps a CPU weight store beside it. The constructor loads nothing into the store; a test
 * does that from source(). Both accessors return references into the object, so it must outlive
 * their users.
 */
#pragma once

// Weights as the model families receive them: written to a safetensors file with the engine's
// own writer, read back through a tensor source into a weight store on the CPU back end.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/io/safetensors.h"
#include "ggml.h"

namespace engine::modules::testing {

inline io::SafeTensorWriteEntry f32_entry(const std::string& name, std::vector<std::int64_t> shape,
                                          const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return {name, "F32", std::move(shape), std::move(bytes)};
}

inline io::SafeTensorWriteEntry f16_entry(const std::string& name, std::vector<std::int64_t> shape,
                                          const std::vector<float>& values) {
    std::vector<ggml_fp16_t> half(values.size());
    // Narrows before the byte copy: three values give 6 bytes here against 12 in f32_entry,
    // rounded to what F16 can hold.
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(values.size()));
    std::vector<std::uint8_t> bytes(half.size() * sizeof(ggml_fp16_t));
    std::memcpy(bytes.data(), half.data(), bytes.size());
    return {name, "F16", std::move(shape), std::move(bytes)};
}

class WeightFile {
public:
    explicit WeightFile(const std::vector<io::SafeTensorWriteEntry>& entries) {
        // Null unless a test is running, so construct this only inside one. Two objects in the
        // same test would get the same path.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::path(::testing::TempDir()) /
                (std::string("modules_") + info->test_suite_name() + "_" + info->name() + ".safetensors");
        io::write_safetensors_file(path_, entries);
        source_ = assets::open_tensor_source(path_);
    }
    ~WeightFile() {
        // Members are destroyed only after this body, so the source is dropped by hand to be gone
        // before its file.
        source_.reset();
        std::filesystem::remove(path_);
    }
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    const assets::TensorSource& source() const { return *source_; }
    core::BackendWeightStore& store() { return store_; }

private:
    std::filesystem::path path_;
    assets::TensorSourcePtr source_;
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    // Declared after backend_, whose raw pointer it takes, so it is also destroyed first.
    core::BackendWeightStore store_{backend_.get(), core::BackendType::cpu, "weights", 256 * 1024};
};

}  // namespace engine::modules::testing
