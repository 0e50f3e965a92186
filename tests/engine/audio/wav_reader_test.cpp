/*
 * Assembles WAV images byte by byte, or loads fixtures, and checks what read_wav_f32 decodes or
 * which message it refuses with. The helpers nest: le writes integers, fmt_payload and pcm16_data
 * build payloads, chunk or chunk_claiming adds an id and a size, and riff wraps the result. Most
 * tests are tables of such images run through one loop, with SCOPED_TRACE naming the failing row.
 * The bytes reach the reader as a memory view, a stream or a path, and some tests compare these
 * forms because they differ at the end of the input. Expected samples are compared exactly,
 * without a tolerance.
 */
#include "engine/audio/wav_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using test::fixture_path;

const std::string k_hint = "`ffmpeg -i input -ac 1 -ar 44100 -c:a pcm_s16le output.wav`";

// Writes the low `bytes` bytes of the value, least significant first, and drops anything above
// them. For example, le(0x1234, 2) gives the bytes 34 12.
std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A chunk with its declared size (normally the payload's) and the pad byte after odd payloads.
std::string chunk(const std::string& id, const std::string& payload, bool pad = true) {
  // The size is taken before the pad byte is added, so the pad is never counted: "abc" declares 3
  // but occupies 4 bytes after the header.
  std::string out = id + le(payload.size(), 4) + payload;
  if (pad && payload.size() % 2 == 1) out.push_back('\0');
  return out;
}

// Writes a size that need not match the payload and adds no pad, which is how the tests make a
// chunk that promises more than the input holds. Place it last, since a chunk behind it would be
// taken for part of its payload.
std::string chunk_claiming(const std::string& id, uint32_t declared, const std::string& payload) {
  return id + le(declared, 4) + payload;
}

// Yields the 16-byte basic format block (2+2+4+4+2+2). Byte rate and block align are derived from
// the other fields, so a case can't contradict itself by accident.
std::string fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Bits are rounded up to whole bytes per sample, so 12-bit mono gets a block of 2 and 4-bit mono
  // a block of 1 instead of 0.
  const uint32_t block = channels * ((bits + 7) / 8);
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2);
}

// The explicit length is required: the literal starts with a zero byte, and without a length the
// string would come out empty.
const std::string k_ks_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);

// Extends the basic block to 40 bytes: 16 + 2 (extension size) + 2 + 4 + 2 (sub_format) + 14
// (tail). The actual encoding sits in sub_format, because the leading tag only marks the block as
// extensible. The `extension` argument changes the declared extension size alone, never the number
// of bytes written.
std::string extensible_payload(uint16_t sub_format, uint16_t channels, uint32_t rate, uint16_t bits,
                               uint16_t extension = 22, const std::string& tail = k_ks_tail) {
  return fmt_payload(0xFFFE, channels, rate, bits) + le(extension, 2) + le(bits, 2) + le(0x4, 4) + le(sub_format, 2) +
         tail;
}

// The size counts "WAVE" plus the body but not the first 8 bytes. Several cases append bytes after
// riff(...), outside this declared size, and still expect them to be parsed, so the reader has to
// follow the chunks rather than stop at the RIFF size.
std::string riff(const std::string& body) { return "RIFF" + le(4 + body.size(), 4) + "WAVE" + body; }

std::string pcm16_data(const std::vector<int16_t>& values) {
  std::string out;
  for (const int16_t v : values) out += le(static_cast<uint16_t>(v), 2);
  return out;
}

// The walk test asserts 16000 Hz and one channel, so these values are tied to its expectations.
std::string mono16_fmt() { return chunk("fmt ", fmt_payload(1, 1, 16000, 16)); }

// A file in the test's temporary directory holding `bytes`.
std::filesystem::path temp_file(const std::string& name, const std::string& bytes) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is returned. Writing again under the same name replaces the old contents.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Little-endian signed 32-bit values SoX decoded, scaled to [-1, 1) as the reader scales them.
std::vector<float> sox_reference(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fixture that can't be opened gives no bytes and hence an empty vector, which then fails the
  // caller's comparison.
  std::vector<float> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t u = 0;
    // Goes from the most significant byte (offset 3) down to the lowest. The unsigned char cast
    // keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
    for (int b = 3; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
    // A double holds every int32 exactly and dividing by 2^31 is exact too, so the value is
    // rounded once, on the conversion to float.
    values[i] = static_cast<float>(static_cast<double>(static_cast<int32_t>(u)) / 2147483648.0);
  }
  return values;
}

