#pragma once

// A named artifact a session keeps between requests: a leading scalar, its dimensions and its
// data in exactly one of four forms.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace engine::runtime {

struct StoredArtifact {
    std::int64_t scalar = 0;
    std::vector<std::int64_t> dims;
    std::variant<std::vector<std::int32_t>, std::vector<float>, std::vector<std::uint8_t>, std::string> data;
};

}  // namespace engine::runtime
