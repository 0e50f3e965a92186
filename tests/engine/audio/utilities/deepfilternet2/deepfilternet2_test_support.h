#pragma once

// Shared by the DeepFilterNet2 tests: generated model directories (written once per test
// program, removed when it ends) and small helpers.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "engine/audio/utilities/deepfilternet2/deepfilternet2_model.h"
#include "tests/support/model_writers/deepfilternet2_model_writer.h"

namespace deepfilternet2_test {

// The seed the torch reference draws its checkpoint from.
inline constexpr std::uint64_t kModelSeed = 2027;

inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// A directory per variant (test programs run in parallel, so each has names of its own).
inline std::filesystem::path model_directory(model_writers::DeepFilterNet2ModelVariant variant) {
    struct Directories {
        std::map<int, std::filesystem::path> paths;
        ~Directories() {
            for (const auto& entry : paths) {
                std::error_code ignored;
                std::filesystem::remove_all(entry.second, ignored);
            }
        }
    };
    static Directories directories;
    std::filesystem::path& path = directories.paths[static_cast<int>(variant)];
    if (path.empty()) {
        const std::string name =
            "deepfilternet2_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(variant));
        const std::filesystem::path target = std::filesystem::path(::testing::TempDir()) / name;
        model_writers::write_deepfilternet2_model(target, kModelSeed, variant);
        path = target;
    }
    return path;
}

// One loaded seeded model per test program: loading uploads about 9 MB.
inline const engine::audio::DeepFilterNet2Model& seeded_model() {
    static const engine::audio::DeepFilterNet2Model model = engine::audio::DeepFilterNet2Model::load_from_directory(
        model_directory(model_writers::DeepFilterNet2ModelVariant::seeded));
    return model;
}

}  // namespace deepfilternet2_test
