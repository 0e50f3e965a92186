// The speech module: espeak-ng's voices, loaded by the server on first use.
#include "capture-server/platform/espeak/espeak_speech.h"

extern "C" __attribute__((visibility("default"))) void quillmarsh_audio_make_speech(
    std::shared_ptr<qmaudio::ISpeechService>* speech) {
  *speech = qmaudio::platform::make_espeak_speech();
}
