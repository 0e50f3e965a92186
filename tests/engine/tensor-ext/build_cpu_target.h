#pragma once

// What the CPU back end must do with the instructions this build is for, told by the build's
// choice (QUILLMARSH_CPU_TARGET, cmake/QuillmarshCpuTarget.cmake, handed to the test program as
// QUILLMARSH_CPU_TARGET_NAME) and, for a native build, by the processor it runs on, which is the
// one it was built for. Never by the back end itself: a kernel that lost its vector form or a
// weight that lost its repacking must fail the tests that ask, not move their expectation.

#include <string_view>

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#elif defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#ifndef QUILLMARSH_CPU_TARGET_NAME
#error "the test program needs QUILLMARSH_CPU_TARGET_NAME (tests/engine/tensor-ext/CMakeLists.txt)"
#endif

namespace build_cpu_target {

struct Features {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
    bool neon = false;
    bool dotprod = false;      // the 8-bit dot-product instructions
    bool matmul_int8 = false;  // the 8-bit matrix multiply-accumulate instructions
};

#if defined(__aarch64__) && defined(__APPLE__)
inline bool sysctl_flag(const char* name) {
    int value = 0;
    size_t size = sizeof value;
    return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}
#endif

// The processor's own, for a native build.
inline Features processor_features() {
    Features f;
#if defined(__x86_64__) || defined(__i386__)
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
#elif defined(__aarch64__)
    f.neon = true;
#if defined(__linux__)
    f.dotprod = (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
    f.matmul_int8 = (getauxval(AT_HWCAP2) & HWCAP2_I8MM) != 0;
#elif defined(__APPLE__)
    f.dotprod = sysctl_flag("hw.optional.arm.FEAT_DotProd");
    f.matmul_int8 = sysctl_flag("hw.optional.arm.FEAT_I8MM");
#endif
#endif
    return f;
}

inline Features features() {
    constexpr std::string_view target = QUILLMARSH_CPU_TARGET_NAME;
    Features f;
    if (target == "native") {
        return processor_features();
    }
    if (target == "avx2") {  // x86-64-v3
        f.avx2 = true;
        f.fma = true;
    } else if (target == "arm64") {  // armv8.2-a with dot products
        f.neon = true;
        f.dotprod = true;
    } else if (target == "portable") {  // the baseline: x86-64 has no vectors the kernels use, arm64 has NEON
#if defined(__aarch64__)
        f.neon = true;
#endif
    }
    return f;
}

// Floats per vector of the kernels' widest form: AVX-512, AVX2 with FMA, NEON, or one at a time.
inline int f32_lanes() {
    const Features f = features();
    if (f.avx512f) return 16;
    if (f.avx2 && f.fma) return 8;
    if (f.neon) return 4;
    return 1;
}

// Whether the CPU back end interleaves a Q4_0 weight of 16 rows for its kernels: AVX2, or NEON
// with the 8-bit dot or matrix instructions; the portable forms take the weight as it is.
inline bool repacks_q4_0() {
    const Features f = features();
    return f.avx2 || (f.neon && (f.dotprod || f.matmul_int8));
}

}  // namespace build_cpu_target
