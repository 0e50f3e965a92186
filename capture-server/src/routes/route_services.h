#pragma once
// What the router asks of the system voices and the audio decoder. Each operation is
// optional: an operation that is not wired in is a feature this build does not offer,
// and the router answers as the feature's own failure would (no voice, no readable
// format) and reports it as unavailable in the capabilities.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "capture-server/src/json/json_value.h"

namespace qmaudio {

struct SynthesisResult {
  std::int64_t frames = 0;
  std::int64_t sampleRate = 0;
  // Milliseconds, rounded half away from zero; 0 without a rate.
  std::int64_t durationMs() const;
};
enum class SynthesisFailure { voiceNotFound, failed };

struct DecodeResult {
  std::int64_t frames = 0;
  double sampleRate = 0;
};
enum class DecodeFailure { unsupported, unreadable };

struct RouteServices {
  // The installed voices, one record each.
  std::function<JsonArray()> voices;
  // The same list from a child run of the given executable; nothing on any failure.
  std::function<std::optional<JsonArray>(const std::string& executable)> voices_in_new_process;
  // Speaks text into a WAV file: (text, voice id, speed factor, output path, time-out s).
  std::function<std::variant<SynthesisResult, SynthesisFailure>(const std::string&, const std::string&, double,
                                                                 const std::string&, double)>
      synthesize;
  // Decodes an audio file into a mono WAV file: (input path, output path, sample rate).
  std::function<std::variant<DecodeResult, DecodeFailure>(const std::string&, const std::string&, int)> decode;
  // Whether a system-audio tap has been refused since start.
  std::function<bool()> system_audio_refused;
};

}  // namespace qmaudio
