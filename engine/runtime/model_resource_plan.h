#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine::runtime {

// Memory one accelerator engine file needs, in bytes.
struct ModelEngineRequirement {
    std::string path;
    std::uint64_t bytes = 0;
};

// The engine memory a model needs: per file, and in all (the sum of the files, which a family
// may cap, though never below its largest engine). Empty for models without engine files.
struct ModelResourcePlan {
    std::vector<ModelEngineRequirement> engines;
    std::uint64_t total_bytes = 0;
};

}  // namespace engine::runtime
