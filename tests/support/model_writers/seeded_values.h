#pragma once

#include <cstdint>
#include <vector>

namespace model_writers {

// Deterministic values from a seed, identical on every platform and standard library (the
// standard distributions are not), so a generated model is the same file everywhere.
class SeededValues {
public:
    explicit SeededValues(std::uint64_t seed) : state_(seed) {}

    // splitmix64.
    std::uint64_t next_u64();
    // Uniform in [-1, 1).
    float next_signed();
    // Uniform in [-scale, scale).
    std::vector<float> uniform(std::int64_t count, float scale);
    // Uniform in [low, high).
    std::vector<float> uniform_between(std::int64_t count, float low, float high);

private:
    std::uint64_t state_;
};

}  // namespace model_writers
