/*
 * Turns a synthesis result's frame count into milliseconds.
 */
#include "capture-server/src/routes/route_services.h"

#include <cmath>

namespace qmaudio {

std::int64_t SynthesisResult::durationMs() const {
  // Avoids dividing by zero; 36000 frames at 24000 Hz give 1500.
  if (sampleRate <= 0) return 0;
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1000.0 / static_cast<double>(sampleRate)));
}

}  // namespace qmaudio
