#pragma once
// A speech synthesiser whose voices and buffers a test scripts: each utterance is spoken
// as the scripted buffers, then the end marker, unless the script says to hang.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "capture-server/src/os/speech_synthesizer.h"

namespace qmaudio::testing {

struct ScriptedBuffer {
  ScriptedBuffer(double buffer_rate, std::vector<std::int16_t> samples, std::vector<float> float_samples = {},
                 bool is_pcm = true, bool has_data = true)
      : rate(buffer_rate), int16(std::move(samples)), floats(std::move(float_samples)), pcm(is_pcm),
        convertible(has_data) {}
  double rate = 22050;
  std::vector<std::int16_t> int16;
  std::vector<float> floats;  // used when not empty
  bool pcm = true;
  bool convertible = true;  // false: a sample layout with nothing to convert
};

struct SpeechScript {
  std::vector<ScriptedBuffer> buffers;
  bool hang = false;  // never ends the utterance: only a stop ends it
};

class ScriptedSpeech final : public ISpeechService {
 public:
  std::vector<SpeechVoice> voices;
  SpeechScript script;
  std::atomic<int> stops{0};
  float last_rate = -1;

  // A synthesis that failed or timed out returns while its synthesiser may still be running on
  // the dispatch queue: the service outlives every synthesiser it made.
  ~ScriptedSpeech() override {
    std::unique_lock lock(live_lock_);
    live_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return live_ == 0; });
  }

  std::vector<SpeechVoice> speech_voices() const override { return voices; }
  std::optional<SpeechVoice> voice_with_identifier(const std::string& identifier) const override {
    for (const SpeechVoice& voice : voices)
      if (voice.identifier == identifier) return voice;
    return std::nullopt;
  }
  float minimum_speech_rate() const override { return 0.0f; }
  float maximum_speech_rate() const override { return 1.0f; }

  class Synthesizer final : public ISpeechSynthesizer {
   public:
    explicit Synthesizer(ScriptedSpeech& owner) : owner_(owner) {
      std::lock_guard lock(owner_.live_lock_);
      ++owner_.live_;
    }
    ~Synthesizer() override {
      std::lock_guard lock(owner_.live_lock_);
      --owner_.live_;
      owner_.live_changed_.notify_all();
    }
    void write_utterance(const SpeechUtterance& utterance, std::function<void(const SpeechBuffer&)> on_buffer) override {
      owner_.last_rate = utterance.rate;
      for (const ScriptedBuffer& scripted : owner_.script.buffers) {
        SpeechBuffer buffer;
        buffer.pcm = scripted.pcm;
        buffer.sampleRate = scripted.rate;
        if (!scripted.floats.empty()) {
          buffer.format = SpeechSampleFormat::float32;
          buffer.floatChannelData = scripted.floats.data();
          buffer.frameLength = static_cast<std::uint32_t>(scripted.floats.size());
        } else {
          buffer.int16ChannelData = scripted.int16.data();
          buffer.frameLength = static_cast<std::uint32_t>(scripted.int16.size());
        }
        if (!scripted.convertible) buffer.format = SpeechSampleFormat::other;
        on_buffer(buffer);
      }
      while (owner_.script.hang && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stopped_) return;
      SpeechBuffer end;
      end.frameLength = 0;
      on_buffer(end);
    }
    void stop_speaking() override {
      stopped_ = true;
      ++owner_.stops;
    }

   private:
    ScriptedSpeech& owner_;
    std::atomic<bool> stopped_{false};
  };

  std::shared_ptr<ISpeechSynthesizer> make_synthesizer() override { return std::make_shared<Synthesizer>(*this); }

 private:
  std::mutex live_lock_;
  std::condition_variable live_changed_;
  int live_ = 0;
};

}  // namespace qmaudio::testing
