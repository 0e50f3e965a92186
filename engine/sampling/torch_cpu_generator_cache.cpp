/*
 * Keeps a seeded CPU stream aligned with the draw index across calls, by way of paired position
 * and finish calls.
 */
#include "engine/sampling/torch_cpu_generator_cache.h"

namespace engine::sampling {

TorchMt19937& TorchCpuGeneratorCache::position(std::uint32_t seed, std::size_t vocab_size, std::uint64_t draw_index) {
    const std::uint64_t outputs_per_draw = 2 * static_cast<std::uint64_t>(vocab_size);
    const bool same_stream = valid_ && seed_ == seed && vocab_size_ == vocab_size;
    // With 5 scores a draw takes 10 outputs. If draw 3 is next, asking for 5 skips 20; asking for
    // 2 reseeds and skips 20 from the start.
    if (same_stream && next_draw_index_ <= draw_index) {
        generator_.discard(outputs_per_draw * (draw_index - next_draw_index_));
    } else {
        generator_ = TorchMt19937(seed);
        generator_.discard(outputs_per_draw * draw_index);
    }
    // Until finish_draw() the generator is between draws and matches no key.
    valid_ = false;
    drawing_ = true;
    seed_ = seed;
    vocab_size_ = vocab_size;
    next_draw_index_ = draw_index + 1;
    return generator_;
}

void TorchCpuGeneratorCache::finish_draw() {
    // Without a preceding position() this leaves the cache invalid, which forces a reseed.
    valid_ = drawing_;
    drawing_ = false;
}

}  // namespace engine::sampling
