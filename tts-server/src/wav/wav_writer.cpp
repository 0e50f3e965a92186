/*
 * Builds a 16-bit WAV image in memory, then puts it on disk through a temporary file. The encoder
 * trusts its sizes, so fits_wav16 has to be asked before wav16. The finished bytes then go to
 * write_by_rename, which knows nothing of the format and reports failure through its message.
 */
#include "tts-server/src/wav/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "tts-server/src/paths/own_temporaries.h"

namespace qmtts {
namespace {

constexpr std::uint64_t k_header_bytes = 44;

// Takes four letters plus the terminator, which is not copied; a literal of another length does
// not compile.
void put_tag(std::vector<std::uint8_t>& bytes, const char (&tag)[5]) {
    bytes.insert(bytes.end(), tag, tag + 4);
}

// The finite test must come first: fmax ignores a NaN, so clamping alone would turn it into
// -32767. Full scale is symmetric, so -32768 is never produced; 0.5 gives 16383.5 and rounds to
// 16384.
std::int16_t to_pcm16(float sample) {
    if (!std::isfinite(sample)) return 0;
    const float clamped = std::fmin(std::fmax(sample, -1.0F), 1.0F);
    return static_cast<std::int16_t>(std::lround(static_cast<double>(clamped) * 32767.0));
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // An interrupted call wrote nothing, so it is retried; a short write resumes at the new
        // offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFFU));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    put16(bytes, static_cast<std::uint16_t>(value & 0xFFFFU));
    put16(bytes, static_cast<std::uint16_t>(value >> 16));
}

bool fits_wav16(std::uint64_t frames, int channels) {
    if (channels < 1) return false;
    const std::uint64_t limit = (std::uint64_t{1} << 32) - k_header_bytes;
    const auto count = static_cast<std::uint64_t>(channels);
    // Dividing first keeps the product from overflowing 64 bits. In stereo 1,073,741,812 frames
    // pass, and one more reaches the limit and fails.
    return frames <= limit / 2 / count && frames * count * 2 < limit;
}

std::vector<std::uint8_t> wav16(const float* samples, std::uint64_t frames, int sample_rate, int channels) {
    const std::uint64_t values = frames * static_cast<std::uint64_t>(channels);
    const auto data_size = static_cast<std::uint32_t>(values * 2);
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    const auto count = static_cast<std::uint16_t>(channels);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(data_size) + k_header_bytes);
    put_tag(bytes, "RIFF");
    // Counts all that follows this field: 44 header bytes less the 8 of tag and size. Two stereo
    // frames give 8 data bytes and 44 here.
    put32(bytes, data_size + 36U);
    put_tag(bytes, "WAVE");
    put_tag(bytes, "fmt ");
    put32(bytes, 16);
    put16(bytes, 1);
    put16(bytes, count);
    put32(bytes, rate);
    put32(bytes, rate * count * 2U);
    put16(bytes, static_cast<std::uint16_t>(count * 2U));
    put16(bytes, 16);
    put_tag(bytes, "data");
    put32(bytes, data_size);
    for (std::uint64_t i = 0; i < values; ++i) put16(bytes, static_cast<std::uint16_t>(to_pcm16(samples[i])));
    return bytes;
}

bool write_by_rename(int directory, const std::string& name, const std::vector<std::uint8_t>& bytes,
                     std::string& message) {
    std::optional<OwnTemporary> temporary = OwnTemporary::create(directory, name);
    if (!temporary) {
        message = "the output cannot be created";
        return false;
    }
    // Flushed before the rename, so a crash never leaves a complete name over incomplete data.
    const bool written = write_all(temporary->descriptor(), bytes) && ::fsync(temporary->descriptor()) == 0;
    // From here on every failure leaves the temporary to its destructor, which removes it.
    if (!temporary->close() || !written) {
        // close() comes first in the condition, so it runs even after a failed write.
        message = "the output cannot be written";
        return false;
    }
    if (!temporary->rename_to(name)) {
        message = "the output cannot be renamed into place";
        return false;
    }
    return true;
}

}  // namespace qmtts
