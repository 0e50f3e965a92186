// POST /synthesize against a scripted model: the body checks in their order, language and
// option checks, what reaches the engine, reference voices, path-typed options, and the WAV
// file written by rename.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tests/tts-server/support/wav_bytes.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

// The script that SetUp loads as m.json. Its 24000 frames at 24000 Hz make the 1000 ms and the
// 48000 bytes of mono 16-bit samples that the tests expect. The plain option names take values
// passed on as text; the three typed ones name files and are held to the root.
const std::string k_model = R"({"family":"qwen3_tts","languages":["English","Chinese"],
  "request_options":["language","temperature","top_k","seed","reference_text",
    {"name":"target_voice","type":"audio_path"},{"name":"lora","type":"path"},
    {"name":"voices","type":"audio_path_list"}],
  "sample_rate":24000,"frames":24000})";

// The search resumes after the inserted text, so a replacement that itself contains `from` (a root
// path with "R/" in it) is not replaced again. `from` must not be empty: an empty string is found
// at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The record with every name of a file the server holds open ("/proc/self/fd/<n>") as <held>.
std::string without_held_names(std::string text) {
    const std::string prefix = "/proc/self/fd/";
    // Searching again from the same position still moves on, because "<held>" does not contain the
    // prefix. The digits go with the prefix, so "/proc/self/fd/12" and "/proc/self/fd/7" both
    // become "<held>" and a record can be compared whatever descriptor numbers the server got.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
        std::size_t end = at + prefix.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        text.replace(at, end - at, "<held>");
    }
    return text;
}

// The first count bytes in hexadecimal.
template <typename Bytes>
std::string hex(const Bytes& bytes, std::size_t count) {
    std::string text;
    char pair[3];
    // Input shorter than count gives a shorter text: "inside" with a count of 16 gives the 12
    // digits 696e73696465.
    for (std::size_t i = 0; i < std::min<std::size_t>(count, std::size(bytes)); ++i) {
        // Without the cast a negative char would be widened to an int with its sign, and 0x80
        // would print as ffffff80, cut to "ff" by the size of pair.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
        text += pair;
    }
    return text;
}

// The processors this process may use, the server's children inheriting the same set.
unsigned usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // An EXPECT, since the ASSERT macros can be used only in functions that return void. Should
    // the call fail, the set stays empty, the count is 0 and threads() still gives "1".
    EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    return static_cast<unsigned>(CPU_COUNT(&allowed));
}

// The thread count a record is expected to hold: the usable processors kept within 1 to 8, so 3
// give "3" and 12 give "8". It is counted in the test process, so it holds for the server only
// while both may use the same set.
std::string threads() {
    return std::to_string(std::clamp(usable_processors(), 1U, 8U));
}

// Starts each test with k_model loaded as m.json. Tests that need another model load it over this
// one under the name c.json, whose requests are recorded apart from those record() reads.
class SynthesizeTest : public SpeechServerTest {
protected:
    void SetUp() override {
        SpeechServerTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the load below would go to a server that may not have started.
        if (HasFatalFailure()) return;
        ASSERT_EQ(load_model("qwen3_tts", "m.json", k_model).status, 200);
    }

    // The body with every "R/" standing for the root.
    Reply synthesize(const std::string& body) const { return post("/synthesize", replace_all(body, "R/", root() + "/")); }

