/*
 * Turns a RIFF/WAVE byte stream into interleaved floats. The path, stream and memory overloads all
 * end in read_wav, which checks the twelve-byte header, walks the chunks to collect format fields
 * and raw data, and then picks a decoder by format tag and bit depth. Decoding waits until the
 * walk is over, so the format and data chunks may come in either order. With a duration limit, the
 * data is measured before reading if the format is known by then, and once more after the walk.
 * Refused input leaves through fail as an exception.
 */
#include "engine/audio/wav_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace engine::audio {
namespace {

constexpr const char* k_convert_hint = "`ffmpeg -i input -ac 1 -ar 44100 -c:a pcm_s16le output.wav`";
constexpr uint16_t k_tag_pcm = 1;
constexpr uint16_t k_tag_ieee_float = 3;
constexpr uint16_t k_tag_alaw = 6;
constexpr uint16_t k_tag_mulaw = 7;
constexpr uint16_t k_tag_extensible = 0xFFFE;
// Read in pieces so that a wrong chunk size cannot reserve gigabytes before the data arrives.
constexpr uint32_t k_data_piece_bytes = 1u << 20;

// A read-only get area over caller-owned bytes. Only seeking is overridden: reading uses the
// base class's get-area logic, and seeks may not leave the block (its end is a valid target).
class ReadOnlyMemoryStreamBuffer : public std::streambuf {
 public:
  // An empty view may carry a null pointer; the get area then stays null, reads report end of
  // input and relative seeks are refused. The bytes are not copied, so they must outlive the
  // buffer.
  explicit ReadOnlyMemoryStreamBuffer(std::string_view bytes) {
    // The get area is never written through: there is no put area and pbackfail is not overridden.
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin == nullptr ? begin : begin + bytes.size());
  }

 protected:
  // tellg also arrives here, as a zero offset from the current position, so remaining_bytes
  // depends on this override. In a 100-byte block at position 44, an offset of 56 lands on the end
  // and is accepted, while 57 is refused.
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0 || eback() == nullptr) return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    off_type base = 0;
    if (direction == std::ios_base::cur) {
      base = gptr() - eback();
    } else if (direction == std::ios_base::end) {
      base = size;
    }
    // Offsets come from 32-bit chunk sizes, so the sum cannot overflow.
    const off_type target = base + offset;
    if (target < 0 || target > size) return pos_type(off_type(-1));
    // Only the read pointer moves, and only after the range check, so a refused seek leaves the
    // position as it was.
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }

  // Absolute seeks, such as the return trip in remaining_bytes, use this overload; the base class
  // version would just report failure.
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
    const off_type target = off_type(position);
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
};

// The first match wins. The caller zero-fills the array, so a short input can be compared as well,
// and no signature reaches past byte 8 of the 12.
std::optional<std::string> identify_foreign_container(const std::array<unsigned char, 12>& head) {
  const auto starts = [&](size_t offset, std::string_view magic) {
    return std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
  };
  struct Signature {
    size_t offset;
    std::string_view magic;
    const char* name;
  };
  static constexpr std::array<Signature, 3> k_leading = {{
      {0, "fLaC", "FLAC"},
      {0, "OggS", "Ogg (Vorbis/Opus)"},
      {0, "ID3", "MP3"},
  }};
  static constexpr std::array<Signature, 5> k_trailing = {{
      {4, "ftyp", "MP4/M4A (AAC or ALAC)"},
      {0, "FORM", "AIFF"},
      {0, "RF64", "RF64"},
      {0, "caff", "CAF"},
      {0, "\x1A\x45\xDF\xA3", "Matroska/WebM"},
  }};
  for (const auto& s : k_leading) {
    if (starts(s.offset, s.magic)) return s.name;
  }
  // A frame sync is eleven set bits: the whole first byte and the top three bits of the second. FF
  // FB passes and FF 7F does not.
  if (head[0] == 0xFF && head[1] >= 0xE0) return "MP3";  // an MPEG frame sync
  for (const auto& s : k_trailing) {
    if (starts(s.offset, s.magic)) return s.name;
  }
  return std::nullopt;
}

