#pragma once
// The system's cryptographically secure random source.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmaudio {

// Fills every byte; false when the source failed.
bool secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace qmaudio
