/*
 * Writes small vocoder checkpoints to disk and gives tests the helpers to load them, make inputs
 * for them and read stored references. A test builds a checkpoint from a config and normally loads
 * it with the same config, so that the tensors written match those looked up. The checkpoint
 * object owns its file, which is removed when the object goes out of scope.
 */
#pragma once

// Tiny HiFT checkpoints written to a temporary file by the shared model writer
// and loaded on the CPU back end.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/assets/open_tensor_source.h"
#include "engine/io/json.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "tests/support/unique_test_file.h"

namespace engine::modules::testing {

class HiftCheckpoint {
public:
    // `edit` may change tensors of the generated checkpoint before it is written.
    HiftCheckpoint(const HiftVocoderConfig& config, std::uint64_t seed,
                   const std::function<void(model_writers::TensorFileBuilder&)>& edit = {}) {
        path_ = test_support::unique_test_file("hift", this, ".safetensors");
        model_writers::TensorFileBuilder builder(seed);
        model_writers::add_hift_vocoder_tensors(builder, config);
        // Runs after the config's own tensors are added and before the write, so the edit sees the
        // full set. An empty std::function tests false and is skipped.
        if (edit) edit(builder);
        builder.write(path_);
    }
    ~HiftCheckpoint() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // Two copies would share one path, and the first to be destroyed would delete the other's
    // file.
    HiftCheckpoint(const HiftCheckpoint&) = delete;
    HiftCheckpoint& operator=(const HiftCheckpoint&) = delete;

    const std::filesystem::path& path() const { return path_; }
    assets::TensorSourcePtr source() const { return assets::open_tensor_source(path_); }

private:
    std::filesystem::path path_;
};

// Runs `call`, which must fail with exactly `message`.
inline void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
    // An exception not derived from std::runtime_error passes through and fails the calling test.
    // Both failures recorded here are non-fatal, so a loop over cases goes on.
    try {
        call();
        ADD_FAILURE() << "no failure; expected \"" << message << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

inline core::BackendConfig hift_test_backend(std::int32_t threads = 2) {
    core::BackendConfig backend;
    backend.threads = threads;
    return backend;
}

inline HiftVocoderComponent load_hift(const HiftCheckpoint& checkpoint, const HiftVocoderConfig& config) {
    return HiftVocoderComponent::load_from_tensor_source(checkpoint.source(), hift_test_backend(), config);
}

constexpr std::int64_t kMels = 80;
constexpr std::int64_t kHarmonics = 9;
constexpr std::int64_t kSamplesPerFrame = 480;

// Mel in [-4, 1) and supplied random values in [0, 1), drawn as the fixture
// generator draws them.
struct HiftInputs {
    std::vector<float> mel;
    std::vector<float> noise;
};

inline HiftInputs make_inputs(std::uint64_t seed, std::int64_t frames) {
    model_writers::SeededValues values(seed);
    HiftInputs inputs;
    // Mel comes before noise because both draw on one seeded sequence. A draw in [-2.5, 2.5) less
    // 1.5 lands in [-4, 1).
    inputs.mel = values.uniform(kMels * frames, 2.5f);
    for (float& v : inputs.mel) v -= 1.5f;
    // One frame takes 9 + 9·480 = 4329 values.
    inputs.noise = values.uniform(kHarmonics + kHarmonics * kSamplesPerFrame * frames, 0.5f);
    for (float& v : inputs.noise) v += 0.5f;
    return inputs;
}

inline io::json::Value hift_reference(const std::string& name) {
    return io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/hift/" + name + ".json");
}

inline std::vector<float> reference_floats(const io::json::Value& array) {
    std::vector<float> out;
    for (const auto& v : array.as_array()) out.push_back(static_cast<float>(v.as_number()));
    return out;
}

}  // namespace engine::modules::testing