// Builds the text for the error message only. An unlisted tag is shown by number, so tag 2 with 4
// bits gives "format tag 2, 4-bit".
std::string describe_encoding(uint16_t tag, uint16_t bits) {
  struct TagName {
    uint16_t tag;
    const char* name;
  };
  static constexpr std::array<TagName, 5> k_names = {{
      {k_tag_pcm, "PCM"},
      {k_tag_ieee_float, "IEEE float"},
      {k_tag_alaw, "A-law"},
      {k_tag_mulaw, "mu-law"},
      {k_tag_extensible, "extensible"},
  }};
  const auto known = std::find_if(k_names.begin(), k_names.end(), [&](const TagName& n) { return n.tag == tag; });
  const std::string name = known != k_names.end() ? known->name : "format tag " + std::to_string(tag);
  return name + ", " + std::to_string(bits) + "-bit";
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A short read counts as failure even if some bytes arrived, and it leaves the stream's fail bit
// set.
bool read_bytes(std::istream& stream, void* out, size_t count) {
  stream.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
  return static_cast<size_t>(stream.gcount()) == count;
}

template <typename T>
T read_le_scalar(std::istream& stream) {
  std::array<unsigned char, sizeof(T)> bytes{};
  if (!read_bytes(stream, bytes.data(), bytes.size())) fail("failed to read WAV scalar");
  T value = 0;
  // Bytes are folded in from the last to the first, which gives the same value on any host byte
  // order. For 44 AC the value becomes AC and then AC44, which is 44100.
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

// A memory buffer refuses a seek past its end at once, but a file stream commonly accepts it, and
// then the shortage only shows at the next read.
bool skip_bytes(std::istream& stream, uint64_t count) {
  stream.seekg(static_cast<std::streamoff>(count), std::ios_base::cur);
  return !stream.fail();
}

void skip_or_fail(std::istream& stream, uint64_t count) {
  if (!skip_bytes(stream, count)) fail("failed to seek inside WAV file");
}

// Zero means not read yet. format_known and the final check in read_wav rely on these defaults to
// notice a missing fmt chunk.
struct FormatFields {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
};

// Reads the 16 common bytes, then 24 more for the extensible form: 2 for the extension size, 6
// skipped and 16 for the GUID. The consumed count must match what was read, or the next chunk id
// would be taken from the wrong place.
void read_fmt_chunk(std::istream& stream, uint32_t size, FormatFields& format) {
  if (size < 16) fail("malformed WAV fmt chunk (needs 16 bytes, got " + std::to_string(size) + ")");
  format.format_tag = read_le_scalar<uint16_t>(stream);
  format.channels = read_le_scalar<uint16_t>(stream);
  format.sample_rate = read_le_scalar<uint32_t>(stream);
  skip_or_fail(stream, 6);  // byte rate and block align follow from the other fields
  format.bits_per_sample = read_le_scalar<uint16_t>(stream);
  uint32_t consumed = 16;
  if (format.format_tag == k_tag_extensible) {
    if (size < 40) {
      fail("malformed WAVEFORMATEXTENSIBLE fmt chunk (needs 40 bytes, got " + std::to_string(size) + ")");
    }
    const uint16_t extension_size = read_le_scalar<uint16_t>(stream);
    // The extension must hold the 6 skipped bytes and the 16-byte GUID, hence 22.
    if (extension_size < 22) {
      fail("malformed WAVEFORMATEXTENSIBLE fmt chunk (cbSize " + std::to_string(extension_size) +
           ", needs at least 22)");
    }
    skip_or_fail(stream, 2 + 4);  // valid bits per sample and channel mask play no part
    const uint16_t sub_format = read_le_scalar<uint16_t>(stream);
    std::array<unsigned char, 14> guid_tail{};
    if (!read_bytes(stream, guid_tail.data(), guid_tail.size())) fail("truncated WAVEFORMATEXTENSIBLE SubFormat GUID");
    // The tail that every KSDATAFORMAT_SUBTYPE_* GUID shares; its first two bytes are the format tag.
    static constexpr std::array<unsigned char, 14> k_ksdataformat_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (guid_tail != k_ksdataformat_tail) {
      fail(std::string("unsupported WAV encoding (extensible SubFormat is not a KSDATAFORMAT_SUBTYPE_* GUID); convert with ") +
           k_convert_hint);
    }
    // The real encoding replaces the extensible tag, because decode_samples has no entry for the
    // latter.
    format.format_tag = sub_format;
    consumed = 40;
  }
  // Steps over what is left of the chunk, for example the 2 extra bytes when a plain format chunk
  // has size 18.
  if (size > consumed) skip_or_fail(stream, size - consumed);
}

// What the stream still holds after its position; nothing when it cannot tell.
std::optional<uint64_t> remaining_bytes(std::istream& stream) {
  // Measures by seeking to the end and back, so a successful call leaves the position unchanged.
  const std::istream::pos_type here = stream.tellg();
  if (here == std::istream::pos_type(-1)) return std::nullopt;
  stream.seekg(0, std::ios_base::end);
  const std::istream::pos_type end = stream.tellg();
  stream.seekg(here);
  if (end == std::istream::pos_type(-1) || stream.fail() || end < here) {
    // The error state must be cleared before the second attempt to return, since seekg does
    // nothing on a failed stream.
    stream.clear();
    stream.seekg(here);
    return std::nullopt;
  }
  return static_cast<uint64_t>(end - here);
}

uint64_t frames_in(uint64_t bytes, const FormatFields& format) {
  // The minimum of one byte keeps depths below 8 bits from dividing by zero; a channel count of
  // zero must be ruled out by the caller. Stereo 16-bit has 4-byte frames, so 10 bytes count as 2
  // frames.
  const uint64_t frame_bytes = uint64_t{format.channels} * std::max<uint64_t>(1, format.bits_per_sample / 8u);
  return bytes / frame_bytes;
}

bool format_known(const FormatFields& format) {
  return format.channels != 0 && format.sample_rate != 0 && format.bits_per_sample != 0;
}

void check_duration(uint64_t data_bytes, const FormatFields& format, const WavDurationLimit& limit) {
  // A negative limit counts as zero. At 44100 Hz a limit of 30 seconds allows 1323000 frames, and
  // exactly that many still pass.
  const uint64_t max_frames = static_cast<uint64_t>(std::max<std::int64_t>(limit.max_seconds, 0)) * format.sample_rate;
  if (frames_in(data_bytes, format) > max_frames) fail(audio_longer_than_message(limit.what, limit.max_seconds));
}

// A size of zero leaves data empty, which read_wav later reports as an incomplete file unless
// another data chunk follows.
void read_data_chunk(std::istream& stream, uint32_t size, std::vector<unsigned char>& data) {
  data.clear();
  uint32_t remaining = size;
  while (remaining > 0) {
    const uint32_t piece = std::min(remaining, k_data_piece_bytes);
    const size_t offset = data.size();
    // Memory grows just ahead of the bytes that arrive, so a false size costs at most one extra
    // piece beyond the real data, apart from the vector's own growth reserve.
    data.resize(offset + piece);
    if (!read_bytes(stream, data.data() + offset, piece)) fail("failed to read WAV data chunk");
    remaining -= piece;
  }
}

// ITU-T G.711 expansions to 16-bit linear, as 256-entry tables.
constexpr std::array<int16_t, 256> make_mulaw_table() {
  std::array<int16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    // Mu-law bytes are stored inverted, so the bits are flipped back before the exponent and
    // mantissa are taken out.
    const int u = ~b & 0xFF;
    const int exponent = (u >> 4) & 7;
    const int mantissa = u & 15;
    // The bias of 132 is added before the shift and taken off afterwards. Byte 00 has exponent 7
    // and mantissa 15, so the magnitude is 252 << 7 = 32256 and the entry is 132 - 32256 = -32124.
    const int magnitude = ((mantissa * 8) + 132) << exponent;
    table[b] = static_cast<int16_t>((b & 0x80) ? magnitude - 132 : 132 - magnitude);
  }
  return table;
}

constexpr std::array<int16_t, 256> make_alaw_table() {
  std::array<int16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    // A-law bytes have every second bit inverted, which the XOR undoes.
    const int a = b ^ 0x55;
    const int segment = (a >> 4) & 7;
    int t = (a & 15) * 16;
    // Adding 8 puts the value in the middle of its step, and segments above 0 also gain an implied
    // leading 256. Byte AA becomes FF, so t is 240 and (240 + 264) << 6 gives 32256; byte D5
    // becomes 80 and gives 8.
    t = segment == 0 ? t + 8 : (t + 264) << (segment - 1);
    table[b] = static_cast<int16_t>((a & 0x80) ? t : -t);
  }
  return table;
}

