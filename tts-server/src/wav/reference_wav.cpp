#include "tts-server/src/wav/reference_wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>


namespace qmtts {
namespace {

constexpr const char* k_cannot_read = "the reference cannot be read";
constexpr const char* k_not_wav = "the reference is not a WAV file";
constexpr const char* k_no_audio = "the reference WAV has no audio";
constexpr const char* k_not_pcm = "the reference WAV is not PCM or 32-bit float";
constexpr const char* k_bad_rate = "the reference WAV sample rate is out of range";

constexpr std::uint16_t k_format_pcm = 1;
constexpr std::uint16_t k_format_float = 3;
constexpr std::uint16_t k_format_extensible = 0xFFFE;

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
    return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
};

struct DataChunk {
    std::size_t start = 0;
    std::size_t length = 0;
};

float sample_at(std::span<const std::uint8_t> bytes, std::size_t at, const Format& format) {
    if (format.tag == k_format_float) {
        const std::uint32_t bits = u32_at(bytes, at);
        float value = 0.0F;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    switch (format.bits) {
    case 8:
        return static_cast<float>(static_cast<int>(bytes[at]) - 128) / 128.0F;
    case 16:
        return static_cast<float>(static_cast<std::int16_t>(u16_at(bytes, at))) / 32768.0F;
    case 24: {
        // Shifted up to the top of 32 bits so the arithmetic shift back extends the sign.
        const std::uint32_t raw = static_cast<std::uint32_t>(bytes[at]) << 8 |
                                  static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
                                  static_cast<std::uint32_t>(bytes[at + 2]) << 24;
        return static_cast<float>(static_cast<std::int32_t>(raw) >> 8) / 8388608.0F;
    }
    default:
        return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32_at(bytes, at))) / 2147483648.0);
    }
}

}  // namespace

std::optional<std::string> parse_reference_wav(std::span<const std::uint8_t> bytes, ReferenceAudio& audio) {
    if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) return k_not_wav;
    if (bytes.size() < 20) return k_no_audio;

    Format format;
    std::optional<DataChunk> data;
    // 64-bit offsets: a chunk size near 4 GiB must not wrap past the end of the file.
    const std::uint64_t size = bytes.size();
    std::uint64_t header = 12;
    while (header + 8 <= size) {
        const std::uint64_t declared = u32_at(bytes, header + 4);
        const std::uint64_t body = header + 8;
        const std::size_t usable = static_cast<std::size_t>(std::min(declared, size - body));
        if (tag_at(bytes, header, "fmt ") && usable >= 16) {
            format.tag = u16_at(bytes, body);
            format.channels = u16_at(bytes, body + 2);
            format.sample_rate = u32_at(bytes, body + 4);
            format.bits = u16_at(bytes, body + 14);
            // The sub-format identifier begins with the plain format tag.
            if (format.tag == k_format_extensible && usable >= 26) format.tag = u16_at(bytes, body + 24);
        } else if (tag_at(bytes, header, "data")) {
            data = DataChunk{static_cast<std::size_t>(body), usable};
        }
        header = body + declared + (declared & 1);
    }

    if (!data || format.channels == 0 || format.sample_rate == 0) return k_no_audio;
    const bool integer = format.tag == k_format_pcm &&
                         (format.bits == 8 || format.bits == 16 || format.bits == 24 || format.bits == 32);
    const bool floating = format.tag == k_format_float && format.bits == 32;
    if (!integer && !floating) return k_not_pcm;
    // The engine takes the rate as an int.
    if (format.sample_rate > static_cast<std::uint32_t>(INT_MAX)) return k_bad_rate;

    const std::size_t bytes_per_sample = format.bits / 8U;
    std::size_t count = data->length / bytes_per_sample;
    count -= count % format.channels;
    audio.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        audio.samples[i] = sample_at(bytes, data->start + i * bytes_per_sample, format);
    }
    audio.channels = format.channels;
    audio.sample_rate = static_cast<int>(format.sample_rate);
    return std::nullopt;
}

std::optional<std::string> read_reference_wav(int fd, ReferenceAudio& audio) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return k_cannot_read;
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[65536];
    // From the start, whoever read the descriptor before.
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return k_cannot_read;
        if (got == 0) break;
        bytes.insert(bytes.end(), block, block + got);
        at += got;
    }
    return parse_reference_wav(bytes, audio);
}

}  // namespace qmtts
