#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets/gguf_container_format.h"
#include "tests/engine/assets/gguf_test_file.h"
#include "tests/engine/io/scratch_directory.h"
#include "tests/engine/sampling/scoped_environment.h"

namespace assets_test {

// A scratch directory that is also the system temporary directory, so the unpacking cache
// of each test starts empty and is removed with it.
class SidecarCacheTest : public io_test::ScratchDirectoryTest {
protected:
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        std::filesystem::create_directories(root_ / "tmp");
        temp_ = std::make_unique<sampling_test::ScopedEnvironment>("TMPDIR", (root_ / "tmp").native());
    }
    void TearDown() override {
        temp_.reset();
        ScratchDirectoryTest::TearDown();
    }

    // A GGUF with one tensor and the given files in the byte-array form.
    std::filesystem::path write_model(const std::filesystem::path& path,
                                      const std::vector<std::pair<std::string, std::string>>& files) const {
        GgufTestFile file;
        std::vector<std::string> names;
        std::vector<std::uint64_t> offsets{0};
        std::vector<std::uint8_t> data;
        for (const auto& [name, contents] : files) {
            names.push_back(name);
            data.insert(data.end(), contents.begin(), contents.end());
            offsets.push_back(data.size());
        }
        if (!files.empty()) {
            file.set_strings("vocalith.embedded_files.names", names);
            file.set_array("vocalith.embedded_files.offsets", GGUF_TYPE_UINT64, offsets);
            file.set_array("vocalith.embedded_files.data", GGUF_TYPE_UINT8, data);
        }
        file.add_tensor("w", GGML_TYPE_F32, {1}, std::vector<std::uint8_t>(4));
        std::filesystem::create_directories(path.parent_path());
        return file.write(path);
    }

    std::unique_ptr<sampling_test::ScopedEnvironment> temp_;
};

}  // namespace assets_test