// Each name stands for a pair of fixtures: the .wav goes through the reader and the .s32 holds the
// reference for the same signal. The sample count covers all channels together, so 128 stereo
// samples are 64 frames.
TEST(WavReaderTest, DecodesSoxFilesLikeSox) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    size_t samples;
  };
  // tools/fixtures/audio_wav/make_wav_fixtures.py
  const std::vector<Case> cases = {
      {"wav_pcm_u8", 8000, 1, 256},     {"wav_pcm_s16_stereo", 22050, 2, 128},
      {"wav_pcm_s16_3ch_extensible", 16000, 3, 96}, {"wav_pcm_s24_extensible", 44100, 1, 64},
      {"wav_pcm_s32", 48000, 1, 64},    {"wav_float32", 24000, 1, 64},
      {"wav_float64", 32000, 1, 64},    {"wav_alaw", 8000, 1, 256},
      {"wav_mulaw", 8000, 1, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WavData wav = read_wav_f32(std::filesystem::path(fixture_path(std::string(c.name) + ".wav")));
    EXPECT_EQ(wav.sample_rate, c.rate);
    EXPECT_EQ(wav.channels, c.channels);
    // A wrong count ends the whole test here instead of printing a long mismatch of two vectors.
    ASSERT_EQ(wav.samples.size(), c.samples);
    EXPECT_EQ(wav.samples, sox_reference(std::string(c.name) + ".s32"));
  }
}

