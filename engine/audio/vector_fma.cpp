#include "engine/audio/vector_fma.h"

#include <cmath>

namespace engine::audio {
namespace {

// Each loop is compiled twice, once for the FMA unit; the choice is made once at run time (a
// plain check rather than an ifunc, which sanitizers cannot follow).
bool cpu_has_fma() {
  static const bool has_fma = __builtin_cpu_supports("fma");
  return has_fma;
}

__attribute__((always_inline)) inline void fma_accumulate_loop(const float* a, const float* b, float* acc, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
}

__attribute__((always_inline)) inline void complex_modulus_loop(const float* values, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float re = values[2 * i];
    const float im = values[2 * i + 1];
    out[i] = std::sqrt(std::fma(re, re, im * im));
  }
}

__attribute__((target("fma"))) void fma_accumulate_on_fma(const float* a, const float* b, float* acc, size_t n) {
  fma_accumulate_loop(a, b, acc, n);
}

__attribute__((target("fma"))) void complex_modulus_on_fma(const float* values, float* out, size_t n) {
  complex_modulus_loop(values, out, n);
}

}  // namespace

void fma_accumulate(const float* a, const float* b, float* acc, size_t n) {
  if (cpu_has_fma()) {
    fma_accumulate_on_fma(a, b, acc, n);
  } else {
    fma_accumulate_loop(a, b, acc, n);
  }
}

void complex_modulus(const float* values, float* out, size_t n) {
  if (cpu_has_fma()) {
    complex_modulus_on_fma(values, out, n);
  } else {
    complex_modulus_loop(values, out, n);
  }
}

}  // namespace engine::audio