    // What the scripted engine wrote down of its last request with m.json, or an empty string if
    // there is no record, which the tests take as proof that a request was refused before the
    // engine ran.
    std::string record() const { return recorded_request("m.json"); }
    // The string is built from iterators and not from a pointer, so the zero bytes that fill WAV
    // headers and samples do not end it early.
    std::string wav_file(const std::string& name, const Bytes& bytes) const {
        return root_->write(name, std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(SynthesizeTest, RefusesBodiesInTheOrderOfItsChecks) {
    // A valid voice of one silent sample, so that the cases which name it get past the path check
    // and fail on what they are about.
    wav_file("v.wav", riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", Bytes{0, 0})}));
    // Also the answer to a body that does not parse and to one with a NUL in a member's name, at
    // the top level or inside options.
    const std::string required = R"({"error":"bad_request","detail":"text, language and out are required"})";
    // cJSON would cut a text at its NUL and use the rest.
    const auto nul = [](const std::string& member) {
        return R"({"error":"bad_request","detail":")" + member + R"( contains a NUL character"})";
    };
    const std::string reference_required = R"({"error":"bad_request","detail":"reference.path is required"})";
    const std::string not_object = R"({"error":"bad_request","detail":"options must be an object"})";
    const std::string outside = R"({"error":"outside_root"})";
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {"not json", required},
        {R"({"language":"en","out":"R/o.wav"})", required},
        {R"({"text":"","language":"en","out":"R/o.wav"})", required},
        {R"({"text":"hi","language":"","out":"R/o.wav"})", required},
        {R"({"text":"hi","language":"en"})", required},
        {R"({"text":"hi","language":"en","out":5})", required},
        {R"({"text":7,"language":"en","out":"R/o.wav"})", required},
        // The reference is checked before the options and the output.
        {R"({"text":"hi","language":"en","out":"/elsewhere.wav","reference":{},"options":[]})", reference_required},
        {R"({"text":"hi","language":"en","out":"R/o.wav","reference":"R/v.wav"})", reference_required},
        {R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":5}})", reference_required},
        {R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"text":"t"}})", reference_required},
        {R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"/etc/passwd"}})", outside},
        {R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/missing.wav"}})", outside},
        {R"({"text":"hi","language":"en","out":"/elsewhere.wav","options":[]})", not_object},
        {R"({"text":"hi","language":"en","out":"R/o.wav","options":"top_k=7"})", not_object},
        {R"({"text":"hi","language":"en","out":"R/o.wav","options":7})", not_object},
        {R"({"text":"hi","language":"en","out":"/elsewhere.wav","options":{"top_k":null}})",
         R"({"error":"bad_option","detail":"top_k"})"},
        {R"({"text":"hi","language":"en","out":"R/o.wav","options":{"top_k":7,"seed":[1]}})",
         R"({"error":"bad_option","detail":"seed"})"},
        {R"({"text":"hi","language":"en","out":"R/o.wav","options":{"seed":{}}})",
         R"({"error":"bad_option","detail":"seed"})"},
        {R"({"text":"hi","language":"en","out":"R/o.wav","options":{"top_k":"7\u0000"}})",
         R"({"error":"bad_option","detail":"top_k"})"},
        {R"({"text":"hi","language":"en","out":""})", outside},
        {R"({"text":"hi","language":"en","out":"R/missing-dir/o.wav"})", outside},
        {R"({"text":"hi","language":"en","out":"R/"})", outside},
        {R"({"text":"hi","language":"en","out":"R/."})", outside},
        {R"({"text":"hi","language":"en","out":"R/../o.wav"})", outside},
        {R"({"text":"hi","language":"en","out":"/tmp/o.wav"})", outside},
        {R"({"text":"hi","language":"en","out":"o.wav"})", outside},
        {R"({"text":"hi","language":"en","out":"R/o.wav\u0000.txt"})", outside},
        {R"({"text":"hi\u0000 there","language":"en","out":"R/o.wav"})", nul("text")},
        {R"({"text":"hi","language":"en\u0000","out":"/elsewhere.wav"})", nul("language")},
        {R"({"text":"hi","language":"en","out":"R/o.wav","voiceId":"alice\u0000bob"})", nul("voiceId")},
        {R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/v.wav","text":"a\u0000b"}})",
         nul("reference.text")},
        {R"({"text":"hi","language":"en","out":"R/o.wav","options":{"top_k\u0000x":1}})", required},
        {R"({"text\u0000":"hi","language":"en","out":"R/o.wav"})", required},
    };
    for (const auto& c : cases) {
        const Reply reply = synthesize(c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    // None of them reached the engine or wrote anything.
    EXPECT_EQ(record(), "");
    // The bodies with a usable output name o.wav, so a check that ran too late would leave this
    // file behind.
    EXPECT_FALSE(fs::exists(root() + "/o.wav"));
    EXPECT_EQ(server_->standard_error().find("synthesis failed"), std::string::npos);
}

TEST_F(SynthesizeTest, WritesTheWavByRenameAndRepliesWithItsLength) {
    // The result has to replace an existing file, not just create a new one.
    root_->write("o.wav", "an older result");
    // A file of that name is the user's, not a temporary of the server's.
    root_->write("o.wav.partial", "a user's file");
    const Reply reply = synthesize(R"({"text":"hi","language":"en","out":"R/o.wav"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"durationMs":1000,"sampleRate":24000})");
    EXPECT_EQ(read_file(root() + "/o.wav.partial"), "a user's file");
    // The user's file is the only partial one left, so the server's own temporary has been renamed
    // away and did not borrow the name o.wav.partial.
    EXPECT_EQ(partial_files(), std::vector<std::string>{"o.wav.partial"});
    const std::string wav = read_file(root() + "/o.wav");
    // A 44-byte header, then 24000 mono frames of 2 bytes.
    ASSERT_EQ(wav.size(), 44U + 48000U);
    // Reads a little-endian number. The bytes go through unsigned char because a negative char
    // would set all the higher bits: 80 BB 00 00 has to give 48000.
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at]) |
                                          static_cast<unsigned char>(wav[at + 1]) << 8 |
                                          static_cast<unsigned char>(wav[at + 2]) << 16 |
                                          static_cast<unsigned char>(wav[at + 3]) << 24);
    };
    const auto s16 = [&](std::size_t at) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) |
                                         static_cast<unsigned char>(wav[at + 1]) << 8);
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte start: 48044 - 8 = 48036. Offset 24 holds the sample
    // rate and offset 40 the length of the data chunk.
    EXPECT_EQ(u32(4), 48036U);
    EXPECT_EQ(u32(24), 24000U);
    EXPECT_EQ(u32(40), 48000U);
    // The scripted audio is a ramp that repeats every 100 frames: frame % 100 / 100.
    for (const std::size_t frame : {0U, 1U, 50U, 99U, 150U}) {
        // Divides as float and scales as double, since another precision could round a sample
        // differently. Frame 50 gives 0.5 * 32767 = 16383.5, which lround takes away from zero to
        // 16384; frame 150 must give the same, as the ramp has started again.
        const double value = static_cast<double>(static_cast<float>(frame % 100) / 100.0F) * 32767.0;
        EXPECT_EQ(s16(44 + 2 * frame), static_cast<std::int16_t>(std::lround(value))) << frame;
    }
    // The language is recorded twice, as the language of the text and as an option the client did
    // not send. Members the request left out, such as the voice and the reference, do not appear.
    EXPECT_EQ(record(), R"({"text":"hi","language":"en","options":{"language":"en"},"threads":)" + threads() + "}");
}

