#pragma once

// Tiny HiFT checkpoints written to a temporary file by the shared model writer and loaded on the
// CPU back end.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/assets/open_tensor_source.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"
#include "tests/support/model_writers/hift_model_writer.h"

namespace engine::modules::testing {

class HiftCheckpoint {
public:
    // `edit` may change tensors of the generated checkpoint before it is written.
    HiftCheckpoint(const HiftVocoderConfig& config, std::uint64_t seed,
                   const std::function<void(model_writers::TensorFileBuilder&)>& edit = {}) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "hift_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".safetensors";
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        model_writers::TensorFileBuilder builder(seed);
        model_writers::add_hift_vocoder_tensors(builder, config);
        if (edit) edit(builder);
        builder.write(path_);
    }
    ~HiftCheckpoint() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    HiftCheckpoint(const HiftCheckpoint&) = delete;
    HiftCheckpoint& operator=(const HiftCheckpoint&) = delete;

    const std::filesystem::path& path() const { return path_; }
    assets::TensorSourcePtr source() const { return assets::open_tensor_source(path_); }

private:
    std::filesystem::path path_;
};

inline core::BackendConfig hift_test_backend(std::int32_t threads = 2) {
    core::BackendConfig backend;
    backend.threads = threads;
    return backend;
}

inline HiftVocoderComponent load_hift(const HiftCheckpoint& checkpoint, const HiftVocoderConfig& config) {
    return HiftVocoderComponent::load_from_tensor_source(checkpoint.source(), hift_test_backend(), config);
}

}  // namespace engine::modules::testing
