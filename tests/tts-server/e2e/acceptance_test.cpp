// The shipped speech server on the generated demo model, driven over loopback HTTP as the
// desktop product drives it: loading, synthesis into a WAV file, a client that gives up during
// a synthesis, and the refusals of bad requests. The engine reached directly through its C
// interface is the reference for what the server relays (option names).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/tts-server/support/demo_model_fixture.h"
#include "tests/tts-server/support/direct_engine.h"
#include "tests/tts-server/support/reply_json.h"
#include "tests/tts-server/support/written_wav.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

class AcceptanceTest : public DemoModelServerTest {};

TEST_F(AcceptanceTest, LoadListsTheModelsOptionsAndStatusNamesTheModel) {
    const Reply reply = load_demo();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(R"({"ok":true,"loadMs":)")) << reply.body;
    const DirectEngine direct(k_demo_family, model_);
    ASSERT_TRUE(direct.loaded()) << direct.error();
    EXPECT_EQ(string_array(reply.body, "options"), direct.options());
    EXPECT_FALSE(direct.options().empty());

    const Reply status = get("/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(status.body.starts_with(R"({"loaded":{"family":"qwen3_tts","path":")" + model_ + R"("},"rssBytes":)"))
        << status.body;
    EXPECT_EQ(loaded_record(), R"({"family":"qwen3_tts","path":")" + model_ + R"("})");
}

TEST_F(AcceptanceTest, SynthesisWritesTheWavItReportsAndASeedRepeatsItExactly) {
    ASSERT_EQ(load_demo().status, 200);
    const std::string first = root() + "/first.wav";
    const Reply reply = synthesize("Hello from Quillmarsh.", first, 3);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::uint64_t frames = checked_wav_frames(first, k_demo_sample_rate);
    EXPECT_GT(frames, 0U);
    const auto duration_ms = static_cast<std::int64_t>(static_cast<double>(frames) * 1000.0 / k_demo_sample_rate);
    EXPECT_EQ(reply.body, R"({"durationMs":)" + std::to_string(duration_ms) + R"(,"sampleRate":24000})");

    const std::string second = root() + "/second.wav";
    ASSERT_EQ(synthesize("Hello from Quillmarsh.", second, 3).status, 200);
    EXPECT_EQ(read_file(second), read_file(first));
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
}

// The same program with the test engine's hold: the demo model's run waits at its start until
// the test lets it go, so the client leaves while the synthesis is under way, whatever the
// machine's speed.
class HeldAcceptanceTest : public AcceptanceTest {
protected:
    std::string program() const override { return QUILLMARSH_TTS_TEST_ENGINE; }
};

TEST_F(HeldAcceptanceTest, AClientThatLeavesDuringASynthesisGetsNoFile) {
    ASSERT_EQ(load_demo().status, 200);
    const std::string out = root() + "/abandoned.wav";
    {
        EngineHold hold(model_);
        LoopbackConnection client(ready_.port);
        ASSERT_TRUE(client.send_all(request_text("POST", "/synthesize", bearer(), synthesis_body("Hello.", out, 40))));
        ASSERT_TRUE(hold.reached("running"));
        // The state lock only: answered while the engine holds the run.
        EXPECT_EQ(get("/status").status, 200);
    }
    // Takes the engine lock, so it returns once the abandoned run is over.
    EXPECT_EQ(post("/unload", "").body, R"({"ok":true})");
    EXPECT_NE(server_->error_text_containing("synthesis failed: cancelled").find(
                  "quillmarsh-tts: synthesis failed: cancelled\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    EXPECT_EQ(get("/version").status, 200);
}

// The demo model generates at most 512 frames (its generation configuration), whatever the
// text's length; a request for more is the client's error, told in the engine's words.
TEST_F(AcceptanceTest, ALongTextGetsAWavUpToTheModelsFrameCapacity) {
    ASSERT_EQ(load_demo().status, 200);
    std::string text;
    while (text.size() < 1000) text += "A long passage of text for the speech server to read aloud. ";
    text.resize(1000);
    const std::string out = root() + "/long.wav";
    const Reply beyond = synthesize(text, out, 513);
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body, R"({"error":"bad_request","detail":"Qwen3 talker generation token count exceeds capacity"})");
    EXPECT_FALSE(fs::exists(out));

    // The demo model never ends its speech by itself: the frame cap sets the length (its
    // decoder makes 1920 samples a frame).
    const Reply reply = synthesize(text, out, 512);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(checked_wav_frames(out, k_demo_sample_rate), 512U * 1920U);
}

// What the client sent badly (an option value, the text, the output's name) is the client's
// to change: 400 with the engine's own words and no file, while a synthesis that fails on the
// server's side stays 500 (the scripted engine's tests show that). Values the model takes are
// served, zero temperature among them when nothing is sampled.
TEST_F(AcceptanceTest, CallerMistakesAre400WithTheEnginesMessage) {
    ASSERT_EQ(load_demo().status, 200);
    const std::string out = root() + "/refused.wav";
    fs::create_directory(root() + "/folder");
    // One chunk of text (below the default chunk size in code points) that the tokenizer makes
    // more tokens of than the model's 4096 positions.
    std::string long_text;
    while (long_text.size() < 7000) long_text += "a b ";
    const auto body = [](const std::string& text, const std::string& to, const std::string& options) {
        return R"({"text":")" + text + R"(","language":"English","out":")" + to +
               R"(","options":{"seed":7,"max_tokens":2)" + options + "}}";
    };
    const struct {
        const char* name;
        std::string text;
        std::string out;
        std::string options;
        std::string detail;
    } refused[] = {
        {"max_tokens 0", "Hello.", out, R"(,"max_tokens":0)", "Qwen3 TTS max_tokens must be positive"},
        {"max_tokens -1", "Hello.", out, R"(,"max_tokens":-1)", "Qwen3 TTS max_tokens must be positive"},
        {"temperature 0 while sampling", "Hello.", out, R"(,"temperature":0)",
         "Qwen3 TTS temperature must be positive when sampling"},
        {"top_p 1.5", "Hello.", out, R"(,"top_p":1.5,"do_sample":false)", "Qwen3 TTS top_p must be in [0, 1]"},
        {"top_k -1", "Hello.", out, R"(,"top_k":-1)", "Qwen3 TTS top_k must be non-negative"},
        {"repetition_penalty 0", "Hello.", out, R"(,"repetition_penalty":0)",
         "Qwen3 TTS repetition_penalty must be positive"},
        {"subtalker_temperature 0", "Hello.", out, R"(,"subtalker_temperature":0)",
         "Qwen3 TTS subtalker_temperature must be positive when sampling"},
        {"temperature nan", "Hello.", out, R"(,"temperature":"nan")", "temperature must be a finite float"},
        {"seed -1", "Hello.", out, R"(,"seed":-1)", "seed must be an unsigned integer"},
        {"text_chunk_size 0", "Hello.", out, R"(,"text_chunk_size":0)", "text_chunk_size must be positive"},
        {"text_chunk_size blank", "Hello.", out, R"(,"text_chunk_size":" ")", "text_chunk_size must be an integer"},
        {"text_chunk_size 1.5", "Hello.", out, R"(,"text_chunk_size":1.5)", "text_chunk_size must be an integer"},
        {"invalid UTF-8", "Hello \xff there.", out, "", "text chunk contains invalid UTF-8"},
        {"truncated UTF-8", "Hello \xc3", out, "", "text chunk contains truncated UTF-8"},
        {"blank text", "   ", out, "", "Qwen3 TTS requires text input: the text holds only whitespace"},
        {"text over the token limit", long_text, out, "",
         "Qwen3 voice design text token count 7007 exceeds limit 4096"},
        {"out a folder", "Hello.", root() + "/folder", "", "out names a folder"},
        {"out too long a name", "Hello.", root() + "/" + std::string(250, 'n'), "",
         "out is too long a name for its folder"},
    };
    for (const auto& c : refused) {
        const Reply reply = post("/synthesize", body(c.text, c.out, c.options));
        EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.body, R"({"error":"bad_request","detail":")" + c.detail + R"("})") << c.name;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_empty(root() + "/folder"));

    const struct {
        const char* name;
        std::string options;
    } served[] = {
        {"temperature 0 without sampling", R"(,"temperature":0,"do_sample":false,"subtalker_do_sample":false)"},
        {"top_p 0", R"(,"top_p":0)"},
        {"top_k 0", R"(,"top_k":0)"},
        {"text_chunk_size 1", R"(,"text_chunk_size":1)"},
    };
    for (const auto& c : served) {
        const std::string written = root() + "/served.wav";
        const Reply reply = post("/synthesize", body("Hi.", written, c.options));
        EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
        EXPECT_GT(checked_wav_frames(written, k_demo_sample_rate), 0U) << c.name;
        fs::remove(written);
    }

    // The C interface tells the same mistakes apart from its own failures by status.
    DirectEngine direct(k_demo_family, model_);
    ASSERT_TRUE(direct.loaded()) << direct.error();
    const struct {
        std::map<std::string, std::string> options;
        std::string text;
    } invalid[] = {
        {{{"max_tokens", "0"}}, "Qwen3 TTS max_tokens must be positive"},
        {{{"top_p", "1.5"}}, "Qwen3 TTS top_p must be in [0, 1]"},
        {{{"text_chunk_size", "0"}}, "text_chunk_size must be positive"},
    };
    for (const auto& c : invalid) {
        EXPECT_FALSE(direct.synthesize("Hello.", "English", c.options).has_value()) << c.text;
        EXPECT_EQ(direct.status(), VOCALITH_INVALID_ARGUMENT) << c.text;
        EXPECT_EQ(direct.error(), c.text);
    }
}

