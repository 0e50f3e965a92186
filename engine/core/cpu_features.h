#pragma once

// The instruction sets that the engine's own loops choose between at run time. The x86 forms are
// compiled with a target attribute and picked by a plain check made once (an ifunc would hide
// them from the sanitizers); other CPUs compile the portable forms alone, which GCC and clang
// vectorise for the build's own instructions (NEON on arm64). Every query is false off x86.

#if defined(__x86_64__) || defined(__i386__)
#define QUILLMARSH_X86_DISPATCH 1
#else
#define QUILLMARSH_X86_DISPATCH 0
#endif

// NEON (with its double lanes and fused steps) is part of every arm64 CPU: its forms are chosen
// when the engine is compiled, with no check at run time.
#if defined(__ARM_NEON) && defined(__aarch64__)
#define QUILLMARSH_ARM_NEON 1
#else
#define QUILLMARSH_ARM_NEON 0
#endif

namespace engine::core {

#if QUILLMARSH_X86_DISPATCH
inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
inline bool cpu_has_fma() {
  static const bool has = __builtin_cpu_supports("fma");
  return has;
}
inline bool cpu_has_avx2_fma() { return cpu_has_avx2() && cpu_has_fma(); }
inline bool cpu_has_avx512f() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}
inline bool cpu_has_avx512vl() {
  static const bool has = __builtin_cpu_supports("avx512vl");
  return has;
}
#else
constexpr bool cpu_has_avx2() { return false; }
constexpr bool cpu_has_fma() { return false; }
constexpr bool cpu_has_avx2_fma() { return false; }
constexpr bool cpu_has_avx512f() { return false; }
constexpr bool cpu_has_avx512vl() { return false; }
#endif

}  // namespace engine::core

// A function compiled for the named x86 features: on other CPUs a plain function, which the
// dispatch above never calls there (its query is a constant false) and the optimiser drops.
#if QUILLMARSH_X86_DISPATCH
#define QUILLMARSH_X86_TARGET(features) __attribute__((target(features)))
#else
#define QUILLMARSH_X86_TARGET(features) __attribute__((unused))
#endif
