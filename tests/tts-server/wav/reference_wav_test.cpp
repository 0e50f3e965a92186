// The reference reader over hand-built files: every accepted encoding with its exact sample
// values, chunk layouts that lie or pad, and the refusals with their texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tests/tts-server/support/wav_bytes.h"
#include "tts-server/src/paths/held_root.h"
#include "tts-server/src/wav/reference_wav.h"

namespace qmtts {
namespace {

using namespace tts_server_testing;

// Each value is one byte, so wider samples are spelled low byte first: {0x00, 0x40} is 0x4000, or
// 16384, which as a 16-bit sample is 16384 / 32768 = 0.5.
Bytes le_bytes(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

Bytes float_bytes(std::initializer_list<float> values) {
    Bytes bytes;
    for (const float value : values) {
        std::uint32_t bits = 0;
        // Copies the float's bit pattern, which append32 then lays out low byte first: 0.25F is
        // 0x3E800000 and becomes 00 00 80 3E.
        std::memcpy(&bits, &value, sizeof bits);
        append32(bytes, bits);
    }
    return bytes;
}

// A file and what the reader must make of it. Samples are interleaved, so with two channels
// {0.25F, -2.5F} is one frame.
struct Accepted {
    const char* name;
    Bytes file;
    int channels;
    int rate;
    std::vector<float> samples;
};

TEST(ReferenceWav, ReadsEveryAcceptedEncodingExactly) {
    // Integer samples are scaled by half their range. 8-bit ones are unsigned around 128, so 0xC0
    // gives (192 - 128) / 128 = 0.5; wider ones are signed, so the 24-bit bytes FF FF 7F give
    // 8388607 / 8388608. Float samples pass through unclamped, as -2.5 shows. The expected values
    // are all exact in a float, so the vectors can be compared for equality without a tolerance.
    const Accepted cases[] = {
        {"8-bit", riff({chunk("fmt ", format_payload(1, 1, 8000, 8)), chunk("data", le_bytes({0x80, 0x00, 0xFF, 0xC0}))}),
         1, 8000, {0.0F, -1.0F, 127.0F / 128.0F, 0.5F}},
        {"16-bit", riff({chunk("fmt ", format_payload(1, 1, 16000, 16)),
                         chunk("data", le_bytes({0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0xFF, 0xFF}))}),
         1, 16000, {-1.0F, 32767.0F / 32768.0F, 0.5F, -1.0F / 32768.0F}},
        {"24-bit", riff({chunk("fmt ", format_payload(1, 1, 24000, 24)),
                         chunk("data", le_bytes({0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF}))}),
         1, 24000, {8388607.0F / 8388608.0F, -1.0F, -1.0F / 8388608.0F}},
        {"32-bit", riff({chunk("fmt ", format_payload(1, 1, 48000, 32)),
                         chunk("data", le_bytes({0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}))}),
         1, 48000, {-1.0F, 0.5F}},
        {"float", riff({chunk("fmt ", format_payload(3, 2, 22050, 32)), chunk("data", float_bytes({0.25F, -2.5F}))}),
         2, 22050, {0.25F, -2.5F}},
        {"extensible float", riff({chunk("fmt ", extensible_payload(3, 1, 44100, 32)), chunk("data", float_bytes({0.125F}))}),
         1, 44100, {0.125F}},
        {"extensible 24-bit", riff({chunk("fmt ", extensible_payload(1, 1, 24000, 24)),
                                    chunk("data", le_bytes({0x00, 0x00, 0x40}))}),
         1, 24000, {0.5F}},
        // The pad byte after an odd chunk is skipped.
        {"odd LIST chunk first", riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("LIST", le_bytes({1, 2, 3})),
                                      chunk("data", le_bytes({0x00, 0x40}))}),
         1, 16000, {0.5F}},
        // A data chunk that claims more than the file holds gives what is there.
        {"truncated data", riff({chunk("fmt ", format_payload(1, 1, 16000, 16)),
                                 chunk("data", le_bytes({0x00, 0x40, 0x00, 0xC0}), 1000)}),
         1, 16000, {0.5F, -0.5F}},
        // A trailing partial frame is dropped: three 16-bit values in stereo make one frame.
        {"partial frame", riff({chunk("fmt ", format_payload(1, 2, 16000, 16)),
                                chunk("data", le_bytes({0x00, 0x40, 0x00, 0xC0, 0x00, 0x20}))}),
         2, 16000, {0.5F, -0.5F}},
        {"fewer bytes than a frame", riff({chunk("fmt ", format_payload(1, 2, 16000, 16)), chunk("data", le_bytes({1}))}),
         2, 16000, {}},
        // Data before the format, and a later format replacing an earlier one.
        {"chunk order", riff({chunk("data", le_bytes({0x80})), chunk("fmt ", format_payload(3, 1, 1000, 32)),
                              chunk("fmt ", format_payload(1, 1, 8000, 8))}),
         1, 8000, {0.0F}},
    };
    for (const Accepted& c : cases) {
        // A new result for each case, so values left from the previous file cannot satisfy the
        // checks.
        ReferenceAudio audio;
        const std::optional<std::string> failure = parse_reference_wav(c.file, audio);
        // A refusal ends the whole test here, since the checks below would have nothing to look
        // at. The failure text is dereferenced only when the assertion fails, that is, when there
        // is one.
        ASSERT_FALSE(failure) << c.name << ": " << *failure;
        EXPECT_EQ(audio.channels, c.channels) << c.name;
        EXPECT_EQ(audio.sample_rate, c.rate) << c.name;
        EXPECT_EQ(audio.samples, c.samples) << c.name;
    }
}

TEST(ReferenceWav, RefusesWhatItCannotUseWithItsText) {
    const std::string not_wav = "the reference is not a WAV file";
    // Used where a data or format chunk is missing or unusable. A data chunk that is present but
    // shorter than one frame is accepted with no samples, as the test above expects.
    const std::string no_audio = "the reference WAV has no audio";
    const std::string not_pcm = "the reference WAV is not PCM or 32-bit float";
    // Two separate limits: 57600000 samples is what 600 seconds of 48 kHz stereo holds (600 *
    // 48000 * 2), so a file with a higher rate or more channels can pass the first limit and still
    // break the second.
    const std::string too_long = "the reference is too long: at most 600 seconds and 57600000 samples are read";
    Bytes fourteen_byte_format = format_payload(1, 1, 16000, 16);
    // Cuts off the last field, the bits per sample. The chunk then declares 14 bytes, because
    // chunk() takes its size from the payload; the fields left are those of an accepted format.
    fourteen_byte_format.resize(14);
    Bytes not_riff = riff({chunk("data", le_bytes({0, 0}))});
    // Only the signature changes. The file also lacks a format chunk, so expecting the "not a WAV
    // file" text shows that the signature is judged first.
    not_riff[0] = 'R', not_riff[1] = 'I', not_riff[2] = 'F', not_riff[3] = 'X';
    // Some cases sit right at an edge. The 19-byte file is the 12-byte RIFF header plus 7 bytes,
    // one short of a chunk header. The long one has 4800001 one-byte frames at 8 kHz, far below
    // the sample limit, so the limit in seconds must refuse it. The rate 0x80000000 is 2147483648,
    // one more than a 32-bit int can hold.
    const struct {
        const char* name;
        Bytes file;
        std::string text;
    } cases[] = {
        {"empty", {}, not_wav},
        {"not RIFF", not_riff, not_wav},
        {"not WAVE", [] { Bytes b = riff({}); b[8] = 'A'; return b; }(), not_wav},
        {"header only", riff({}), no_audio},
        {"19 bytes", [] { Bytes b = riff({chunk("data", le_bytes({0, 0}))}); b.resize(19); return b; }(), no_audio},
        {"14-byte fmt", riff({chunk("fmt ", fourteen_byte_format), chunk("data", le_bytes({0, 0}))}), no_audio},
        {"no data", riff({chunk("fmt ", format_payload(1, 1, 16000, 16))}), no_audio},
        {"no fmt", riff({chunk("data", le_bytes({0, 0}))}), no_audio},
        {"no channels", riff({chunk("fmt ", format_payload(1, 0, 16000, 16)), chunk("data", le_bytes({0, 0}))}), no_audio},
        {"rate 0", riff({chunk("fmt ", format_payload(1, 1, 0, 16)), chunk("data", le_bytes({0, 0}))}), no_audio},
        {"64-bit float", riff({chunk("fmt ", format_payload(3, 1, 16000, 64)), chunk("data", Bytes(8, 0))}), not_pcm},
        {"16-bit float", riff({chunk("fmt ", format_payload(3, 1, 16000, 16)), chunk("data", Bytes(2, 0))}), not_pcm},
        {"12-bit", riff({chunk("fmt ", format_payload(1, 1, 16000, 12)), chunk("data", Bytes(2, 0))}), not_pcm},
        {"a-law", riff({chunk("fmt ", format_payload(6, 1, 8000, 8)), chunk("data", Bytes(2, 0))}), not_pcm},
        {"extensible 64-bit float", riff({chunk("fmt ", extensible_payload(3, 1, 16000, 64)), chunk("data", Bytes(8, 0))}),
         not_pcm},
        // Too short for the sub-format: the tag stays 0xFFFE.
        {"short extensible", riff({chunk("fmt ", format_payload(0xFFFE, 1, 16000, 16)), chunk("data", Bytes(2, 0))}),
         not_pcm},
        // Ten minutes is the most a reference may bring in: one frame past it at 8 kHz.
        {"600 s and one frame at 8 kHz",
         riff({chunk("fmt ", format_payload(1, 1, 8000, 8)), chunk("data", Bytes(600 * 8000 + 1, 0x80))}), too_long},
        // The engine takes the rate as an int.
        {"rate above INT_MAX", riff({chunk("fmt ", format_payload(1, 1, 0x80000000U, 16)), chunk("data", Bytes(2, 0))}),
         "the reference WAV sample rate is out of range"},
    };
    for (const auto& c : cases) {
        ReferenceAudio audio;
        // An accepted file returns no text, which is unequal to any string, so it fails here as
        // well as a wrong message does.
        EXPECT_EQ(parse_reference_wav(c.file, audio), c.text) << c.name;
    }
}

// A file of a gigabyte of samples (sparse, so the test writes none) is refused from its header:
// neither its length in seconds nor its sample count is read into memory.
TEST(ReferenceWav, RefusesAHugeFileBeforeReadingItsSamples) {
    TemporaryRoot root;
    // Both files hold 2^30 bytes, or 536870912 16-bit samples, and each is there for one limit.
    // The first lasts about 67109 seconds at 8 kHz. The second has 268435456 stereo frames at 1
    // MHz, about 268 seconds, so only its sample count is over.
    const struct {
        const char* name;
        int channels;
        std::uint32_t rate;
    } cases[] = {{"a day at 8 kHz", 1, 8000}, {"more samples than the cap at a high rate", 2, 1000000}};
    for (const auto& c : cases) {
        const std::uint32_t data_bytes = 1U << 30;
        // The data chunk's header is added by hand, since chunk() would need the gigabyte as a
        // payload. The RIFF size therefore covers only the format chunk (4 + 24 = 28), and the
        // reader must still find the data chunk after it.
        Bytes header = riff({chunk("fmt ", format_payload(1, c.channels, c.rate, 16))});
        append_text(header, "data");
        append32(header, data_bytes);
        const std::string path = root.write(std::string(c.name) + ".wav", std::string(header.begin(), header.end()));
        // Extends the 44 header bytes by a hole that reads as zeros, so the file really has the
        // size its data chunk declares.
        std::filesystem::resize_file(path, header.size() + data_bytes);
        ReferenceAudio audio;
        const HeldRoot held(root.path());
        const std::optional<HeldFile> file = held.existing(path);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(read_reference_wav(file->descriptor(), audio),
                  "the reference is too long: at most 600 seconds and 57600000 samples are read")
            << c.name;
        // A refused file must leave no samples behind in the result.
        EXPECT_TRUE(audio.samples.empty()) << c.name;
    }
}

// Nothing in this test opens the FIFO for writing, so a reader that waited for a writer would hang
// here instead of failing a check.
TEST(ReferenceWav, ReadsOnlyRegularFilesAndNeverBlocksOnAFifo) {
    TemporaryRoot root;
    const Bytes file = riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", le_bytes({0x00, 0x40}))});
    root.write("v.wav", std::string(file.begin(), file.end()));
    ASSERT_EQ(::mkfifo((root.path() + "/fifo.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(root.path() + "/dir.wav");
    // Held the way the server holds a client's reference.
    const HeldRoot held(root.path());
    // A name that cannot be held is passed on as descriptor -1. A refusal while looking the file
    // up and one while reading it thus end in the same text, and the checks below accept either.
    const auto read = [&held](const std::string& name, ReferenceAudio& audio) {
        const std::optional<HeldFile> found = held.existing(held.path() + "/" + name);
        return read_reference_wav(found ? found->descriptor() : -1, audio);
    };

    // Shared by the reads below. A result of exactly one sample after each of them also shows that
    // a read replaces the earlier samples and does not append to them.
    ReferenceAudio audio;
    EXPECT_EQ(read("v.wav", audio), std::nullopt);
    EXPECT_EQ(audio.samples, std::vector<float>{0.5F});
    // Read again from the same descriptor: from the start each time.
    const std::optional<HeldFile> once = held.existing(root.path() + "/v.wav");
    ASSERT_TRUE(once);
    // The first pass may leave the descriptor's offset at the end of the file; the second must
    // still give the full result.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read_reference_wav(once->descriptor(), audio), std::nullopt);
        EXPECT_EQ(audio.samples, std::vector<float>{0.5F});
    }
    // Neither is a regular file, and both must be refused although their names end in ".wav".
    for (const std::string name : {"fifo.wav", "dir.wav"}) {
        EXPECT_EQ(read(name, audio), "the reference cannot be read") << name;
    }
    // The value the helper above passes for a file it could not hold, given to the reader
    // directly.
    EXPECT_EQ(read_reference_wav(-1, audio), "the reference cannot be read");
}

}  // namespace
}  // namespace qmtts
