#pragma once
// The system voices on Linux: espeak-ng's voices, spoken synchronously into 16-bit mono
// buffers at the engine's own rate.

#include <memory>

#include "capture-server/src/os/speech_synthesizer.h"

namespace qmaudio::platform {

std::shared_ptr<ISpeechService> make_espeak_speech();

// The speaking speed, in words per minute, that a rate on the synthesiser scale stands
// for: the measured pace read backwards, so the rate for a speed factor gives that
// factor of the engine's normal speed.
int espeak_words_per_minute(float rate);

}  // namespace qmaudio::platform