TEST_F(SynthesizeTest, DurationIsTruncatedToWholeMilliseconds) {
    // 1001 frames at 24000 Hz last 41.7 ms and are reported as 41, not 42. In the stereo case
    // frames are counted, not samples: 22050 / 44100 is 500 ms, where counting both channels would
    // give 1000. One frame at 16000 Hz lasts 0.06 ms and gives 0.
    const struct {
        std::string model;
        std::string reply;
    } cases[] = {
        {R"({"family":"cosyvoice3","sample_rate":24000,"frames":1001})", R"({"durationMs":41,"sampleRate":24000})"},
        {R"({"family":"cosyvoice3","sample_rate":44100,"channels":2,"frames":22050})",
         R"({"durationMs":500,"sampleRate":44100})"},
        {R"({"family":"cosyvoice3","sample_rate":16000,"frames":1})", R"({"durationMs":0,"sampleRate":16000})"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(load_model("cosyvoice3", "c.json", c.model).status, 200);
        const Reply reply = synthesize(R"({"text":"hi","language":"any","out":"R/o.wav"})");
        EXPECT_EQ(reply.body, c.reply) << c.model;
    }
    // Left by the last case: one mono frame of 2 bytes. A duration of 0 does not mean that the
    // file is without audio.
    EXPECT_EQ(read_file(root() + "/o.wav").size(), 44U + 2U);
}

TEST_F(SynthesizeTest, OptionValuesReachTheEngineAsText) {
    // A text of spaces is accepted and passed on unchanged; only an empty one counts as missing.
    // The record lists the options by name, not in the order they were sent.
    const Reply reply = synthesize(
        R"({"text":"   ","language":"English","out":"R/o.wav","voiceId":"alice",
            "options":{"top_k":1,"temperature":0.7,"seed":1e15,"top_k":7,"language":true}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A later member replaces an earlier one; the client's language option wins over the
    // request language, which still goes to the text as sent.
    EXPECT_EQ(record(), R"({"text":"   ","language":"English","options":{"language":"true","seed":"1e+15",)"
                        R"("temperature":"0.7","top_k":"7"},"voice_id":"alice","threads":)" +
                            threads() + "}");

    // Numbers become text with at most 15 significant digits. 999999999999999 has just 15 and
    // stays plain, while the 1e15 above would need 16 and becomes 1e+15; the long fraction is
    // rounded to ...346. Negative zero loses its sign, and an empty string is a valid value.
    const struct {
        std::string json;
        std::string text;
    } numbers[] = {
        {"7", "7"},           {"-3", "-3"},         {"0", "0"},    {"-0.0", "0"},     {"7.0", "7"},
        {"0.7", "0.7"},       {"1e-7", "1e-07"},    {"999999999999999", "999999999999999"},
        {"-999999999999999", "-999999999999999"},   {"1.5e300", "1.5e+300"},
        {"0.1234567890123456789", "0.123456789012346"}, {"false", "false"}, {"\"\"", ""},
    };
    for (const auto& n : numbers) {
        // A voiceId that is not a string is ignored rather than refused: the request succeeds and
        // its record has no voice_id.
        ASSERT_EQ(synthesize(R"({"text":"x","language":"zh","out":"R/o.wav","voiceId":5,"options":{"seed":)" + n.json +
                             "}}")
                      .status,
                  200);
        EXPECT_EQ(record(), R"({"text":"x","language":"zh","options":{"language":"zh","seed":")" + n.text +
                                R"("},"threads":)" + threads() + "}")
            << n.json;
    }
}

