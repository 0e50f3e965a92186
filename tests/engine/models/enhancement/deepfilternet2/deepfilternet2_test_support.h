#pragma once

// Shared by the DeepFilterNet2 tests: generated model directories (written once per test
// program, removed when it ends) and the loaded seeded model.

#include <map>
#include <memory>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_model.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/deepfilternet2_model_writer.h"
#include "tests/support/temp_directory.h"

namespace deepfilternet2_test {

using test_support::error_of;

// The seed the torch reference draws its checkpoint from.
inline constexpr std::uint64_t kModelSeed = 2027;

inline const std::filesystem::path& model_directory(model_writers::DeepFilterNet2ModelVariant variant) {
    static std::map<int, std::unique_ptr<test_support::TempDirectory>> directories;
    auto& directory = directories[static_cast<int>(variant)];
    if (!directory) {
        directory = std::make_unique<test_support::TempDirectory>("deepfilternet2");
        model_writers::write_deepfilternet2_model(directory->path(), kModelSeed, variant);
    }
    return directory->path();
}

// One loaded seeded model per test program: loading uploads about 9 MB.
inline const engine::audio::DeepFilterNet2Model& seeded_model() {
    static const engine::audio::DeepFilterNet2Model model = engine::audio::DeepFilterNet2Model::load_from_directory(
        model_directory(model_writers::DeepFilterNet2ModelVariant::seeded));
    return model;
}

}  // namespace deepfilternet2_test
