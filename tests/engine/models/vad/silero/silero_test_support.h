#pragma once

// Shared by the Silero tests: generated weights of the right shapes, the committed signals and
// the ONNX Runtime reference, and a CPU execution context.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/audio/mono_conversion.h"
#include "engine/core/execution_context.h"
#include "engine/io/json.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace silero_test {

// The message of what the call throws, or "no error".
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

struct TensorSpec {
    const char* name;
    std::vector<std::int64_t> dims;
};

// The fifteen tensors of the weights file, in the runtime's reading order.
inline const std::vector<TensorSpec>& silero_tensor_specs() {
    static const std::vector<TensorSpec> specs = {
        {"stft_conv.weight", {258, 1, 256}}, {"conv1.weight", {128, 129, 3}},   {"conv1.bias", {128}},
        {"conv2.weight", {64, 128, 3}},      {"conv2.bias", {64}},              {"conv3.weight", {64, 64, 3}},
        {"conv3.bias", {64}},                {"conv4.weight", {128, 64, 3}},    {"conv4.bias", {128}},
        {"lstm_cell.weight_ih", {512, 128}}, {"lstm_cell.weight_hh", {512, 128}}, {"lstm_cell.bias_ih", {512}},
        {"lstm_cell.bias_hh", {512}},        {"final_conv.weight", {1, 128, 1}}, {"final_conv.bias", {1}},
    };
    return specs;
}

// Random weights of the right shapes, without the named tensors.
inline void write_generated_weights(const std::filesystem::path& path, const std::vector<std::string>& omitted = {}) {
    model_writers::TensorFileBuilder builder(64);
    for (const TensorSpec& spec : silero_tensor_specs()) {
        if (std::find(omitted.begin(), omitted.end(), spec.name) == omitted.end()) {
            builder.add_random(spec.name, spec.dims, 0.1f);
        }
    }
    std::filesystem::create_directories(path.parent_path());
    builder.write(path);
}

// A fresh directory under the test temporary directory, removed first if it exists.
inline std::filesystem::path fresh_directory(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("silero_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline engine::core::ExecutionContext cpu_context(std::int32_t threads = 1) {
    engine::core::BackendConfig config;
    config.threads = threads;
    return engine::core::ExecutionContext(config);
}

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "silero" / name;
}

inline std::vector<float> read_signal(const std::string& name) {
    return engine::audio::read_wav_f32_as_mono_linear_resampled(fixture(name), 16000);
}

inline std::vector<float> numbers(const engine::io::json::Value& array) {
    std::vector<float> out;
    for (const auto& value : array.as_array()) out.push_back(static_cast<float>(value.as_number()));
    return out;
}

inline const engine::io::json::Value& reference() {
    static const engine::io::json::Value value = engine::io::json::parse_file(fixture("onnxruntime_reference.json"));
    return value;
}

#ifdef QUILLMARSH_SILERO_MODEL_DIR
// The real v5 model converted by the set-up test.
inline std::filesystem::path real_model_dir() { return QUILLMARSH_SILERO_MODEL_DIR; }
#endif

}  // namespace silero_test