TEST(WavReaderTest, EdgeValuesOfEachEncoding) {
  struct Case {
    const char* label;
    uint16_t tag;
    uint16_t bits;
    std::string data;
    std::vector<float> expected;
  };
  // Literals containing zero bytes pass their length, or they would be cut short. In the float64
  // row, 0.1 tells rounding from truncation, because the nearest float lies above the double. In
  // the float32 row, -2.25 shows that values beyond ±1 are not clamped.
  const std::vector<Case> cases = {
      {"pcm8", 1, 8, std::string("\x00\x80\xFF", 3), {-1.0f, 0.0f, 0.9921875f}},
      {"pcm16", 1, 16, pcm16_data({-32768, 32767, -1}), {-1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
      {"pcm24", 1, 24, std::string("\x00\x00\x80\xFF\xFF\x7F\xFF\xFF\xFF", 9), {-1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f}},
      {"pcm32", 1, 32, le(0x80000000u, 4) + le(0x7FFFFFFFu, 4), {-1.0f, 1.0f}},  // 2^31 - 1 rounds to 2^31 in float
      {"mu-law zeros", 7, 8, std::string("\xFF\x7F", 2), {0.0f, 0.0f}},
      {"mu-law extremes", 7, 8, std::string("\x80\x00", 2), {32124.0f / 32768.0f, -32124.0f / 32768.0f}},
      {"a-law smallest", 6, 8, std::string("\xD5\x55", 2), {8.0f / 32768.0f, -8.0f / 32768.0f}},
      {"a-law extremes", 6, 8, std::string("\xAA\x2A", 2), {32256.0f / 32768.0f, -32256.0f / 32768.0f}},
      {"float64 rounds to nearest", 3, 64,
       le(std::bit_cast<uint64_t>(1.0 + 0x1p-30), 8) + le(std::bit_cast<uint64_t>(0.1), 8) +
           le(std::bit_cast<uint64_t>(1.0 + 0x1p-23 + 0x1p-25), 8),
       {1.0f, 0.1f, 1.0f + 0x1p-23f}},
      {"float32 as stored", 3, 32, le(std::bit_cast<uint32_t>(1.5f), 4) + le(std::bit_cast<uint32_t>(-2.25f), 4),
       {1.5f, -2.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Payloads of 3 and 9 bytes occur here, so chunk adds a pad byte that must not be decoded as
    // sample data.
    const std::string bytes = riff(chunk("fmt ", fmt_payload(c.tag, 1, 8000, c.bits)) + chunk("data", c.data));
    EXPECT_EQ(read_wav_f32(std::string_view(bytes)).samples, c.expected);
  }
}

// A data size that is not a whole number of samples is handled by encoding. 16-bit PCM and float32
// drop the incomplete sample (7 / 2 gives 3, 11 / 4 gives 2), while 24-bit, 32-bit and float64
// data are refused.
TEST(WavReaderTest, DataLengthRules) {
  struct Case {
    uint16_t tag;
    uint16_t bits;
    size_t bytes;
    size_t samples;  // or 0 with a message
    const char* message;
  };
  const std::vector<Case> cases = {
      {1, 16, 7, 3, nullptr},
      {3, 32, 11, 2, nullptr},
      {1, 8, 5, 5, nullptr},
      {1, 24, 7, 0, "malformed PCM24 WAV data chunk"},
      {1, 32, 6, 0, "malformed PCM32 WAV data chunk"},
      {3, 64, 12, 0, "malformed float64 WAV data chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tag << "/" << c.bits << " with " << c.bytes << " bytes");
    // The fill byte has no meaning, as only the number of samples or the message is checked.
    const std::string bytes =
        riff(chunk("fmt ", fmt_payload(c.tag, 1, 8000, c.bits)) + chunk("data", std::string(c.bytes, '\x01')));
    if (c.message == nullptr) {
      EXPECT_EQ(read_wav_f32(std::string_view(bytes)).samples.size(), c.samples);
    } else {
      test_support::expect_error([&] { read_wav_f32(std::string_view(bytes)); }, c.message);
    }
  }
}

// Covers the order, repetition and ending of chunks. Format and data may come in either order and
// the last of each wins, so samples can't be converted until the walk has ended.
TEST(WavReaderTest, WalksChunks) {
  const std::string data = chunk("data", pcm16_data({100, -200}));
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<int16_t> expected;
  };
  // One to three stray bytes where an id should start end the walk quietly, whereas a complete id
  // without its size is an error in the refusals test. The long format chunk has 16 + 2 + 3 = 21
  // bytes, so the reader must skip both the surplus and the pad to find the data. In the
  // overwritten-format row, a leftover rate or channel count from the first chunk would show in
  // the checks below.
  const std::vector<Case> cases = {
      {"odd chunk with its pad byte", riff(mono16_fmt() + chunk("LIST", "abc") + data), {100, -200}},
      {"fmt after data", riff(data + mono16_fmt()), {100, -200}},
      {"second data chunk wins", riff(mono16_fmt() + data + chunk("data", pcm16_data({7}))), {7}},
      {"empty data chunk then data", riff(mono16_fmt() + chunk("data", "") + data), {100, -200}},
      {"odd last chunk without pad", riff(mono16_fmt() + data + chunk("junk", "x", false)), {100, -200}},
      {"odd data chunk without pad", riff(mono16_fmt() + chunk("data", pcm16_data({5}) + "z", false)), {5}},
      {"ends inside a chunk id", riff(mono16_fmt() + data) + "LI", {100, -200}},
      {"ends after one byte of an id", riff(mono16_fmt() + data) + "L", {100, -200}},
      {"long fmt chunk", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 16) + le(0, 2) + "xyz") + data), {100, -200}},
      {"later fmt overwrites", riff(chunk("fmt ", fmt_payload(3, 2, 8000, 32)) + mono16_fmt() + data), {100, -200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<float> expected;
    for (const int16_t v : c.expected) expected.push_back(v / 32768.0f);
    const WavData from_memory = read_wav_f32(std::string_view(c.bytes));
    EXPECT_EQ(from_memory.samples, expected);
    EXPECT_EQ(from_memory.sample_rate, 16000);
    EXPECT_EQ(from_memory.channels, 1);
    // The same image is read again from disk, because skipping and end-of-input work differently
    // for files. Each case overwrites walk.wav.
    EXPECT_EQ(read_wav_f32(temp_file("walk.wav", c.bytes)).samples, expected);
  }
}

// In the extensible layout the encoding comes from the SubFormat, and the size, the extension size
// and the GUID tail are each checked with a message of their own.
TEST(WavReaderTest, ExtensibleFormat) {
  // 16384 / 32768 = 0.5 and -8192 / 32768 = -0.25, both exact in float.
  const std::string data = chunk("data", pcm16_data({16384, -8192}));
  const std::vector<float> expected = {0.5f, -0.25f};
  // The view refers to a temporary string, which lives until the end of the full expression and so
  // outlasts the read.
  EXPECT_EQ(read_wav_f32(std::string_view(riff(chunk("fmt ", extensible_payload(1, 1, 16000, 16)) + data))).samples,
            expected);
  // A 24-bit signal in 32-bit containers is decoded by the container size.
  const std::string pcm32 = chunk("data", le(0x40000000u, 4));
  EXPECT_EQ(read_wav_f32(std::string_view(riff(chunk("fmt ", extensible_payload(1, 1, 16000, 32)) + pcm32))).samples,
            std::vector<float>{0.5f});

  struct Case {
    const char* label;
    std::string fmt;
    std::string message;
  };
  std::string other_tail = k_ks_tail;
  // Only the last of the 14 tail bytes changes, so a comparison that stopped early would accept
  // this GUID.
  other_tail[13] = '\x72';
  const std::string full = extensible_payload(1, 1, 16000, 16);
  // The row with cbSize 21 still carries all 22 extension bytes, so it is the field that gets it
  // refused, not a shortage of data. In the last row the message names tag 2, which is the
  // SubFormat and not the outer tag.
  const std::vector<Case> cases = {
      {"size below 40", chunk("fmt ", full.substr(0, 38)), "malformed WAVEFORMATEXTENSIBLE fmt chunk (needs 40 bytes, got 38)"},
      {"cbSize below 22", chunk("fmt ", extensible_payload(1, 1, 16000, 16, 21)),
       "malformed WAVEFORMATEXTENSIBLE fmt chunk (cbSize 21, needs at least 22)"},
      {"foreign GUID", chunk("fmt ", extensible_payload(1, 1, 16000, 16, 22, other_tail)),
       "unsupported WAV encoding (extensible SubFormat is not a KSDATAFORMAT_SUBTYPE_* GUID); convert with " + k_hint},
      {"unsupported SubFormat", chunk("fmt ", extensible_payload(2, 1, 16000, 4)),
       "unsupported WAV encoding (format tag 2, 4-bit); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and "
       "mu-law. Convert with " + k_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = riff(c.fmt + data);
    test_support::expect_error([&] { read_wav_f32(std::string_view(bytes)); }, c.message);
  }
  // The file ends inside the SubFormat GUID (the declared size runs past the end).
  const std::string cut = riff(chunk_claiming("fmt ", 40, full.substr(0, 30)));
  test_support::expect_error([&] { read_wav_f32(std::string_view(cut)); }, "truncated WAVEFORMATEXTENSIBLE SubFormat GUID");
}

// Each row breaks one thing, so the message shows which check caught it. Rows for unsupported
// encodings include a data chunk; without it they could be reported as incomplete instead.
TEST(WavReaderTest, RefusalsAndTheirMessages) {
  const std::string fmt = mono16_fmt();
  const std::string samples = pcm16_data({1, 2});
  const auto unsupported = [&](const std::string& description) {
    return "unsupported WAV encoding (" + description +
           "); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and mu-law. Convert with " + k_hint;
  };
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;
  };
  // Missing format, empty data and zero channels share the "incomplete" message. The cut format
  // chunks show two ways to fail: 6 bytes end halfway through the rate, which is read, while 9
  // bytes hold tag, channels and rate (8 bytes) and end inside the byte rate and block align,
  // which are skipped by seeking.
  const std::vector<Case> cases = {
      {"header with empty data", riff(fmt + chunk("data", "")), "incomplete WAV file"},
      {"data without fmt", riff(chunk("data", samples)), "incomplete WAV file"},
      {"zero channels", riff(chunk("fmt ", fmt_payload(1, 0, 16000, 16)) + chunk("data", samples)), "incomplete WAV file"},
      {"data shorter than declared", riff(fmt) + chunk_claiming("data", 10, samples), "failed to read WAV data chunk"},
      {"placeholder data size", riff(fmt) + chunk_claiming("data", 0xFFFFFFFFu, samples), "failed to read WAV data chunk"},
      {"id without size", riff(fmt + chunk("data", samples)) + "LIST", "failed to read WAV scalar"},
      {"id with part of a size", riff(fmt + chunk("data", samples)) + "LIST\x01\x00", "failed to read WAV scalar"},
      {"fmt below 16 bytes", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 16).substr(0, 14))),
       "malformed WAV fmt chunk (needs 16 bytes, got 14)"},
      {"fmt cut in a field", riff(chunk_claiming("fmt ", 16, fmt_payload(1, 1, 16000, 16).substr(0, 6))),
       "failed to read WAV scalar"},
      {"fmt cut in the skipped fields", riff(chunk_claiming("fmt ", 16, fmt_payload(1, 1, 16000, 16).substr(0, 9))),
       "failed to seek inside WAV file"},
      {"12-bit PCM", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 12)) + chunk("data", samples)), unsupported("PCM, 12-bit")},
      {"MS ADPCM tag", riff(chunk("fmt ", fmt_payload(2, 1, 16000, 4)) + chunk("data", samples)),
       unsupported("format tag 2, 4-bit")},
      {"float 16-bit", riff(chunk("fmt ", fmt_payload(3, 1, 16000, 16)) + chunk("data", samples)),
       unsupported("IEEE float, 16-bit")},
      {"A-law 16-bit", riff(chunk("fmt ", fmt_payload(6, 1, 16000, 16)) + chunk("data", samples)),
       unsupported("A-law, 16-bit")},
      {"mu-law 16-bit", riff(chunk("fmt ", fmt_payload(7, 1, 16000, 16)) + chunk("data", samples)),
       unsupported("mu-law, 16-bit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::expect_error([&] { read_wav_f32(std::string_view(c.bytes)); }, c.message);
  }
}

