#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::audio {

// Exactly `count` values: the first min(n, count) samples, then zeros.
std::vector<float> copy_or_zero_pad_samples_to_count(const std::vector<float>& samples, size_t count);
// A copy padded with zeros to the next multiple (empty stays empty, an exact multiple is unchanged);
// a multiple of 0 or less fails with "audio sample padding multiple must be positive".
std::vector<float> zero_pad_samples_to_multiple(const std::vector<float>& samples, int64_t multiple);
// Shortens to `count` values when longer; never lengthens.
void truncate_samples_to_count(std::vector<float>& samples, size_t count);
// Mirror padding without repeating the edge sample ([a, b, c] padded by 2 on both sides gives
// c b a b c b a); pads longer than the input reflect back and forth.
std::vector<float> reflect_pad_samples(const std::vector<float>& samples, int64_t left, int64_t right);

}  // namespace engine::audio