constexpr std::array<int16_t, 256> k_mulaw_table = make_mulaw_table();
constexpr std::array<int16_t, 256> k_alaw_table = make_alaw_table();

uint32_t load_le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift, so a high top byte does not run into the
  // sign bit of an int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each conversion is one plain pass so that it vectorises.
std::vector<float> decode_pcm8(const std::vector<unsigned char>& data) {
  std::vector<float> out(data.size());
  // 8-bit PCM is unsigned with silence at 128: 0 becomes -1.0, 128 becomes 0 and 255 becomes
  // 0.9921875.
  for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<float>(int(data[i]) - 128) * (1.0f / 128.0f);
  return out;
}

std::vector<float> decode_pcm16(const std::vector<unsigned char>& data) {
  // The division drops a single leftover byte, whereas the 24-bit and 32-bit PCM decoders throw
  // when the size is not a whole number of samples.
  std::vector<float> out(data.size() / 2);
  const unsigned char* p = data.data();
  for (size_t i = 0; i < out.size(); ++i) {
    // The cast to a signed 16-bit type restores the sign: bytes 00 80 form 0x8000, which is -32768
    // and scales to -1.0.
    const auto s = static_cast<int16_t>(uint16_t(p[2 * i]) | uint16_t(p[2 * i + 1] << 8));
    out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
  }
  return out;
}

