#pragma once
// The system's speech synthesiser: its installed voices, and synthesisers that speak an
// utterance into PCM buffers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmaudio {

inline constexpr std::uint32_t kSpeechVoiceTraitNovelty = 1u << 0;
inline constexpr std::uint32_t kSpeechVoiceTraitPersonal = 1u << 1;

struct SpeechVoice {
  std::string identifier;
  std::string name;
  std::string language;
  int quality = 1;           // 1 default, 2 enhanced, 3 premium
  std::uint32_t traits = 0;  // kSpeechVoiceTrait* bits
};

enum class SpeechSampleFormat { float32, int16, other };

// One buffer of synthesised audio, valid only during the callback that hands it over.
// Samples of channel 0 are every `stride`-th value from the first channel's pointer.
struct SpeechBuffer {
  bool pcm = true;  // buffers that carry no PCM audio are skipped
  double sampleRate = 0;
  std::uint32_t frameLength = 0;  // 0 marks the end of the utterance
  SpeechSampleFormat format = SpeechSampleFormat::int16;
  std::size_t stride = 1;
  const float* floatChannelData = nullptr;
  const std::int16_t* int16ChannelData = nullptr;
};

struct SpeechUtterance {
  std::string text;
  SpeechVoice voice;
  float rate = 0.5f;  // on the synthesiser's scale, between its minimum and maximum rates
};

class ISpeechSynthesizer {
 public:
  virtual ~ISpeechSynthesizer() = default;
  // Speaks the utterance, handing every buffer to the callback on a thread of the
  // synthesiser's choosing (possibly the calling one); a zero-frame buffer ends it.
  // May return before or after the last buffer.
  virtual void write_utterance(const SpeechUtterance& utterance,
                               std::function<void(const SpeechBuffer&)> on_buffer) = 0;
  // Stops at once; a buffer already on its way may still arrive.
  virtual void stop_speaking() = 0;
};

class ISpeechService {
 public:
  virtual ~ISpeechService() = default;
  // Every installed voice, in the system's order.
  virtual std::vector<SpeechVoice> speech_voices() const = 0;
  virtual std::optional<SpeechVoice> voice_with_identifier(const std::string& identifier) const = 0;
  virtual float minimum_speech_rate() const = 0;
  virtual float maximum_speech_rate() const = 0;
  virtual std::shared_ptr<ISpeechSynthesizer> make_synthesizer() = 0;
};

}  // namespace qmaudio
