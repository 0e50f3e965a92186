/*
 * Generates the repeatable audio that the chatterbox tests compare with stored fixtures: two sines
 * plus integer pseudo-noise, never above 0.7 in magnitude.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace chatterbox_test {

// The closed formula of tools/fixtures/chatterbox/make_frontend_fixtures.py, in double precision
// rounded to float.
inline std::vector<float> fixture_signal(std::int64_t count, double rate) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::int64_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / rate;
        // The integer remainder gives noise from -1 to 0.998: n 1 gives 919, so 0.838.
        out[static_cast<std::size_t>(n)] = static_cast<float>(
            0.3 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 1234.5 * t) +
            0.2 * (static_cast<double>(n * 7919 % 1000) / 500.0 - 1.0));
    }
    return out;
}

}  // namespace chatterbox_test