std::vector<float> decode_pcm24(const std::vector<unsigned char>& data) {
  if (data.size() % 3 != 0) fail("malformed PCM24 WAV data chunk");
  std::vector<float> out(data.size() / 3);
  const unsigned char* p = data.data();
  for (size_t i = 0; i < out.size(); ++i) {
    // The sample sits in the upper 24 bits so that the signed shift back by 8 copies its sign. FF
    // FF FF becomes 0xFFFFFF00 and then -1.
    const uint32_t u = uint32_t(p[3 * i]) << 8 | uint32_t(p[3 * i + 1]) << 16 | uint32_t(p[3 * i + 2]) << 24;
    out[i] = static_cast<float>(static_cast<int32_t>(u) >> 8) * (1.0f / 8388608.0f);
  }
  return out;
}

std::vector<float> decode_pcm32(const std::vector<unsigned char>& data) {
  if (data.size() % 4 != 0) fail("malformed PCM32 WAV data chunk");
  std::vector<float> out(data.size() / 4);
  const unsigned char* p = data.data();
  for (size_t i = 0; i < out.size(); ++i) {
    // A float keeps 24 significant bits, so low bits are rounded away and the largest code,
    // 2147483647, becomes exactly 1.0.
    out[i] = static_cast<float>(static_cast<int32_t>(load_le32(p + 4 * i))) * (1.0f / 2147483648.0f);
  }
  return out;
}

std::vector<float> decode_float32(const std::vector<unsigned char>& data) {
  std::vector<float> out(data.size() / 4);
  const unsigned char* p = data.data();
  for (size_t i = 0; i < out.size(); ++i) {
    // The bits are taken as they stand, without scaling or clipping, so values beyond 1.0 and NaN
    // reach the caller.
    out[i] = std::bit_cast<float>(load_le32(p + 4 * i));
  }
  return out;
}

std::vector<float> decode_float64(const std::vector<unsigned char>& data) {
  if (data.size() % 8 != 0) fail("malformed float64 WAV data chunk");
  std::vector<float> out(data.size() / 8);
  const unsigned char* p = data.data();
  for (size_t i = 0; i < out.size(); ++i) {
    // The low half comes first in the file. The result is narrowed to float afterwards, which
    // loses precision beyond 24 bits.
    const uint64_t u = uint64_t(load_le32(p + 8 * i)) | uint64_t(load_le32(p + 8 * i + 4)) << 32;
    out[i] = static_cast<float>(std::bit_cast<double>(u));
  }
  return out;
}

// Any byte is a valid index into the 256 entries, so no range check is needed. The entries are on
// the 16-bit scale and use its divisor.
std::vector<float> decode_g711(const std::vector<unsigned char>& data, const std::array<int16_t, 256>& table) {
  std::vector<float> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<float>(table[data[i]]) * (1.0f / 32768.0f);
  return out;
}

std::vector<float> decode_alaw(const std::vector<unsigned char>& data) { return decode_g711(data, k_alaw_table); }
std::vector<float> decode_mulaw(const std::vector<unsigned char>& data) { return decode_g711(data, k_mulaw_table); }