TEST_F(SynthesizeTest, LanguagesAreMatchedByNameOrTwoLetterCode) {
    // The model lists "English" and "Chinese"; both the names and their codes match in any case.
    for (const std::string language : {"English", "english", "ENGLISH", "en", "EN", "zh", "Chinese"}) {
        EXPECT_EQ(synthesize(R"({"text":"hi","language":")" + language + R"(","out":"R/o.wav"})").status, 200)
            << language;
    }
    // The match is on the whole string: no prefixes, no region suffix, no trimming of the trailing
    // space. The detail repeats the language as the client wrote it.
    for (const std::string language : {"eng", "EN-us", "de", "german", "e", "english "}) {
        const Reply reply = synthesize(R"({"text":"hi","language":")" + language + R"(","out":"R/o.wav"})");
        EXPECT_EQ(reply.status, 400) << language;
        EXPECT_EQ(reply.body, R"({"error":"unsupported_language","detail":")" + language + R"("})");
    }
    // A model that lists no language takes any.
    ASSERT_EQ(load_model("chatterbox", "c.json", R"({"family":"chatterbox"})").status, 200);
    EXPECT_EQ(synthesize(R"({"text":"hi","language":"klingon","out":"R/o.wav"})").status, 200);
}

TEST_F(SynthesizeTest, OptionNamesAreCheckedBeforeTheReferenceIsRead) {
    // This file exists inside the root and so passes the path check. It fails only once it is read
    // as a WAV, which makes it show whether the options were checked before that.
    root_->write("not.wav", "not a wav file at all");
    // Option names are case-sensitive: the model takes "temperature", so "Temperature" is the one
    // reported, and the bad file goes unmentioned.
    const Reply unknown =
        synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/not.wav"},
                      "options":{"top_k":1,"Temperature":0.5}})");
    EXPECT_EQ(unknown.body, R"({"error":"bad_option","detail":"Temperature"})");
    const Reply bad_wav = synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/not.wav"}})");
    EXPECT_EQ(bad_wav.body, R"({"error":"bad_reference","detail":"the reference is not a WAV file"})");

    // A transcript needs a model that takes "reference_text".
    ASSERT_EQ(load_model("cosyvoice3", "c.json", R"({"family":"cosyvoice3","request_options":["temperature"]})").status,
              200);
    // The transcript reaches the engine as the option "reference_text", so a model without that
    // option refuses it under that name, again before the file is read.
    const Reply transcript =
        synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/not.wav","text":"hello"}})");
    EXPECT_EQ(transcript.body, R"({"error":"bad_option","detail":"reference_text"})");
    EXPECT_EQ(synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","options":{"top_k":1}})").body,
              R"({"error":"bad_option","detail":"top_k"})");
    EXPECT_EQ(recorded_request("c.json"), "");
}

