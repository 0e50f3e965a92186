#pragma once
// The system's audio-file reader and sample-rate converter: a reader decodes any audio
// file it knows into blocks of 32-bit float frames (its processing format); a converter
// turns such blocks into 16-bit samples at another rate, pulling its input on demand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture-server/src/os/audio_hardware.h"

namespace qmaudio {

// Reader errors: the two that say the file type or data format is unknown, and the
// rest.
inline constexpr OSStatus kAudioFileUnsupportedFileTypeError = static_cast<OSStatus>(four_char_code("typ?"));
inline constexpr OSStatus kAudioFileUnsupportedDataFormatError = static_cast<OSStatus>(four_char_code("fmt?"));
inline constexpr OSStatus kAudioFileInvalidFileError = static_cast<OSStatus>(four_char_code("dta?"));
inline constexpr OSStatus kAudioFileUnspecifiedError = static_cast<OSStatus>(four_char_code("wht?"));

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

// Non-interleaved float frames: one vector of `frameCapacity` samples per channel.
struct FloatPCMBuffer {
  FloatPCMBuffer(AudioFormat buffer_format, std::uint32_t capacity);
  AudioFormat format;
  std::uint32_t frameCapacity = 0;
  std::uint32_t frameLength = 0;
  std::vector<std::vector<float>> channels;
};

// Interleaved 16-bit frames of `format.channelCount` channels.
struct Int16PCMBuffer {
  Int16PCMBuffer(AudioFormat buffer_format, std::uint32_t capacity);
  AudioFormat format;
  std::uint32_t frameCapacity = 0;
  std::uint32_t frameLength = 0;
  std::vector<std::int16_t> samples;
};

class IAudioFile {
 public:
  virtual ~IAudioFile() = default;
  virtual AudioFormat processing_format() const = 0;
  // Frames in the file. Where the container does not record it, an estimate that grows
  // while reading finds more, so it never ends a read early.
  virtual std::int64_t length() = 0;
  virtual std::int64_t frame_position() const = 0;
  // Reads up to min(frames, capacity) frames from the position on; frameLength tells how
  // many (0 at the end). An error status when the file cannot be read.
  virtual std::optional<OSStatus> read(FloatPCMBuffer& buffer, std::uint32_t frames) = 0;
};

enum class AudioConverterInputStatus { haveData, noDataNow, endOfStream };
enum class AudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

class IAudioConverter {
 public:
  virtual ~IAudioConverter() = default;
  // Asked for input: returns a buffer with status haveData, or sets another status.
  using InputBlock = std::function<const FloatPCMBuffer*(std::uint32_t frames, AudioConverterInputStatus& status)>;
  // Fills `output` from its start; `error` holds a text when the status is error.
  virtual AudioConverterOutputStatus convert(Int16PCMBuffer& output, const InputBlock& input,
                                             std::optional<std::string>& error) = 0;
};

class IAudioFiles {
 public:
  virtual ~IAudioFiles() = default;
  // Opens a reader on an open descriptor of a regular file; it reads through that
  // descriptor only and keeps its own duplicate of it.
  virtual std::variant<std::unique_ptr<IAudioFile>, OSStatus> open_for_reading(int fd) = 0;
  // A converter from float frames of `from` into 16-bit frames at `to_rate`: with
  // `downmix` all channels are averaged into one, otherwise each is kept, in order.
  // Nothing when it cannot be built.
  virtual std::unique_ptr<IAudioConverter> make_converter(AudioFormat from, double to_rate, bool downmix) = 0;
};

}  // namespace qmaudio
