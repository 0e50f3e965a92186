#include "capture-server/platform/espeak/espeak_speech.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <espeak-ng/speak_lib.h>
#include <mutex>

#include "capture-server/src/voices/synthesize.h"

namespace qmaudio::platform {

namespace {

// The synthesiser scale: 0 is the slowest rate, 1 the fastest.
constexpr float kMinimumRate = 0.0f;
constexpr float kMaximumRate = 1.0f;

struct Speaking {
  const std::function<void(const SpeechBuffer&)>* on_buffer = nullptr;
  const std::atomic<bool>* stop = nullptr;
  double sample_rate = 0;
};

// The engine keeps global state and is not reentrant: one lock guards every call, and
// the synthesis in progress is found through it by the engine's callback.
struct Engine {
  std::mutex lock;
  bool initialised = false;
  int sample_rate = -1;
  std::optional<std::vector<SpeechVoice>> voices;
  Speaking* current = nullptr;
};

Engine& engine() {
  static Engine instance;
  return instance;
}

int take_samples(short* wav, int count, espeak_EVENT*) {
  Speaking* speaking = engine().current;  // set under the engine lock for this synthesis
  if (!speaking || speaking->stop->load()) return 1;
  if (wav != nullptr && count > 0) {
    SpeechBuffer buffer;
    buffer.sampleRate = speaking->sample_rate;
    buffer.frameLength = static_cast<std::uint32_t>(count);
    buffer.format = SpeechSampleFormat::int16;
    buffer.int16ChannelData = wav;
    (*speaking->on_buffer)(buffer);
  }
  return 0;
}

// Called with the engine lock held.
bool ensure_initialised(Engine& e) {
  if (!e.initialised) {
    e.initialised = true;
    e.sample_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (e.sample_rate > 0) espeak_SetSynthCallback(take_samples);
  }
  return e.sample_rate > 0;
}

// The first language of a voice's list: a priority byte, then the name.
std::string first_language(const char* languages) {
  if (languages == nullptr || languages[0] == '\0') return {};
  return std::string(languages + 1);
}

std::vector<SpeechVoice> list_voices(Engine& e) {
  if (e.voices) return *e.voices;
  std::vector<SpeechVoice> voices;
  if (ensure_initialised(e)) {
    const espeak_VOICE** listed = espeak_ListVoices(nullptr);
    for (std::size_t k = 0; listed != nullptr && listed[k] != nullptr; ++k) {
      const espeak_VOICE* voice = listed[k];
      if (voice->identifier == nullptr || voice->name == nullptr) continue;
      voices.push_back(SpeechVoice{voice->identifier, voice->name, first_language(voice->languages), 1, 0});
    }
  }
  // The engine reads its voice files once per process, as the system's list does.
  e.voices = voices;
  return voices;
}

class EspeakSynthesizer final : public ISpeechSynthesizer {
 public:
  void write_utterance(const SpeechUtterance& utterance, std::function<void(const SpeechBuffer&)> on_buffer) override {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (stop_) return;
    if (ensure_initialised(e) && espeak_SetVoiceByName(utterance.voice.identifier.c_str()) == EE_OK &&
        espeak_SetParameter(espeakRATE, espeak_words_per_minute(utterance.rate), 0) == EE_OK) {
      Speaking speaking{&on_buffer, &stop_, static_cast<double>(e.sample_rate)};
      e.current = &speaking;
      // Plain text: markup in it is spoken, never interpreted.
      espeak_Synth(utterance.text.c_str(), utterance.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                   nullptr);
      e.current = nullptr;
    }
    if (stop_) return;
    // The end of the utterance; an engine that could not speak ends it with no audio.
    SpeechBuffer end;
    end.sampleRate = e.sample_rate > 0 ? e.sample_rate : 0;
    end.frameLength = 0;
    on_buffer(end);
  }

  void stop_speaking() override { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
};

class EspeakSpeech final : public ISpeechService {
 public:
  std::vector<SpeechVoice> speech_voices() const override {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    return list_voices(e);
  }
  std::optional<SpeechVoice> voice_with_identifier(const std::string& identifier) const override {
    for (SpeechVoice& voice : speech_voices())
      if (voice.identifier == identifier) return std::move(voice);
    return std::nullopt;
  }
  float minimum_speech_rate() const override { return kMinimumRate; }
  float maximum_speech_rate() const override { return kMaximumRate; }
  std::shared_ptr<ISpeechSynthesizer> make_synthesizer() override { return std::make_shared<EspeakSynthesizer>(); }
};

}  // namespace

int espeak_words_per_minute(float rate) {
  const auto& pace = Synthesize::measuredPace;
  const double value = std::clamp(static_cast<double>(rate), pace.front().rate, pace.back().rate);
  std::size_t i = 1;
  while (i + 1 < pace.size() && pace[i].rate < value) ++i;
  const double speed =
      pace[i - 1].speed + (value - pace[i - 1].rate) * (pace[i].speed - pace[i - 1].speed) / (pace[i].rate - pace[i - 1].rate);
  const long words = std::lround(speed * espeakRATE_NORMAL);
  return static_cast<int>(std::clamp<long>(words, espeakRATE_MINIMUM, espeakRATE_MAXIMUM));
}

std::shared_ptr<ISpeechService> make_espeak_speech() { return std::make_shared<EspeakSpeech>(); }

}  // namespace qmaudio::platform
