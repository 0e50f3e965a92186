#pragma once

// The system's cryptographically secure random source.

#include <cstdint>
#include <span>

namespace qmtts {

// Fills every byte; false when the source failed, in which case the bytes mean nothing.
bool secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace qmtts
