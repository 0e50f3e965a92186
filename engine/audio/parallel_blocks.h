#pragma once

#include <cstddef>
#include <functional>

namespace engine::audio {

// Runs body(begin, end) over contiguous blocks that cover [0, items), on up to `workers` workers
// (the calling thread among them) that claim blocks one at a time: a worker the system starts
// late finds the work already done instead of holding everyone up. Each worker gets a few blocks
// on average; one worker runs body(0, items) on the calling thread.
void run_parallel_blocks(std::size_t items, std::size_t workers,
                         const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace engine::audio
