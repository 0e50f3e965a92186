// The shipped speech server on the generated Chatterbox package (q8_0, demo mode: T3 never stops on
// its own, so max_tokens decides the length), driven over loopback HTTP as the desktop product
// drives it, and the server's own engine facade in this process, whose log shows the session's
// conditionals cache at work and its T3 loaded again after the model file was replaced.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capi/vocalith.h"
#include "tests/engine/models/chatterbox/chatterbox_small_package.h"
#include "tests/tts-server/support/chatterbox_package.h"
#include "tests/tts-server/support/speech_server_fixture.h"
#include "tests/support/open_descriptors.h"
#include "tests/tts-server/support/wav_bytes.h"
#include "tests/tts-server/support/written_wav.h"
#include "tts-server/src/engine/engine.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPackage = QUILLMARSH_CHATTERBOX_PACKAGE_DIR;
constexpr const char* kGguf = k_chatterbox_gguf;

class ChatterboxServerTest : public SpeechServerTest {
protected:
    void SetUp() override {
        patience_ = std::chrono::minutes(10);
        SpeechServerTest::SetUp();
        if (HasFatalFailure()) return;
        model_ = place_chatterbox_package(kPackage, root(), "Chatterbox-GGUF");
        reference_ = root() + "/reference.wav";
        ASSERT_TRUE(write_chatterbox_reference(reference_));
    }
    std::string program() const override { return QUILLMARSH_TTS; }

    std::string synthesis_body(const std::string& out) const {
        return R"({"text":"Hello.","language":"en","out":")" + out + R"(","reference":{"path":")" +
               reference_ + R"("},"options":{"seed":7,"max_tokens":6}})";
    }

    // Loads the package into the server's engine facade in this process, as /load does, and
    // readies an English request with the reference voice for it.
    void load_in_process(qmtts::Engine& engine, const qmtts::HeldRoot& held, qmtts::SynthesisRequest& request) const {
        const std::optional<qmtts::HeldFile> model = held.existing(model_);
        const std::optional<qmtts::HeldFile> reference = held.existing(reference_);
        ASSERT_TRUE(model && reference);
        const std::optional<std::string> digest = qmtts::sha256_file(model_);
        ASSERT_TRUE(digest.has_value());
        qmtts::Loaded loaded;
        const std::optional<qmtts::Failure> failure = engine.load("chatterbox", *model, *digest, loaded);
        ASSERT_FALSE(failure.has_value()) << failure->detail;
        request.text = "Hello.";
        request.language = "en";
        request.reference = qmtts::Reference{*reference, std::nullopt};
        request.options = {{"seed", "7"}, {"max_tokens", "2"}};
        request.root = &held;
    }

    std::string model_;
    std::string reference_;
};

