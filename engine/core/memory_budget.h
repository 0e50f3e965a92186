#pragma once

#include <cstdint>
#include <string>

namespace engine::core {

// The largest n in [0, high] whose bytes(n) fits `budget`, for a bytes() that never shrinks as n
// grows; 0 when none above 0 fits. A request whose memory grows with its length is checked
// against the length this gives.
template <typename Bytes>
std::int64_t largest_within_budget(std::int64_t high, std::uint64_t budget, Bytes&& bytes) {
    std::int64_t low = 0;
    while (low < high) {
        const std::int64_t mid = low + (high - low + 1) / 2;
        if (bytes(mid) <= budget) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

// "the 4096 MiB limit": how a refusal names a memory budget.
inline std::string memory_limit_text(std::uint64_t budget) {
    return "the " + std::to_string(budget >> 20) + " MiB limit";
}

}  // namespace engine::core