TEST_F(AcceptanceTest, BadRequestsGetTheirStatusAndErrorCode) {
    // Before any load.
    EXPECT_EQ(synthesize("Hello.", root() + "/early.wav", 2).body, R"({"error":"no_model"})");

    // A sibling of the root whose name extends the root's, and a file outside any root.
    const std::string sibling = root() + "x";
    fs::create_directory(sibling);
    const std::string in_sibling = sibling + "/quillmarsh-demo.gguf";
    fs::copy_file(model_, in_sibling);
    TemporaryRoot elsewhere;
    const std::string outside = elsewhere.path() + "/quillmarsh-demo.gguf";
    fs::copy_file(model_, outside);
    fs::create_symlink(outside, root() + "/linked.gguf");
    const std::string elsewhere_name = fs::path(elsewhere.path()).filename().string();
    const std::string digest = file_sha256(model_);
    const auto load_body = [&](const std::string& family, const std::string& path) {
        return R"({"family":")" + family + R"(","path":")" + path + R"(","sha256":")" + digest + R"("})";
    };
    std::string wrong_token = ready_.token;
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';

    const struct {
        const char* name;
        std::string authorization;
        std::string path;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"wrong token", "Bearer " + wrong_token, "/status", "", 401, R"({"error":"unauthorized"})"},
        {"outside the root", bearer(), "/load", load_body(k_demo_family, outside), 400, R"({"error":"outside_root"})"},
        {"through ..", bearer(), "/load", load_body(k_demo_family, root() + "/../" + elsewhere_name + "/quillmarsh-demo.gguf"),
         400, R"({"error":"outside_root"})"},
        {"through a link", bearer(), "/load", load_body(k_demo_family, root() + "/linked.gguf"), 400,
         R"({"error":"outside_root"})"},
        {"in a sibling", bearer(), "/load", load_body(k_demo_family, in_sibling), 400, R"({"error":"outside_root"})"},
        {"not JSON", bearer(), "/load", "family=qwen3_tts", 400,
         R"({"error":"bad_request","detail":"family, path and sha256 are required"})"},
        {"unknown family", bearer(), "/load", load_body("qwen4_tts", model_), 400,
         R"({"error":"bad_family","detail":"qwen4_tts"})"},
    };
    for (const auto& c : cases) {
        const Reply reply = exchange(ready_.port, c.body.empty() ? "GET" : "POST", c.path, c.authorization, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
    }
    EXPECT_EQ(loaded_record(), "null");
    std::error_code ignored;
    fs::remove_all(sibling, ignored);

    ASSERT_EQ(load_demo().status, 200);
    const std::string out = root() + "/refused.wav";
    const Reply option = post("/synthesize", R"({"text":"Hello.","language":"English","out":")" + out +
                                                 R"(","options":{"speed":2}})");
    EXPECT_EQ(option.status, 400);
    EXPECT_EQ(option.body, R"({"error":"bad_option","detail":"speed"})");
    const Reply language =
        post("/synthesize", R"({"text":"Hello.","language":"Klingon","out":")" + out + R"("})");
    EXPECT_EQ(language.status, 400);
    EXPECT_EQ(language.body, R"({"error":"unsupported_language","detail":"Klingon"})");
    EXPECT_FALSE(fs::exists(out));

    // A refused digest unloads what was loaded.
    const Reply mismatch = post("/load", R"({"family":"qwen3_tts","path":")" + model_ + R"(","sha256":")" +
                                             std::string(64, '0') + R"("})");
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(mismatch.body, R"({"error":"hash_mismatch"})");
    EXPECT_EQ(loaded_record(), "null");

    // A file of another family is named as such; the other family's loader, which would fail
    // on it with words of its own, is never asked.
    for (const std::string family : {"cosyvoice3", "chatterbox"}) {
        ASSERT_EQ(load_demo().status, 200);
        const Reply refused = load(family, model_);
        EXPECT_EQ(refused.status, 500) << family;
        EXPECT_EQ(refused.body, R"({"error":"load_failed","detail":"the file is a qwen3_tts model"})") << family;
        EXPECT_EQ(loaded_record(), "null") << family;
    }
    EXPECT_EQ(synthesize("Hello.", out, 2).body, R"({"error":"no_model"})");
}

}  // namespace
}  // namespace tts_server_testing