TEST_F(ChatterboxServerTest, LoadsThePackageAndSpeaksWithAReferenceAs24kHzMonoWav) {
    const Reply loaded = load("chatterbox", model_);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_TRUE(loaded.body.starts_with(R"({"ok":true,"loadMs":)")) << loaded.body;
    EXPECT_NE(loaded.body.find(R"("exaggeration")"), std::string::npos) << loaded.body;

    const std::string first = root() + "/first.wav";
    const Reply reply = post("/synthesize", synthesis_body(first));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string wav = read_file(first);
    ASSERT_GE(wav.size(), 44U);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le16(wav, 20), 1U) << "PCM";
    EXPECT_EQ(le16(wav, 22), 1U) << "mono";
    EXPECT_EQ(le32(wav, 24), 24000U);
    EXPECT_EQ(le16(wav, 34), 16U) << "bits";
    EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "data size";
    const std::size_t frames = (wav.size() - 44) / 2;
    // Six speech tokens: 12 mel frames of 480 samples, the first 480 faded to silence.
    EXPECT_GE(frames, 4U * 480U);
    bool sounding = false;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
        const std::uint16_t sample = le16(wav, at);
        if (at < 44 + 2 * 480) {
            EXPECT_EQ(sample, 0U) << at;
        }
        sounding = sounding || sample != 0;
    }
    EXPECT_TRUE(sounding) << "random weights speak noise, not silence";
    const auto duration_ms = static_cast<std::int64_t>(static_cast<double>(frames) * 1000.0 / 24000.0);
    EXPECT_EQ(reply.body, R"({"durationMs":)" + std::to_string(duration_ms) + R"(,"sampleRate":24000})");

    // The same reference again: the same speech (the seed is pinned).
    const std::string second = root() + "/second.wav";
    ASSERT_EQ(post("/synthesize", synthesis_body(second)).status, 200);
    EXPECT_EQ(read_file(second), wav);

    // What the client sent badly is the client's to change: 400 in the engine's words, no file.
    const std::string refused = root() + "/refused.wav";
    const struct {
        std::string text;
        const char* options;
        std::string detail;
    } mistakes[] = {
        {"Hello.", R"(,"temperature":0)", "temperature must be a positive finite number when sampling"},
        {"Hello.", R"(,"max_tokens":0)", "max_tokens must be positive"},
        {"Hello.", R"(,"top_p":"nan")", "top_p must be finite and non-negative"},
        // Options the request's path does not take are checked all the same (the steps are the
        // conversion's), and the sampler's filters take probabilities only.
        {"Hello.", R"(,"num_inference_steps":"x")", "num_inference_steps must be an integer"},
        {"Hello.", R"(,"num_inference_steps":"nan")", "num_inference_steps must be an integer"},
        {"Hello.", R"(,"num_inference_steps":-1)", "num_inference_steps must be positive"},
        {"Hello.", R"(,"num_inference_steps":1.5)", "num_inference_steps must be an integer"},
        {"Hello.", R"(,"top_p":-1)", "top_p must be finite and non-negative"},
        {"Hello.", R"(,"min_p":-1)", "min_p must be finite and in [0, 1]"},
        {"Hello.", R"(,"min_p":1.5)", "min_p must be finite and in [0, 1]"},
        {"Hello.", R"(,"exaggeration":"inf")", "exaggeration must be a finite float"},
        {"Hello.", R"(,"do_sample":"maybe")", "do_sample must be true/false, yes/no, on/off, or 1/0"},
        {"Hello.", R"(,"seed":4294967296)", "seed is outside uint32 range"},
        {"Hello.", R"(,"repetition_penalty":-1)", "repetition_penalty must be finite and positive"},
        {"Hello.", R"(,"repetition_penalty":-0.5)", "repetition_penalty must be finite and positive"},
        {"Hello.", R"(,"text_chunk_size":0)", "text_chunk_size must be positive"},
        {"Hello.", R"(,"text_chunk_size":"1.5")", "text_chunk_size must be an integer"},
        {"Hello \xff.", "", "text chunk contains invalid UTF-8"},
    };
    for (const auto& c : mistakes) {
        const Reply answer = post("/synthesize", R"({"text":")" + c.text + R"(","language":"en","out":")" + refused +
                                                     R"(","reference":{"path":")" + reference_ +
                                                     R"("},"options":{"seed":7,"max_tokens":6)" + c.options + "}}");
        EXPECT_EQ(answer.status, 400) << c.detail;
        EXPECT_EQ(answer.body, R"({"error":"bad_request","detail":")" + c.detail + R"("})") << c.detail;
    }
    EXPECT_FALSE(fs::exists(refused));

    // Values at the edges of what the options take still speak.
    const std::string edges = root() + "/edges.wav";
    const Reply accepted = post("/synthesize", R"({"text":"Hello.","language":"en","out":")" + edges +
                                                   R"(","reference":{"path":")" + reference_ +
                                                   R"("},"options":{"seed":4294967295,"max_tokens":6,)"
                                                   R"("num_inference_steps":1,"top_p":0,"min_p":1,"do_sample":"on"}})");
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(fs::exists(edges));
}

// A package converted for English alone lists English alone, so another language is refused
// before the engine is asked, as for any model that lacks it.
TEST_F(ChatterboxServerTest, AnEnglishOnlyPackageRefusesGermanAsAnUnsupportedLanguage) {
    std::vector<model_writers::SyntheticComponent> components = chatterbox_test::loadable_components();
    for (model_writers::SyntheticComponent& component : components) {
        if (component.prefix.starts_with("t3_multilingual")) {
            component = model_writers::chatterbox_english_only_marker(component.prefix);
        }
    }
    const fs::path english_only =
        model_writers::write_chatterbox_package(fs::path(root()) / "EnglishOnly", {}, components);
    const Reply loaded = load("chatterbox", english_only.string());
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const std::string out = root() + "/german.wav";
    const Reply refused =
        post("/synthesize", R"({"text":"Hallo.","language":"de","out":")" + out + R"(","reference":{"path":")" +
                                reference_ + R"("},"options":{"seed":7,"max_tokens":6}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"unsupported_language","detail":"de"})");
    EXPECT_FALSE(fs::exists(out));
}

// A T3 that yields no speech token (it stops at once, or draws only ids that are not speech) leaves
// S3Gen nothing to voice: the request is answered with an empty recording, not an internal error.
TEST_F(ChatterboxServerTest, AT3ThatYieldsNoSpeechTokenGivesAnEmptyWav) {
    model_writers::ChatterboxPackageOptions options;  // the package's seed
    options.demo = true;
    options.stop_first = true;
    options.weight_type = engine::assets::TensorStorageType::q8_0;
    const fs::path silent = model_writers::write_chatterbox_package(fs::path(root()) / "Silent", options);
    const Reply loaded = load("chatterbox", silent.string());
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const std::string out = root() + "/silent.wav";
    const Reply reply = post("/synthesize", synthesis_body(out));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"durationMs":0,"sampleRate":24000})");
    expect_empty_wav(out, 24000);
}