// Each case writes a small WAV and compares the samples the engine recorded, scaled to the range
// -1 to 1. 8-bit samples are unsigned around 0x80, so 0xC0 is 64 / 128 = 0.5. The wider integers
// are signed and little-endian: 00 80 is -32768 / 32768 = -1, and 00 00 C0 is -0.5. A data chunk
// that claims 99 bytes but has 4 yields the 2 frames that are there, and a LIST chunk of odd
// length has to be stepped over to find the samples.
TEST_F(SynthesizeTest, ReferenceVoicesReachTheEngineAsRead) {
    const struct {
        const char* name;
        Bytes file;
        // Empty for a voice that is accepted; reference then holds what the engine must have
        // recorded. A refused voice has its reply here and no reference.
        std::string reply;
        std::string reference;
    } cases[] = {
        {"8-bit", riff({chunk("fmt ", format_payload(1, 1, 8000, 8)), chunk("data", Bytes{0x80, 0xC0})}), "",
         R"({"sample_rate":8000,"channels":1,"frames":2,"samples":[0,0.5]})"},
        {"16-bit stereo", riff({chunk("fmt ", format_payload(1, 2, 16000, 16)), chunk("data", Bytes{0, 0x80, 0, 0x40})}),
         "", R"({"sample_rate":16000,"channels":2,"frames":1,"samples":[-1,0.5]})"},
        {"24-bit", riff({chunk("fmt ", format_payload(1, 1, 24000, 24)), chunk("data", Bytes{0, 0, 0xC0})}), "",
         R"({"sample_rate":24000,"channels":1,"frames":1,"samples":[-0.5]})"},
        {"32-bit", riff({chunk("fmt ", format_payload(1, 1, 32000, 32)), chunk("data", Bytes{0, 0, 0, 0x40})}), "",
         R"({"sample_rate":32000,"channels":1,"frames":1,"samples":[0.5]})"},
        {"float", riff({chunk("fmt ", format_payload(3, 1, 22050, 32)), chunk("data", Bytes{0, 0, 0x80, 0x3E})}), "",
         R"({"sample_rate":22050,"channels":1,"frames":1,"samples":[0.25]})"},
        {"extensible", riff({chunk("fmt ", extensible_payload(3, 1, 44100, 32)), chunk("data", Bytes{0, 0, 0x80, 0xBE})}),
         "", R"({"sample_rate":44100,"channels":1,"frames":1,"samples":[-0.25]})"},
        {"odd LIST", riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("LIST", Bytes{1}),
                           chunk("data", Bytes{0, 0x40})}),
         "", R"({"sample_rate":16000,"channels":1,"frames":1,"samples":[0.5]})"},
        {"truncated data", riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", Bytes{0, 0x40, 0, 0xC0}, 99)}),
         "", R"({"sample_rate":16000,"channels":1,"frames":2,"samples":[0.5,-0.5]})"},
        {"14-byte fmt", riff({chunk("fmt ", Bytes(14, 1)), chunk("data", Bytes{0, 0})}),
         R"({"error":"bad_reference","detail":"the reference WAV has no audio"})", ""},
        {"64-bit float", riff({chunk("fmt ", format_payload(3, 1, 16000, 64)), chunk("data", Bytes(8, 0))}),
         R"({"error":"bad_reference","detail":"the reference WAV is not PCM or 32-bit float"})", ""},
        {"huge rate", riff({chunk("fmt ", format_payload(1, 1, 0xFFFFFFFFU, 16)), chunk("data", Bytes(2, 0))}),
         R"({"error":"bad_reference","detail":"the reference WAV sample rate is out of range"})", ""},
    };
    for (const auto& c : cases) {
        // Without this a refused case would find the record of the accepted case before it, and
        // the check for an empty record would fail.
        fs::remove(root() + "/m.json.request.json");
        wav_file("v.wav", c.file);
        const Reply reply = synthesize(
            R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/v.wav","text":"a voice"}})");
        if (c.reply.empty()) {
            EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
            EXPECT_EQ(record(), R"({"text":"hi","language":"en","options":{"language":"en","reference_text":"a voice"},)"
                                R"("reference":)" + c.reference + R"(,"threads":)" + threads() + "}")
                << c.name;
        } else {
            EXPECT_EQ(reply.status, 400) << c.name;
            EXPECT_EQ(reply.body, c.reply) << c.name;
            EXPECT_EQ(record(), "") << c.name;
        }
    }
    // Neither a FIFO nor a directory is read.
    ASSERT_EQ(::mkfifo((root() + "/fifo.wav").c_str(), 0600), 0);
    fs::create_directories(root() + "/dir.wav");
    // Both names exist inside the root, so the path check lets them through and the refusal comes
    // from the reading. Opening a FIFO to read normally waits for a writer, and none ever comes
    // here, so a server that just opened it would hang.
    for (const std::string name : {"fifo.wav", "dir.wav"}) {
        EXPECT_EQ(synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","reference":{"path":"R/)" + name + "\"}}").body,
                  R"({"error":"bad_reference","detail":"the reference cannot be read"})")
            << name;
    }
}

