/*
 * Cuts an index range into contiguous blocks of nearly equal size and lets
 * core::run_parallel_chunks hand them out by block number.
 */
#include "engine/audio/parallel_blocks.h"

#include <algorithm>

#include "engine/core/worker_threads.h"

namespace engine::audio {

void run_parallel_blocks(std::size_t items, std::size_t workers,
                         const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (items == 0) return;
  if (workers <= 1) {
    body(0, items);
    return;
  }
  // A few blocks per worker balance late starters; more would only repeat per-block set-up.
  constexpr std::size_t kBlocksPerWorker = 4;
  // Capping at `items` keeps base at 1 or more, so no block is empty.
  const std::size_t blocks = std::min(items, workers * kBlocksPerWorker);
  const std::size_t base = items / blocks;
  const std::size_t remainder = items % blocks;
  // The first `remainder` blocks take one item more: 10 items on 2 workers make 8 blocks, starting
  // at 0, 2, 4, 5, 6, 7, 8 and 9.
  auto block_begin = [&](std::size_t block) { return base * block + std::min(block, remainder); };
  core::run_parallel_chunks(
      blocks, [&](std::size_t block) { body(block_begin(block), block_begin(block + 1)); }, workers);
}

}  // namespace engine::audio
