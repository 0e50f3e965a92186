#pragma once

// What the CPU back end's sine lanes (SnakeBeta's, ggml-cpu-ext-snake.h) are held to. Below 120 in
// magnitude they follow glibc 2.36's sinf step by step, so where the running C library is glibc
// 2.36 they give sinf's very bits; on any other library (the desktop's) they keep the bound below
// against the exact sine instead. From 120 on, and for non-finite arguments, they call the
// running library's sinf.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#if __has_include(<gnu/libc-version.h>)
#include <gnu/libc-version.h>
#endif

namespace sine_reference {

// Arguments below this magnitude take the lanes' own steps.
constexpr float kLanesLimit = 120.0f;

// The lanes' sine is within this many units in the last place of the exact sine for every
// argument below kLanesLimit (largest over all of them 0.56070, at ±0x1.0c05ccp-1: glibc 2.36's
// own bound), so always one of the two floats around it: the correctly rounded one (all but
// 2,987,294 of the 2.25 billion arguments), or its neighbour.
constexpr double kMaxUlps = 0.561;

// Where the running C library is glibc 2.36, whose sinf the lanes follow: there they give its bits.
inline bool lanes_follow_the_running_library() {
#if __has_include(<gnu/libc-version.h>)
    return std::strcmp(gnu_get_libc_version(), "2.36") == 0;
#else
    return false;
#endif
}

// sin(x) in long double: 64 significant bits on x86-64, 113 on arm64 Linux, far past a float's
// 24; on macOS long double is a double, still 29 bits past.
inline long double exact(float x) { return std::sin(static_cast<long double>(x)); }

// A float's unit in the last place at magnitude |e| (that of the smallest normals below them).
inline long double float_ulp_at(long double e) {
    e = std::fabs(e);
    if (e < 0x1p-126L) {
        return 0x1p-149L;
    }
    int exponent = 0;
    std::frexp(e, &exponent);  // e = m 2^exponent with m in [1/2, 1)
    return std::ldexp(1.0L, exponent - 24);
}

// |s - sin(x)| in units in the last place of the float at sin(x).
inline double ulps_from_exact(float x, float s) {
    const long double e = exact(x);
    return static_cast<double>(std::fabs(static_cast<long double>(s) - e) / float_ulp_at(e));
}

// The two floats around sin(x) (the same float twice where sin(x) is one).
struct Bracket {
    float below;
    float above;
};

inline Bracket bracket(float x) {
    const long double e = exact(x);
    const float nearest = static_cast<float>(e);
    if (static_cast<long double>(nearest) == e) {
        return {nearest, nearest};
    }
    if (static_cast<long double>(nearest) < e) {
        return {nearest, std::nextafter(nearest, INFINITY)};
    }
    return {std::nextafter(nearest, -INFINITY), nearest};
}

inline bool same_float(float p, float q) {
    return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q) || (std::isnan(p) && std::isnan(q));
}

// Whether y is SnakeBeta's x + sin(x*a)^2 * b rounded step by step as the node chain rounds, with
// a sine the lanes may give: the running library's sinf from kLanesLimit on; below it, sinf's own
// bits when `sinf_bits`, else either float around the exact sine (what holds on any C library).
inline bool is_snake_of(float x, float a, float b, float y, bool sinf_bits) {
    const float arg = x * a;
    const auto steps = [&](float sine) { return x + (sine * sine) * b; };
    if (sinf_bits || !(std::fabs(arg) < kLanesLimit)) {
        return same_float(y, steps(sinf(arg)));
    }
    const Bracket around = bracket(arg);
    return same_float(y, steps(around.below)) || same_float(y, steps(around.above));
}

}  // namespace sine_reference