TEST_F(SynthesizeTest, OptionsThatNameFilesAreHeldToTheRoot) {
    const Bytes voice = riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", Bytes{0, 0})});
    wav_file("voice.wav", voice);
    fs::create_directories(root() + "/adapter");
    TemporaryRoot sibling;
    const std::string outside = sibling.write("voice.wav", std::string(voice.begin(), voice.end()));
    // The link's own name lies inside the root but leads out of it, so a check of the name alone
    // would accept it.
    fs::create_symlink(outside, root() + "/leak.wav");
    ASSERT_EQ(::mkfifo((root() + "/fifo.wav").c_str(), 0600), 0);

    // A path with ".." is accepted as long as it ends inside the root, and an option of type
    // "path" may name a folder.
    const Reply accepted = synthesize(
        R"({"text":"hi","language":"en","out":"R/o.wav","options":{"target_voice":"R/adapter/../voice.wav","lora":"R/adapter"}})");
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    // The engine is given names of the files the server holds open, and reads the voice
    // through its name.
    EXPECT_EQ(without_held_names(record()), R"({"text":"hi","language":"en","options":{"language":"en",)"
                                            R"("lora":"<held>","target_voice":"<held>"},"threads":)" +
                                                threads() + "}");
    // Masking the names hides which file each one stands for, so this compares the first 16 bytes
    // the engine read through the name. The folder given as lora has no entry here.
    EXPECT_EQ(read_file(root() + "/m.json.request.files"), R"({"target_voice":")" + hex(voice, 16) + R"("})");

    // An "audio_path" has to be an absolute path to a regular file inside the root, which rules
    // out the folder, the FIFO, the missing file and the relative name. A "path" may be a folder
    // but not the root itself. "voices" takes a list, so a single string is refused though the
    // file is good. The doubled backslash sends the JSON escape for a NUL.
    const struct {
        std::string option;
        std::string value;
    } refused[] = {
        {"target_voice", outside},          {"target_voice", "R/leak.wav"},  {"target_voice", "R/fifo.wav"},
        {"target_voice", "R/adapter"},      {"target_voice", "R/missing.wav"}, {"target_voice", ""},
        {"target_voice", "voice.wav"},      {"target_voice", "R/voice.wav\\u0000x"},
        {"lora", "/etc"},                   {"lora", "R/"},
        {"voices", "R/voice.wav"},
    };
    for (const auto& c : refused) {
        const Reply reply = synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","options":{")" + c.option +
                                       R"(":")" + c.value + R"("}})");
        EXPECT_EQ(reply.status, 400) << c.option << " " << c.value;
        EXPECT_EQ(reply.body, R"({"error":"bad_option","detail":")" + c.option + R"("})") << c.value;
    }
}

