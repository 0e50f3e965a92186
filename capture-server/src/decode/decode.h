#pragma once
// Decoding an audio file of any type the system reads into a mono 16-bit WAV file at a
// chosen rate, guarding against the input being swapped while it is opened.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "capture-server/src/os/audio_files.h"

namespace qmaudio::Decode {

struct Result {
  std::int64_t frames = 0;
  double sampleRate = 0;
};

// `unsupported`: the reader does not know the file type or data format.
enum class Failure { unsupported, unreadable };

// `input` and `output` are absolute paths the caller has checked. On failure no
// temporary file remains and the output is untouched.
std::variant<Result, Failure> run(IAudioFiles& files, const std::string& input, const std::string& output,
                                  int sampleRate);

std::array<std::uint8_t, 44> header(std::uint32_t dataBytes, std::uint32_t rate);

bool write(int fd, std::span<const std::uint8_t> bytes);

}  // namespace qmaudio::Decode
