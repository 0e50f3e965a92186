#pragma once

// A generated checkpoint written to a temporary safetensors file for the life of the object,
// shareable across the tests of a suite (no dependence on the running test's name).

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/assets/open_tensor_source.h"
#include "engine/io/json.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace engine::modules::testing {

class GeneratedCheckpoint {
public:
    GeneratedCheckpoint(const std::string& name, const model_writers::TensorFileBuilder& builder) {
        path_ = std::filesystem::temp_directory_path() /
                ("quillmarsh_" + name + "_" + std::to_string(::getpid()) + ".safetensors");
        builder.write(path_);
    }
    ~GeneratedCheckpoint() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    GeneratedCheckpoint(const GeneratedCheckpoint&) = delete;
    GeneratedCheckpoint& operator=(const GeneratedCheckpoint&) = delete;

    const std::filesystem::path& path() const { return path_; }
    assets::TensorSourcePtr source() const { return assets::open_tensor_source(path_); }

private:
    std::filesystem::path path_;
};

// Runs `call`, which must throw std::runtime_error with exactly `message`.
inline void expect_failure(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure; expected \"" << message << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

inline std::vector<float> json_floats(const io::json::Value& array) {
    std::vector<float> out;
    for (const auto& v : array.as_array()) out.push_back(static_cast<float>(v.as_number()));
    return out;
}

}  // namespace engine::modules::testing