TEST_F(SynthesizeTest, EngineAndOutputFailuresAreReported) {
    // The kind of exception decides the status: a runtime_error or bad_alloc at run gives 500, an
    // invalid request or argument gives 400, and the exception's text becomes the detail. A run
    // that yields no audio counts as a failure too. The long name has 251 + 4 = 255 bytes, the
    // usual limit for one file name on Linux, so a temporary name made longer by a suffix would
    // not fit.
    const struct {
        std::string model;
        std::string out;
        int status;
        std::string reply;
    } cases[] = {
        {R"({"family":"cosyvoice3","raise":{"run":"runtime_error"}})", "o.wav", 500,
         R"({"error":"synthesis_failed","detail":"scripted runtime_error at run"})"},
        // What the engine refuses as an invalid argument (a request beyond the model's
        // capacity among them) is the client's to change.
        {R"({"family":"cosyvoice3","raise":{"run":"invalid_request"}})", "o.wav", 400,
         R"({"error":"bad_request","detail":"scripted invalid_request at run"})"},
        {R"({"family":"cosyvoice3","raise":{"run":"invalid_argument"}})", "o.wav", 400,
         R"({"error":"bad_request","detail":"scripted invalid_argument at run"})"},
        {R"({"family":"cosyvoice3","raise":{"run":"bad_alloc"}})", "o.wav", 500,
         R"({"error":"synthesis_failed","detail":"std::bad_alloc"})"},
        {R"({"family":"cosyvoice3","frames":0})", "o.wav", 500,
         R"({"error":"synthesis_failed","detail":"the model produced no audio"})"},
        // An output the server could not write is the client's to rename, and refused before
        // the engine runs: a folder, and a name at the length limit, which leaves no room for
        // the temporary's.
        {R"({"family":"cosyvoice3"})", "taken", 400, R"({"error":"bad_request","detail":"out names a folder"})"},
        {R"({"family":"cosyvoice3"})", std::string(251, 'n') + ".wav", 400,
         R"({"error":"bad_request","detail":"out is too long a name for its folder"})"},
    };
    fs::create_directories(root() + "/taken/inside");
    // Most of the cases write to this name; a failed synthesis must leave the earlier result as it
    // was and no temporary beside it.
    root_->write("o.wav", "kept");
    for (const auto& c : cases) {
        ASSERT_EQ(load_model("cosyvoice3", "c.json", c.model).status, 200);
        const Reply reply = synthesize(R"({"text":"hi","language":"en","out":"R/)" + c.out + "\"}");
        EXPECT_EQ(reply.status, c.status) << c.model;
        EXPECT_EQ(reply.body, c.reply) << c.model;
    }
    EXPECT_EQ(read_file(root() + "/o.wav"), "kept");
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    // The line break right after the code shows that the log line ends there, without the detail
    // the client gets.
    EXPECT_NE(server_->error_text_containing("synthesis failed: synthesis_failed\n")
                  .find("quillmarsh-tts: synthesis failed: synthesis_failed\n"),
              std::string::npos);
}

TEST_F(SynthesizeTest, AFileOptionIsReadFromWhereItWasCheckedAfterItsFolderBecomesALink) {
    fs::create_directories(root() + "/sub");
    // Plain text will do as the voice, since the server does not parse files named by options. The
    // two contents differ so that the record shows which file was read.
    root_->write("sub/voice.wav", "inside");
    TemporaryRoot elsewhere;
    elsewhere.write("voice.wav", "outside");
    // Set up before the request is sent, so that the engine is sure to stop at its run and wait
    // there until release().
    EngineHold hold(root() + "/m.json");
    // The reply cannot come while the engine is held, so the request waits on a thread of its own
    // and this one is free to move the folder.
    auto reply = std::async(std::launch::async, [&] {
        return synthesize(R"({"text":"hi","language":"en","out":"R/o.wav","options":{"target_voice":"R/sub/voice.wav"}})");
    });
    ASSERT_TRUE(hold.reached("running"));
    // By now the server has checked and opened the file. From here on the path the client sent
    // leads to the other file, and an engine that opened it by that path would read "outside".
    fs::rename(root() + "/sub", root() + "/sub.real");
    fs::create_directory_symlink(elsewhere.path(), root() + "/sub");
    hold.release();
    EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(read_file(root() + "/m.json.request.files"), R"({"target_voice":")" + hex(std::string("inside"), 16) + R"("})");
}