// Tag and depth must both match a row exactly; PCM with 12 bits, for instance, falls through to
// the error. A new encoding needs a row here and a decoder of the same signature.
std::vector<float> decode_samples(uint16_t tag, uint16_t bits, const std::vector<unsigned char>& data) {
  struct Decoder {
    uint16_t tag;
    uint16_t bits;
    std::vector<float> (*decode)(const std::vector<unsigned char>&);
  };
  static constexpr std::array<Decoder, 8> k_decoders = {{
      {k_tag_pcm, 8, decode_pcm8},
      {k_tag_pcm, 16, decode_pcm16},
      {k_tag_pcm, 24, decode_pcm24},
      {k_tag_pcm, 32, decode_pcm32},
      {k_tag_ieee_float, 32, decode_float32},
      {k_tag_ieee_float, 64, decode_float64},
      {k_tag_alaw, 8, decode_alaw},
      {k_tag_mulaw, 8, decode_mulaw},
  }};
  for (const auto& d : k_decoders) {
    if (d.tag == tag && d.bits == bits) return d.decode(data);
  }
  fail("unsupported WAV encoding (" + describe_encoding(tag, bits) +
       "); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and mu-law. Convert with " + k_convert_hint);
}

// A null limit turns off the duration check and the comparison with the bytes left; everything
// else is the same for both kinds of call.
WavData read_wav(std::istream& stream, const WavDurationLimit* limit) {
  if (stream.fail()) fail("could not open WAV input");

  std::array<unsigned char, 12> head{};
  stream.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  const auto head_bytes = static_cast<size_t>(stream.gcount());
  // A short read sets the fail bit. It is cleared because the byte count decides the outcome here,
  // and the chunk loop needs a good stream.
  stream.clear();
  // The RIFF size (bytes 4-7) is not checked: stream writers leave placeholders there.
  if (head_bytes != head.size() || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    if (const auto name = identify_foreign_container(head)) {
      fail("input is " + *name + ", not WAV; convert it first, e.g. " + k_convert_hint);
    }
    fail("invalid WAV RIFF header");
  }

  FormatFields format;
  std::vector<unsigned char> data;
  while (!stream.fail()) {
    std::array<char, 4> id{};
    if (!read_bytes(stream, id.data(), id.size())) break;  // end of input, also inside an id
    const uint32_t size = read_le_scalar<uint32_t>(stream);
    const std::string_view chunk(id.data(), id.size());
    if (chunk == "data") {
      if (limit != nullptr) {
        // Refused from the header alone: neither a long recording nor a size the file does
        // not hold is read into memory.
        if (format_known(format)) check_duration(size, format, *limit);
        const std::optional<uint64_t> left = remaining_bytes(stream);
        // A stream that cannot report its length gives no value and goes on to the piecewise read,
        // which finds the shortage itself.
        if (left && size > *left) fail("failed to read WAV data chunk");
      }
      read_data_chunk(stream, size, data);  // a later data chunk replaces an earlier one
    } else if (chunk == "fmt ") {
      read_fmt_chunk(stream, size, format);
    } else {
      skip_or_fail(stream, size);
    }
    // Chunks start at even offsets and the pad byte is not part of the size, so a chunk of size 5
    // takes up 6 bytes.
    if (size % 2 == 1 && !skip_bytes(stream, 1)) {
      stream.clear();  // a last odd chunk without its pad byte is still complete
      break;
    }
  }

  // Decoding needs both chunks. This also keeps a zero channel count away from the division in
  // frames_in.
  if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample == 0 || data.empty()) {
    fail("incomplete WAV file");
  }
  // A data chunk ahead of its format chunk could only be measured once read.
  if (limit != nullptr) check_duration(data.size(), format, *limit);
  WavData wav;
  wav.samples = decode_samples(format.format_tag, format.bits_per_sample, data);
  wav.sample_rate = static_cast<int32_t>(format.sample_rate);
  wav.channels = format.channels;
  return wav;
}

}  // namespace

std::string audio_longer_than_message(const std::string& what, std::int64_t max_seconds) {
  return what + " is longer than " + std::to_string(max_seconds) + " seconds, the most this model uses";
}

// Sets no bound on the length, so memory use follows the data chunk.
WavData read_wav_f32(std::istream& stream) { return read_wav(stream, nullptr); }

WavData read_wav_f32(std::istream& stream, const WavDurationLimit& limit) { return read_wav(stream, &limit); }

WavData read_wav_f32(std::string_view bytes) {
  ReadOnlyMemoryStreamBuffer buffer(bytes);
  std::istream stream(&buffer);
  return read_wav_f32(stream);
}

WavData read_wav_f32(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  // Checked here so that the message can name the path, which read_wav does not know.
  if (!stream.is_open()) fail("could not open WAV input: " + path.string());
  return read_wav_f32(stream);
}

WavData read_wav_f32(const std::filesystem::path& path, const WavDurationLimit& limit) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) fail("could not open WAV input: " + path.string());
  return read_wav_f32(stream, limit);
}

}  // namespace engine::audio
