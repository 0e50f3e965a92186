#pragma once
// Speaking text with the system's voices into mono 16-bit WAV files, and listing those
// voices, in this process or in a fresh child of the program's own executable.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/speech_synthesizer.h"

namespace qmaudio::Synthesize {

struct Result {
  std::int64_t frames = 0;
  std::int64_t sampleRate = 0;
  // Milliseconds, rounded half away from zero; 0 without a rate.
  std::int64_t durationMs() const;
};

enum class Failure { voiceNotFound, failed };

// The synthesiser's rate measured to give each speed factor (1.0 is normal speech).
struct PacePoint {
  double speed;
  double rate;
};
inline constexpr std::array<PacePoint, 11> measuredPace{{{0.5, 0.0},
                                                         {0.59, 0.1},
                                                         {0.71, 0.2},
                                                         {0.77, 0.25},
                                                         {0.83, 0.35},
                                                         {0.91, 0.4},
                                                         {1.0, 0.5},
                                                         {1.3, 0.55},
                                                         {1.59, 0.6},
                                                         {1.82, 0.65},
                                                         {2.1, 0.7}}};

// One record per installed voice, in the system's order, personal voices left out:
// {"id", "name", "language", "quality", "novelty"}.
JsonArray voices(const ISpeechService& speech);

// The same list from a child run of `executable voices`; nothing on any failure.
std::optional<JsonArray> voicesInNewProcess(const std::string& executable);

// The synthesiser rate for a speed factor: non-finite speeds count as 1.0, others are
// clamped to [0.5, 2.0], interpolated in the measured pace, clamped to the synthesiser.
float avRate(const ISpeechService& speech, double speed);

// Speaks `text` into a mono 16-bit WAV at `output` within `timeout` seconds. On failure
// the output is left as it was and no temporary file remains.
std::variant<Result, Failure> run(ISpeechService& speech, const std::string& text, const std::string& voiceId,
                                  double rate, const std::string& output, double timeout);

// Channel 0 as little-endian 16-bit bytes; nothing for a layout without convertible data.
std::optional<std::vector<std::uint8_t>> int16Mono(const SpeechBuffer& buffer);

std::array<std::uint8_t, 44> header(std::uint32_t dataBytes, std::uint32_t rate);

bool writeAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace qmaudio::Synthesize