TEST_F(SynthesizeTest, TheOutputGoesIntoTheFolderThatWasCheckedEvenWhenALinkTakesItsPlace) {
    fs::create_directories(root() + "/sub");
    TemporaryRoot outside;
    // The output is written after the run, so holding the engine opens the gap between the check
    // of the folder and the writing of the file.
    EngineHold hold(root() + "/m.json");
    auto reply = std::async(std::launch::async, [&] { return synthesize(R"({"text":"hi","language":"en","out":"R/sub/o.wav"})"); });
    // While the engine runs, the folder moves away and a link to another place takes its name.
    ASSERT_TRUE(hold.reached("running"));
    fs::rename(root() + "/sub", root() + "/sub.real");
    fs::create_directory_symlink(outside.path(), root() + "/sub");
    hold.release();
    EXPECT_EQ(reply.get().body, R"({"durationMs":1000,"sampleRate":24000})");
    // The result follows the folder that was checked to its new name. The place the link leads to
    // gets neither the file nor a temporary.
    EXPECT_EQ(read_file(root() + "/sub.real/o.wav").size(), 44U + 48000U);
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(SynthesizeTest, AnOutputThatIsTheModelOrAFileTheRequestReadsIsRefused) {
    const Bytes voice = riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", Bytes{0, 0})});
    wav_file("v.wav", voice);
    wav_file("voice.wav", voice);
    // A hard link is the same file under a second name, and no resolving of the path leads from
    // one to the other. The refusal has to compare the files themselves.
    fs::create_hard_link(root() + "/m.json", root() + "/model-link.json");
    const std::string refused = R"({"error":"bad_request","detail":"out names the loaded model or a file the request reads"})";
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {R"({"text":"hi","language":"en","out":"R/m.json"})", refused},
        {R"({"text":"hi","language":"en","out":"R/sub/../m.json"})", refused},
        // Another name of the same file.
        {R"({"text":"hi","language":"en","out":"R/model-link.json"})", refused},
        {R"({"text":"hi","language":"en","out":"R/v.wav","reference":{"path":"R/v.wav"}})", refused},
        {R"({"text":"hi","language":"en","out":"R/voice.wav","options":{"target_voice":"R/voice.wav"}})", refused},
        // Files the request does not read may be replaced.
        {R"({"text":"hi","language":"en","out":"R/voice.wav","reference":{"path":"R/v.wav"}})",
         R"({"durationMs":1000,"sampleRate":24000})"},
    };
    // The folder has to exist for "sub/../m.json" to lead to the model.
    fs::create_directories(root() + "/sub");
    for (const auto& c : cases) {
        // The last case replaces this file with its result; writing it afresh lets each case start
        // from the same voice, whatever their order.
        wav_file("voice.wav", voice);
        EXPECT_EQ(synthesize(c.body).body, c.reply) << c.body;
    }
    // The refused requests left the model's file as loaded and, as checked below, the model itself
    // still in place.
    EXPECT_EQ(read_file(root() + "/m.json"), k_model);
    EXPECT_EQ(read_file(root() + "/v.wav"), std::string(voice.begin(), voice.end()));
    EXPECT_EQ(loaded_record(), R"({"family":"qwen3_tts","path":")" + root() + R"(/m.json"})");
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
}

// The script gives the result itself, with a rate and an empty list of samples. That is an answer,
// unlike the run with "frames":0 that is reported above as producing no audio, and so it is
// written out.
TEST_F(SynthesizeTest, AResultWithoutFramesIsWrittenAsAnEmptyWav) {
    ASSERT_EQ(load_model("cosyvoice3", "c.json",
                         R"({"family":"cosyvoice3","result":{"audio":{"sample_rate":22050,"channels":1,"samples":[]}}})")
                  .status,
              200);
    const Reply reply = synthesize(R"({"text":"hi","language":"en","out":"R/o.wav"})");
    EXPECT_EQ(reply.body, R"({"durationMs":0,"sampleRate":22050})");
    const std::string wav = read_file(root() + "/o.wav");
    ASSERT_EQ(wav.size(), 44U);
    // The length is passed because the literal contains NULs, at the first of which a string made
    // from the pointer alone would end. The four zero bytes are the length of the data chunk.
    EXPECT_EQ(wav.substr(36, 8), std::string("data\0\0\0\0", 8));
}

TEST_F(SynthesizeTest, SessionThreadsFollowTheProcessorsTheServerMayUse) {
    // A server started from a thread confined to one processor inherits that set.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor this process may use. Processor 0 may not be in the set, and
    // asking for a set with no usable processor would fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    server_ = start(program());
    // The server has taken over the narrow set by now. The test process gets its own back at once,
    // or later tests would count one processor in threads().
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
    const std::optional<Ready> ready = parse_ready_line(server_->first_line());
    ASSERT_TRUE(ready);
    // The new server listens where its ready line says, and requests go by ready_, so this must
    // come before the load. The model has to be loaded again, as SetUp gave it to the earlier
    // server.
    ready_ = *ready;
    ASSERT_EQ(load_model("qwen3_tts", "m.json", k_model).status, 200);
    ASSERT_EQ(synthesize(R"({"text":"hi","language":"en","out":"R/o.wav"})").status, 200);
    // The 1 is written out because threads() would count the full set restored above.
    EXPECT_EQ(record(), R"({"text":"hi","language":"en","options":{"language":"en"},"threads":1})");
}

}  // namespace
}  // namespace tts_server_testing
