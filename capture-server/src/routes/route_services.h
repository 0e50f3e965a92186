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

#include "capture-server/src/decode/decode.h"
#include "capture-server/src/json/json_value.h"
#include "capture-server/src/voices/synthesize.h"

namespace qmaudio {

using SynthesisResult = Synthesize::Result;
using SynthesisFailure = Synthesize::Failure;
using DecodeResult = Decode::Result;
using DecodeFailure = Decode::Failure;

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
