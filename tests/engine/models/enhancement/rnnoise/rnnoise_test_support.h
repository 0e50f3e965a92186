#pragma once

// Shared by the RNNoise tests: generated checkpoints (written once per test program), the
// committed references, and small helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "engine/io/json.h"
#include "tests/support/model_writers/rnnoise_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

namespace rnnoise_test {

// The seed the torch reference draws its checkpoint from.
inline constexpr std::uint64_t kModelSeed = 2026;

inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Written once per test program under a name of its own (test programs run in parallel) and
// removed when the program ends.
inline std::filesystem::path model_path(model_writers::RnnoiseModelVariant variant) {
    struct Files {
        std::filesystem::path paths[3];
        ~Files() {
            for (const auto& path : paths) {
                std::error_code ignored;
                if (!path.empty()) std::filesystem::remove(path, ignored);
            }
        }
    };
    static Files files;
    std::filesystem::path& path = files.paths[static_cast<int>(variant)];
    if (path.empty()) {
        const std::string name = "rnnoise_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(static_cast<int>(variant)) + ".safetensors";
        const std::filesystem::path target = std::filesystem::path(::testing::TempDir()) / name;
        model_writers::write_rnnoise_model(target, kModelSeed, variant);
        path = target;
    }
    return path;
}

inline std::filesystem::path seeded_model() { return model_path(model_writers::RnnoiseModelVariant::seeded); }

inline const engine::io::json::Value& fixture(const std::string& name) {
    static std::map<std::string, engine::io::json::Value> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) {
        found = loaded
                    .emplace(name, engine::io::json::parse_file(std::filesystem::path(QUILLMARSH_FIXTURES_DIR) /
                                                                "rnnoise" / name))
                    .first;
    }
    return found->second;
}

inline std::vector<float> numbers(const engine::io::json::Value& array) {
    std::vector<float> out;
    for (const auto& value : array.as_array()) out.push_back(static_cast<float>(value.as_number()));
    return out;
}

// Uniform noise in [-scale, scale) from a seed.
inline std::vector<float> noise(std::size_t count, float scale, std::uint64_t seed) {
    return model_writers::SeededValues(seed).uniform(static_cast<std::int64_t>(count), scale);
}

inline float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

}  // namespace rnnoise_test
