#pragma once

// Named scratch buffers of a session, kept so that repeated requests reuse their memory.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine::runtime {

struct RuntimeWorkspace {
    std::unordered_map<std::string, std::vector<float>> f32;
    std::unordered_map<std::string, std::vector<std::int32_t>> i32;
    std::unordered_map<std::string, std::vector<std::uint8_t>> bytes;

    void clear() {
        f32.clear();
        i32.clear();
        bytes.clear();
    }
};

}  // namespace engine::runtime