TEST_F(ChatterboxServerTest, AChatterboxFileAskedForAsAnotherFamilyIsNamedAsSuch) {
    for (const std::string family : {"qwen3_tts", "cosyvoice3"}) {
        const Reply refused = load(family, model_);
        EXPECT_EQ(refused.status, 500) << family;
        EXPECT_EQ(refused.body, R"({"error":"load_failed","detail":"the file is a chatterbox model"})") << family;
        EXPECT_EQ(loaded_record(), "null") << family;
    }
}

// Trace lines of the engine while alive; the server itself keeps them to itself.
class TraceLines {
public:
    TraceLines() { vocalith_log_set(&TraceLines::receive, this); }
    ~TraceLines() { vocalith_log_set(nullptr, nullptr); }
    std::vector<std::string> take(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            const std::size_t at = line.find(name + " ");
            if (at != std::string::npos) found.push_back(line.substr(at + name.size() + 1, 1));
        }
        lines_.clear();
        return found;
    }

private:
    static void receive(vocalith_log_level, const char* message, void* self) {
        auto* lines = static_cast<TraceLines*>(self);
        std::lock_guard lock(lines->mutex_);
        lines->lines_.emplace_back(message);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ChatterboxServerTest, ASecondRequestWithTheSameReferenceFindsItsConditionalsInTheCache) {
    qmtts::Engine engine;
    const qmtts::HeldRoot held(root());
    qmtts::SynthesisRequest request;
    ASSERT_NO_FATAL_FAILURE(load_in_process(engine, held, request));
    const qmtts::CancelCheck stay = [] { return false; };
    TraceLines trace;
    qmtts::Synthesized synthesized;
    // Each request prepares the session with itself, then runs: the first makes the reference's
    // conditionals once, the second finds them at both steps.
    request.out = *held.output(root() + "/a.wav");
    ASSERT_FALSE(engine.synthesize(request, stay, synthesized).has_value());
    EXPECT_EQ(synthesized.sample_rate, 24000);
    EXPECT_EQ(trace.take("chatterbox.conditionals.cache_hit"), (std::vector<std::string>{"0", "1"}));
    request.out = *held.output(root() + "/b.wav");
    ASSERT_FALSE(engine.synthesize(request, stay, synthesized).has_value());
    EXPECT_EQ(trace.take("chatterbox.conditionals.cache_hit"), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(read_file(root() + "/b.wav"), read_file(root() + "/a.wav"));
}

// After the load the session reads the model file again: it builds its networks, lets the
// sources drop their bytes, and rebuilds T3 when a request asks for another language. What it
// reads then is the file that was hashed, whatever the model's path leads to by that time.
TEST_F(ChatterboxServerTest, ARebuildAfterTheModelWasReplacedReadsTheFileThatWasLoaded) {
    const long descriptors = test_support::open_descriptor_count();
    {
        qmtts::Engine engine;
        const qmtts::HeldRoot held(root());
        qmtts::SynthesisRequest request;
        ASSERT_NO_FATAL_FAILURE(load_in_process(engine, held, request));
        const qmtts::CancelCheck stay = [] { return false; };
        qmtts::Synthesized synthesized;
        const auto speak = [&](const std::string& language, const std::string& out) {
            request.language = language;
            request.out = *held.output(root() + "/" + out);
            return engine.synthesize(request, stay, synthesized);
        };
        TraceLines trace;
        ASSERT_FALSE(speak("en", "first.wav").has_value());

        // A file of the model's size standing for another model (its weights all zero, where the
        // tensor table read at load places them) renamed over the model; then the model's folder
        // moved away and a link to a folder holding such a file put in its place.
        const fs::path folder = fs::path(model_).parent_path();
        const fs::path other = fs::path(root()) / "Other";
        fs::create_directories(other);
        std::ofstream(other / kGguf, std::ios::binary).flush();
        fs::resize_file(other / kGguf, fs::file_size(model_));
        fs::create_hard_link(other / kGguf, folder / "incoming.gguf");
        fs::rename(folder / "incoming.gguf", model_);
        fs::rename(folder, fs::path(root()) / "Moved");
        fs::create_directory_symlink(other, folder);

        // German drops the English T3 (and the placeholder multilingual one of this package is not
        // one T3 can run on); English then loads its T3 again, from the file the load opened.
        trace.take("chatterbox.load.t3_ms");
        EXPECT_TRUE(speak("de", "german.wav").has_value()) << "the package cannot speak German";
        const std::optional<qmtts::Failure> again = speak("en", "again.wav");
        ASSERT_FALSE(again.has_value()) << again->detail;
        EXPECT_EQ(trace.take("chatterbox.load.t3_ms").size(), 1U) << "English loads its T3 again";
        EXPECT_TRUE(read_file(root() + "/again.wav") == read_file(root() + "/first.wav"))
            << "the rebuilt T3 read other weights than the loaded ones";
    }
    EXPECT_EQ(test_support::open_descriptor_count(), descriptors) << "the unloaded model left files open";
}

}  // namespace
}  // namespace tts_server_testing
