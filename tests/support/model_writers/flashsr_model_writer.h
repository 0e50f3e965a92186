#pragma once

// FlashSR checkpoints at the real shapes (about 88 K parameters) with small seeded values.
// The values, in this order, come from one SeededValues stream of the seed:
//   conv_pre.weight [32,1,7] ±0.3, conv_pre.bias [32] ±0.1;
//   for block 0 (kernel 3), 1 (kernel 7, never read by the engine), 2 (kernel 11):
//     for i = 0, 1, 2: convs1.i.weight [32,32,K] ±0.05, convs1.i.bias [32] ±0.02,
//                      convs2.i.weight, convs2.i.bias likewise;
//     for j = 0..5: activations.j.alpha [1,32,1] in [0.5, 1.5), activations.j.inv_beta in [0.1, 1);
//   activation_post.alpha, activation_post.inv_beta likewise;
//   conv_post.weight [1,32,7] ±0.1.
// activation_filter [1,1,12] is the fixed lowpass kFlashSrTestFilter. tools/fixtures/flashsr
// reproduces the same values.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace model_writers {

inline constexpr std::array<float, 12> kFlashSrTestFilter = {0.002f, -0.012f, -0.02f, 0.05f, 0.2f,   0.28f,
                                                             0.28f,  0.2f,    0.05f, -0.02f, -0.012f, 0.002f};

struct FlashSrWriterOptions {
    std::uint64_t seed = 1;
    bool zero = false;  // every tensor zero
    std::vector<std::int64_t> filter_dims{1, 1, 12};
    std::array<float, 12> filter = kFlashSrTestFilter;
};

void write_flashsr_weights(const std::filesystem::path& path, const FlashSrWriterOptions& options = {});

}  // namespace model_writers
