// The shipped speech server on the generated CosyVoice3 package (demo mode: the language model draws no
// control ids, so max_tokens decides each chunk's length), driven over loopback HTTP: loading, synthesis in
// each prompt template with a spoken reference, and a refused option, all on one load (loading the package
// takes a while).

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/model_writers/cosyvoice3_package_writer.h"
#include "tests/tts-server/support/speech_server_fixture.h"
#include "tests/tts-server/support/reply_json.h"
#include "tests/tts-server/support/written_wav.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t k_rate = 24000;
constexpr int k_tokens = 6;
// Two mel frames per speech token, 480 samples per frame (the reference's prompt frames are cut away again).
constexpr std::uint64_t k_samples_per_token = 2 * 480;

// Hard links where the file system allows them (the package is large), copies elsewhere: never a symbolic
// link, which would resolve outside the root.
void place(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class CosyVoice3SynthesisTest : public SpeechServerTest {
protected:
    void SetUp() override {
        patience_ = std::chrono::minutes(10);
        SpeechServerTest::SetUp();
        if (HasFatalFailure()) return;
        const fs::path package = QUILLMARSH_COSYVOICE3_PACKAGE_DIR;
        const fs::path copy = fs::path(root()) / "CosyVoice3-GGUF";
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(package)) {
            const fs::path target = copy / fs::relative(entry.path(), package);
            if (entry.is_directory()) {
                fs::create_directories(target);
            } else {
                fs::create_directories(target.parent_path());
                place(entry.path(), target);
            }
        }
        model_ = (copy / "cosyvoice3-q8_0.gguf").string();
        ASSERT_TRUE(fs::exists(model_)) << model_;
        reference_ = root() + "/reference.wav";
        place(fs::path(QUILLMARSH_FIXTURES_DIR) / "cosyvoice3" / "reference_1s_16k.wav", reference_);
    }
    std::string program() const override { return QUILLMARSH_TTS; }

    // POST /synthesize of one chunk with the reference and the options' members appended.
    Reply synthesize(const std::string& out, const std::string& options, bool with_transcript = false) const {
        const std::string transcript = with_transcript ? R"(,"text":"Hello, nice to meet you.")" : "";
        return post("/synthesize", R"({"text":"Good morning to you all.","language":"en","out":")" + out +
                                       R"(","reference":{"path":")" + reference_ + "\"" + transcript +
                                       R"(},"options":{"seed":7,"max_tokens":)" + std::to_string(k_tokens) +
                                       R"(,"min_tokens":)" + std::to_string(k_tokens) + R"(,"num_inference_steps":1)" +
                                       options + "}}");
    }

    std::string model_;
    std::string reference_;
};

TEST_F(CosyVoice3SynthesisTest, LoadsThePackageSpeaksEachTemplateAndRefusesUndeclaredOptions) {
    const Reply loaded = load("cosyvoice3", model_);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_TRUE(loaded.body.starts_with(R"({"ok":true,"loadMs":)")) << loaded.body;
    const std::vector<std::string> options = string_array(loaded.body, "options");
    for (const char* name : {"template_name", "reference_text", "instruct", "text_chunk_size", "text_chunk_mode",
                             "seed", "top_k", "min_tokens", "max_tokens", "num_inference_steps"}) {
        EXPECT_NE(std::find(options.begin(), options.end(), name), options.end()) << name;
    }

    const struct {
        const char* name;
        std::string options;
        bool transcript;
    } cases[] = {
        {"zero_shot", R"(,"template_name":"zero_shot")", true},
        {"cross_lingual", R"(,"template_name":"cross_lingual")", false},
        {"instruct", R"(,"template_name":"instruct","instruct":"Speak cheerfully.")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = root() + "/" + c.name + ".wav";
        const Reply reply = synthesize(out, c.options, c.transcript);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // One chunk of k_tokens tokens; 16-bit samples are within full scale by construction.
        const std::uint64_t frames = checked_wav_frames(out, k_rate);
        EXPECT_EQ(frames, k_tokens * k_samples_per_token);
        const auto duration_ms = static_cast<std::int64_t>(static_cast<double>(frames) * 1000.0 / k_rate);
        EXPECT_EQ(reply.body, R"({"durationMs":)" + std::to_string(duration_ms) + R"(,"sampleRate":24000})");
    }

    // An option the family does not declare is refused before the engine runs.
    const std::string out = root() + "/refused.wav";
    const Reply reply = synthesize(out, R"(,"speed":2)");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"bad_option","detail":"speed"})");
    EXPECT_FALSE(fs::exists(out));

    // Values the family cannot take are the client's to change: 400 in the engine's words, before
    // the reference is prepared.
    const struct {
        const char* options;
        std::string detail;
    } mistakes[] = {
        {R"(,"max_tokens":5,"min_tokens":-1)", "CosyVoice3 AR token length bounds are invalid"},
        {R"(,"max_tokens":0)", "CosyVoice3 AR token length bounds are invalid"},
        {R"(,"min_tokens":7)", "CosyVoice3 AR token length bounds are invalid"},
        {R"(,"top_k":0)", "top_k must be positive"},
        {R"(,"num_inference_steps":0)", "num_inference_steps must be positive"},
        {R"(,"template_name":"Zero_Shot")", "unknown CosyVoice3 template_name: Zero_Shot"},
        {R"(,"text_chunk_size":0)", "text_chunk_size must be positive"},
        {R"(,"text_chunk_mode":"Japanese")",
         "text_chunk_mode must be one of default (or alias: word_budget), tag_aware, japanese, endline"},
    };
    for (const auto& c : mistakes) {
        const Reply refused = synthesize(out, c.options);
        EXPECT_EQ(refused.status, 400) << c.options;
        EXPECT_EQ(refused.body, R"({"error":"bad_request","detail":")" + c.detail + R"("})") << c.options;
    }
    EXPECT_FALSE(fs::exists(out));
}

// A language model whose first draw ends the speech yields no speech token: the request is answered
// with an empty recording, as any result without frames is, not with an internal error.
TEST_F(CosyVoice3SynthesisTest, ALanguageModelThatStopsAtOnceGivesAnEmptyWav) {
    model_writers::CosyVoice3PackageOptions options;  // the package's seed and width
    options.demo = true;
    options.stop_first = true;
    options.weight_type = engine::assets::TensorStorageType::q8_0;
    const fs::path silent = model_writers::write_cosyvoice3_package(fs::path(root()) / "Silent", options);
    const Reply loaded = load("cosyvoice3", silent.string());
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const std::string out = root() + "/silent.wav";
    const Reply reply = synthesize(out, "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"durationMs":0,"sampleRate":24000})");
    expect_empty_wav(out, k_rate);
}

}  // namespace
}  // namespace tts_server_testing
