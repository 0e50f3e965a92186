#pragma once

// Reads a reference voice: RIFF/WAVE with integer PCM of 8, 16, 24 or 32 bits or 32-bit
// float, plain or in the extensible format header, as interleaved floats. Integer samples
// land in [-1, 1). The RIFF size field is not consulted; a chunk that claims more bytes than
// the file holds gives what there is, and a trailing partial frame is dropped. A reference above
// 600 seconds or 57,600,000 samples is refused before any sample is read ("the reference is too
// long: ..."): the families refuse shorter ones by what their models use, this bound keeps the
// reading itself small.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qmtts {

struct ReferenceAudio {
    std::vector<float> samples;  // interleaved, a whole number of frames
    int channels = 0;
    int sample_rate = 0;
};

// Nothing on success; otherwise the failure text for the client.
std::optional<std::string> parse_reference_wav(std::span<const std::uint8_t> bytes, ReferenceAudio& audio);

// Reads the chunk headers, the format and then only the samples. Only a regular file is read:
// it is opened without blocking, so a FIFO or a device in its place cannot stall the caller
// ("the reference cannot be read").
std::optional<std::string> read_reference_wav(const std::string& path, ReferenceAudio& audio);

}  // namespace qmtts
