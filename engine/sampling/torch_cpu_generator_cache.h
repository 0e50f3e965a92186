#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/sampling/torch_mt19937.h"

namespace engine::sampling {

// Torch's CPU generator as the last CPU-reproduction draw left it. Every draw over n scores
// takes 2 x n outputs, so draw k starts at output 2 x n x k of the seeded stream; keeping the
// generator between consecutive draws spares re-running all earlier outputs, which grows
// with every token of a generation.
class TorchCpuGeneratorCache {
public:
    // The generator positioned at the first output of draw `draw_index` over `vocab_size`
    // scores with this seed: the kept one when it stands there, else the kept one moved
    // forward when it is behind on the same stream, else a fresh one moved from the start.
    // The caller takes exactly 2 x vocab_size outputs and then calls finish_draw().
    TorchMt19937& position(std::uint32_t seed, std::size_t vocab_size, std::uint64_t draw_index);
    void finish_draw();

    void clear() { valid_ = false; }

private:
    bool valid_ = false;
    bool drawing_ = false;
    std::uint32_t seed_ = 0;
    std::size_t vocab_size_ = 0;
    std::uint64_t next_draw_index_ = 0;
    TorchMt19937 generator_{0};
};

}  // namespace engine::sampling