// The limit counts frames derived from the declared data size, and it is tested at the boundary
// and one frame beyond it.
TEST(WavReaderTest, DurationLimitRefusesFromTheHeader) {
  // Two seconds at 16 kHz: 32000 frames, whatever the channel count.
  const WavDurationLimit limit{2, "the voice"};
  const std::string too_long = "the voice is longer than 2 seconds, the most this model uses";
  const std::string stereo_fmt = chunk("fmt ", fmt_payload(1, 2, 16000, 16));
  // 64000 bytes are 32000 mono frames of 2 bytes. Stereo frames take 4 bytes, so the stereo rows
  // use the string twice.
  const std::string two_seconds(64000, '\0');
  struct Case {
    const char* label;
    std::string bytes;
    std::string error;  // empty: read
  };
  // One extra frame is "ab" in mono and "abcd" in stereo. When the data chunk comes first its size
  // means nothing yet, so the limit has to be applied once the format is known.
  const std::vector<Case> cases = {
      {"exactly the limit", riff(mono16_fmt() + chunk("data", two_seconds)), ""},
      {"one frame more", riff(mono16_fmt() + chunk("data", two_seconds + "ab")), too_long},
      {"stereo at the limit", riff(stereo_fmt + chunk("data", two_seconds + two_seconds)), ""},
      {"stereo one frame more", riff(stereo_fmt + chunk("data", two_seconds + two_seconds + "abcd")), too_long},
      // Refused from the size alone: the bytes are not there to be read.
      {"header claiming hours", riff(mono16_fmt()) + chunk_claiming("data", 0xFFFFFFF0u, "ab"), too_long},
      {"data before its format", riff(chunk("data", two_seconds + "ab") + mono16_fmt()), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reading moves the stream's position, so each case gets a new one.
    std::istringstream stream(c.bytes);
    if (c.error.empty()) {
      EXPECT_NO_THROW(read_wav_f32(stream, limit));
    } else {
      test_support::expect_error([&] { read_wav_f32(stream, limit); }, c.error);
    }
  }
  // Within the limit, a size the file does not hold is refused before a byte of it is read.
  const std::filesystem::path short_file =
      temp_file("claims_more.wav", riff(mono16_fmt()) + chunk_claiming("data", 60000, "ab"));
  // 60000 bytes are 30000 frames, below the limit of 32000, so the refusal comes from the missing
  // bytes and not from the duration.
  test_support::expect_error([&] { read_wav_f32(short_file, limit); }, "failed to read WAV data chunk");
  // Relies on the first row being the one exactly at the limit; keep it in front when adding
  // cases.
  EXPECT_EQ(read_wav_f32(temp_file("at_limit.wav", cases[0].bytes), limit).samples.size(), 32000u);
}

TEST(WavReaderTest, SoxEncodingsOutsideTheSupportedSet) {
  struct Case {
    const char* file;
    const char* description;
  };
  for (const auto& c : std::vector<Case>{{"wav_adpcm_ms.wav", "format tag 2, 4-bit"},
                                         {"wav_adpcm_ima.wav", "format tag 17, 4-bit"}}) {
    // Checks the exception type as well, and matches only the start of the message up to the
    // description.
    EXPECT_THAT([&] { read_wav_f32(std::filesystem::path(fixture_path(c.file))); },
                ThrowsMessage<std::runtime_error>(HasSubstr(std::string("unsupported WAV encoding (") + c.description + ")")));
  }
}

// Input that starts with another container's signature is refused by that container's name, with a
// conversion hint; anything else gets the plain RIFF header error.
TEST(WavReaderTest, NamesForeignContainers) {
  const auto named = [](const std::string& name) { return "input is " + name + ", not WAV; convert it first, e.g. " + k_hint; };
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;
  };
  const std::string wave_body = fmt_payload(1, 1, 8000, 16);
  // The five-byte FLAC row shows that recognition can't depend on a full RIFF header being
  // present. An MPEG frame sync needs the top three bits of the second byte set: 0xFB & 0xE0 is
  // 0xE0 and matches, while 0xD0 & 0xE0 is 0xC0 and does not.
  const std::vector<Case> cases = {
      {"FLAC", std::string("fLaC\0\0\0\x22", 8) + std::string(40, '\0'), named("FLAC")},
      {"five bytes of FLAC", "fLaC\x01", named("FLAC")},
      {"Ogg", "OggS" + std::string(20, '\0'), named("Ogg (Vorbis/Opus)")},
      {"MP3 with ID3 tag", "ID3\x04" + std::string(20, '\0'), named("MP3")},
      {"MP3 frame sync", std::string("\xFF\xFB\x90\x00", 4) + std::string(20, '\0'), named("MP3")},
      {"MP4", std::string("\0\0\0\x20", 4) + "ftypM4A " + std::string(20, '\0'), named("MP4/M4A (AAC or ALAC)")},
      {"AIFF", "FORM\0\0\0\0AIFF", named("AIFF")},
      {"RF64", "RF64\xFF\xFF\xFF\xFFWAVE" + chunk("fmt ", wave_body), named("RF64")},
      {"CAF", "caff\0\x01\0\0desc", named("CAF")},
      {"Matroska", std::string("\x1A\x45\xDF\xA3", 4) + std::string(20, '\0'), named("Matroska/WebM")},
      {"AVI", "RIFF\0\0\0\0AVI LIST", "invalid WAV RIFF header"},
      {"short RIFF", "RIFF\0\0\0\0WAV", "invalid WAV RIFF header"},
      {"empty", "", "invalid WAV RIFF header"},
      {"frame sync below 0xE0", std::string("\xFF\xD0", 2) + std::string(20, '\0'), "invalid WAV RIFF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::expect_error([&] { read_wav_f32(std::string_view(c.bytes)); }, c.message);
  }
  struct FileCase {
    const char* file;
    std::string message;
  };
  // The same naming has to work for real files read by path. The last one has no name of its own
  // and falls through to the header error.
  for (const auto& c : std::vector<FileCase>{{"not_wav.flac", named("FLAC")},
                                             {"not_wav.aiff", named("AIFF")},
                                             {"not_wav.caf", named("CAF")},
                                             {"not_wav.w64", "invalid WAV RIFF header"}}) {
    SCOPED_TRACE(c.file);
    test_support::expect_error([&] { read_wav_f32(std::filesystem::path(fixture_path(c.file))); }, c.message);
  }
}

TEST(WavReaderTest, MemoryAndFileFormsDifferOnlyAtTheEnd) {
  // A chunk that claims more bytes than follow: the memory block cannot be left, a file can.
  const std::string bytes = riff(mono16_fmt() + chunk("data", pcm16_data({3}))) + chunk_claiming("LIST", 100, "ab");
  test_support::expect_error([&] { read_wav_f32(std::string_view(bytes)); }, "failed to seek inside WAV file");
  EXPECT_EQ(read_wav_f32(temp_file("long_chunk.wav", bytes)).samples, std::vector<float>{3.0f / 32768.0f});
}

TEST(WavReaderTest, StreamForm) {
  // Decoding starts at the stream's position.
  std::istringstream prefixed("junk" + riff(mono16_fmt() + chunk("data", pcm16_data({-16384}))));
  // Skips the four bytes of "junk", so a reader that rewound to offset 0 would meet them instead
  // of "RIFF".
  prefixed.ignore(4);
  EXPECT_EQ(read_wav_f32(prefixed).samples, std::vector<float>{-0.5f});

  std::istringstream failed("");
  // A stream that has already failed is reported as not opened, unlike empty input in good state,
  // which gets the RIFF header error.
  failed.setstate(std::ios::failbit);
  test_support::expect_error([&] { read_wav_f32(failed); }, "could not open WAV input");

  const std::filesystem::path missing = std::filesystem::path(::testing::TempDir()) / "no_such_dir" / "x.wav";
  // The path form adds the path to the message, which the stream form can't know.
  test_support::expect_error([&] { read_wav_f32(missing); }, "could not open WAV input: " + missing.string());
}

}  // namespace
}  // namespace engine::audio
