#include "tts-server/src/wav/reference_wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>


namespace qmtts {
namespace {

constexpr const char* k_cannot_read = "the reference cannot be read";
constexpr const char* k_not_wav = "the reference is not a WAV file";
constexpr const char* k_no_audio = "the reference WAV has no audio";
constexpr const char* k_not_pcm = "the reference WAV is not PCM or 32-bit float";
constexpr const char* k_bad_rate = "the reference WAV sample rate is out of range";
constexpr const char* k_too_long = "the reference is too long: at most 600 seconds and 57600000 samples are read";

// No family conditions on more than a few minutes of a voice; ten minutes of 48 kHz stereo is
// the most a reference may bring into memory here, whatever its header says.
constexpr std::uint32_t k_max_reference_seconds = 600;
constexpr std::uint64_t k_max_reference_samples = 600ULL * 48000ULL * 2ULL;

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


// The bytes a reference is read from: a block in memory or an open file, read by offset so
// that only the chunk headers, the format and the samples that are used are ever loaded.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly count bytes at offset into out; false when they cannot all be read.
    virtual bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const = 0;
};

class MemoryBytes final : public ByteSource {
public:
    explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
        if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
        if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

class FileBytes final : public ByteSource {
public:
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
        while (count > 0) {
            const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            offset += static_cast<std::uint64_t>(got);
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
};

std::optional<std::string> read_reference(const ByteSource& source, ReferenceAudio& audio) {
    const std::uint64_t size = source.size();
    std::uint8_t riff_header[12] = {};
    if (size < 12 || !source.read(0, 12, riff_header)) return k_not_wav;
    const std::span<const std::uint8_t> head(riff_header, 12);
    if (!tag_at(head, 0, "RIFF") || !tag_at(head, 8, "WAVE")) return k_not_wav;
    if (size < 20) return k_no_audio;

    Format format;
    std::optional<DataChunk> data;
    // 64-bit offsets: a chunk size near 4 GiB must not wrap past the end of the file.
    std::uint64_t header = 12;
    std::uint8_t chunk_header[8];
    std::uint8_t fmt[26];
    while (header + 8 <= size && source.read(header, 8, chunk_header)) {
        const std::span<const std::uint8_t> chunk(chunk_header, 8);
        const std::uint64_t declared = u32_at(chunk, 4);
        const std::uint64_t body = header + 8;
        const std::size_t usable = static_cast<std::size_t>(std::min(declared, size - body));
        if (tag_at(chunk, 0, "fmt ") && usable >= 16) {
            const std::size_t wanted = std::min<std::size_t>(usable, sizeof fmt);
            if (!source.read(body, wanted, fmt)) return k_cannot_read;
            const std::span<const std::uint8_t> fields(fmt, wanted);
            format.tag = u16_at(fields, 0);
            format.channels = u16_at(fields, 2);
            format.sample_rate = u32_at(fields, 4);
            format.bits = u16_at(fields, 14);
            // The sub-format identifier begins with the plain format tag.
            if (format.tag == k_format_extensible && wanted >= 26) format.tag = u16_at(fields, 24);
        } else if (tag_at(chunk, 0, "data")) {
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
    // Checked before a byte of audio is read, so memory follows the limit, not the file.
    const std::uint64_t frames = count / format.channels;
    if (count > k_max_reference_samples ||
        frames > static_cast<std::uint64_t>(k_max_reference_seconds) * format.sample_rate) {
        return k_too_long;
    }
    std::vector<std::uint8_t> bytes(count * bytes_per_sample);
    if (!source.read(data->start, bytes.size(), bytes.data())) return k_cannot_read;
    audio.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        audio.samples[i] = sample_at(bytes, i * bytes_per_sample, format);
    }
    audio.channels = format.channels;
    audio.sample_rate = static_cast<int>(format.sample_rate);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_reference_wav(std::span<const std::uint8_t> bytes, ReferenceAudio& audio) {
    return read_reference(MemoryBytes(bytes), audio);
}

// Reads by offset from the descriptor of the file held when the request was checked, whoever
// read the descriptor before.
std::optional<std::string> read_reference_wav(int fd, ReferenceAudio& audio) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return k_cannot_read;
    return read_reference(FileBytes(fd, static_cast<std::uint64_t>(status.st_size)), audio);
}

}  // namespace qmtts
