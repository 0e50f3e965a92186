#include "engine/audio/lane_polar.h"

#include <cmath>

#include "engine/audio/lane_fft.h"
#include "engine/audio/lane_vector.h"
#include "engine/core/cpu_features.h"

namespace engine::audio {
namespace {

using lanes::any;
using lanes::broadcast;
using lanes::is_nan;
using lanes::less;
using lanes::LaneInts;
using lanes::Lanes;
using lanes::load;
using lanes::nonzero;
using lanes::select;
using lanes::store;
using lanes::to_floats;
using lanes::truncate_to_ints;

// Phases up to this size keep a reduction error well below a unit in the last place of the
// result with the three-part π/2 below; larger ones (and infinities) take the library.
constexpr float kMaxReducedPhase = 8192.0f;

QM_LANE_INLINE Lanes round_to_integer(Lanes x) {
  // Round half away from zero: the argument is small enough for the integer conversion.
  const Lanes half = select(less(x, broadcast(0.0f)), broadcast(-0.5f), broadcast(0.5f));
  return to_floats(truncate_to_ints(x + half));
}

// e^x for x in [-87.3, 5], the caller having dealt with the rest: x = n·ln 2 + r with |r| ≤ ln2/2,
// e^r by its minimax polynomial, times 2^n through the exponent bits.
QM_LANE_INLINE Lanes exp_lanes(Lanes x) {
  const Lanes n = round_to_integer(x * 1.44269504088896341f);
  Lanes r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  const Lanes r2 = r * r;
  Lanes p = r * 1.9875691500e-4f + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const Lanes y = p * r2 + r + 1.0f;
  const LaneInts bits = (truncate_to_ints(n) + 127) << 23;
  Lanes scale;
  __builtin_memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

QM_LANE_INLINE void polar_group(const float* log_magnitude, const float* phase, float cap, float* out) {
  // Magnitude: the exponential saturates at the cap anyway above ln(cap) < 5, and underflows to
  // zero below -87.3.
  const Lanes lm = load(log_magnitude);
  const LaneInts underflow = less(lm, broadcast(-87.3f));
  const Lanes clamped = select(less(broadcast(5.0f), lm), broadcast(5.0f), select(underflow, broadcast(-87.3f), lm));
  Lanes magnitude = exp_lanes(clamped);
  magnitude = select(underflow, broadcast(0.0f), magnitude);
  magnitude = select(is_nan(lm), lm, magnitude);
  magnitude = select(less(broadcast(cap), magnitude), broadcast(cap), magnitude);

  // Phase: x = q·π/2 + r with |r| ≤ π/4 (π/2 in three parts, each product exact), then the
  // sine and cosine polynomials of r swapped and negated by the quadrant q mod 4.
  const Lanes x = load(phase);
  const Lanes q = round_to_integer(x * 0.636619772367581343f);
  Lanes r = x - q * 1.5703125f;
  r = r - q * 4.837512969970703125e-4f;
  r = r - q * 7.54978995489188216e-8f;
  const Lanes z = r * r;
  Lanes s = z * -1.9515295891e-4f + 8.3321608736e-3f;
  s = s * z + -1.6666654611e-1f;
  s = s * z * r + r;
  Lanes c = z * 2.443315711809948e-5f + -1.388731625493765e-3f;
  c = c * z + 4.166664568298827e-2f;
  c = c * z * z - z * 0.5f + 1.0f;
  const LaneInts quadrant = truncate_to_ints(q) & 3;
  const LaneInts swap = nonzero(quadrant & 1);
  Lanes sine = select(swap, c, s);
  Lanes cosine = select(swap, s, c);
  sine = select(nonzero(quadrant & 2), -sine, sine);
  cosine = select(nonzero((quadrant + 1) & 2), -cosine, cosine);

  Lanes re = magnitude * cosine;
  Lanes im = magnitude * sine;
  store(out, re);
  store(out + kFFTLanes, im);
  // Far phases and infinities (a NaN is already NaN) go through the library, value by value.
  const LaneInts far = less(broadcast(kMaxReducedPhase), x) | less(x, broadcast(-kMaxReducedPhase));
  if (!any(far)) return;
  for (std::size_t lane = 0; lane < kFFTLanes; ++lane) {
    if (far[lane] == 0) continue;
    out[lane] = magnitude[lane] * std::cos(x[lane]);
    out[kFFTLanes + lane] = magnitude[lane] * std::sin(x[lane]);
  }
}

QM_LANE_INLINE void polar_groups(const float* log_magnitude, const float* phase, std::size_t groups, float cap,
                                 float* out) {
  for (std::size_t g = 0; g < groups; ++g) {
    polar_group(log_magnitude + g * kFFTLanes, phase + g * kFFTLanes, cap, out + 2 * g * kFFTLanes);
  }
}

QUILLMARSH_X86_TARGET("avx2") void polar_groups_avx2(const float* log_magnitude, const float* phase,
                                                        std::size_t groups, float cap, float* out) {
  polar_groups(log_magnitude, phase, groups, cap, out);
}

void polar_groups_portable(const float* log_magnitude, const float* phase, std::size_t groups, float cap,
                           float* out) {
  polar_groups(log_magnitude, phase, groups, cap, out);
}

}  // namespace

void capped_polar_lanes(const float* log_magnitude, const float* phase, std::size_t groups, float cap, float* out) {
  if (lanes::cpu_has_avx2()) {
    polar_groups_avx2(log_magnitude, phase, groups, cap, out);
  } else {
    polar_groups_portable(log_magnitude, phase, groups, cap, out);
  }
}

}  // namespace engine::audio
