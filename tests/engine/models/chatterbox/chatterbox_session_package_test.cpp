#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/debug/logging.h"
#include "engine/models/chatterbox/chatterbox_loader.h"
#include "engine/models/chatterbox/chatterbox_session.h"
#include "engine/families/default_loaders.h"
#include "engine/options/invalid_request_error.h"
#include "tests/engine/models/chatterbox/chatterbox_test_audio.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/chatterbox_package_writer.h"
#include "tests/support/request_option_cases.h"
#include "tests/support/temp_directory.h"

// Sessions on the full synthetic package (q8_0, demo mode: T3 never stops on its own, so max_tokens
// decides the length), written once per test run by the package writer's test. One loaded model
// serves every test (the English-only test writes and loads a second); sessions run on two CPU
// threads.

namespace engine::models::chatterbox {
namespace {

namespace fs = std::filesystem;
using runtime::AudioBuffer;
using runtime::RunMode;
using runtime::VoiceTaskKind;
using test_support::error_of;

const fs::path kPackage = fs::path(QUILLMARSH_CHATTERBOX_PACKAGE_DIR) / "chatterbox-q8_0.gguf";
constexpr const char* kFixedConfig =
    "Chatterbox voice cloning session config is fixed; create a new session "
    "for different config";

const ChatterboxLoadedModel& model() {
    static const std::unique_ptr<ChatterboxLoadedModel> loaded = load_chatterbox_model(kPackage);
    return *loaded;
}

std::unique_ptr<ChatterboxSession> open_session(VoiceTaskKind task, runtime::OptionMap options = {},
                                                const ChatterboxLoadedModel& on = model()) {
    runtime::SessionOptions session;
    session.backend = core::BackendConfig{core::BackendType::cpu, 0, 2, ""};
    session.options = std::move(options);
    std::unique_ptr<runtime::IVoiceTaskSession> created = on.create_task_session({task, RunMode::offline}, session);
    return std::unique_ptr<ChatterboxSession>(dynamic_cast<ChatterboxSession*>(created.release()));
}

// Half a second is a whole reference for every stage (12 prompt tokens, 25 prompt mel frames, one
// voice-encoder window) and keeps the flow decoder, which runs over prompt and new frames alike,
// on 36 frames rather than 86.
AudioBuffer reference(std::int32_t rate = 16000, double seconds = 0.5, double phase = 0.0) {
    const auto frames = static_cast<std::int64_t>(rate * seconds);
    std::vector<float> samples =
        chatterbox_test::fixture_signal(frames + static_cast<std::int64_t>(phase * rate), rate);
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(phase * rate));
    return AudioBuffer{rate, 1, std::move(samples)};
}

runtime::TaskRequest clone_request(const std::string& text, runtime::OptionMap options,
                                   std::optional<AudioBuffer> voice = reference(), const std::string& language = "en") {
    runtime::TaskRequest request;
    request.text = runtime::Transcript{text, language};
    if (voice) request.voice = runtime::VoiceCondition{runtime::VoiceReference{std::move(voice), std::nullopt}, {}};
    request.options = std::move(options);
    return request;
}

void expect_speech(const runtime::TaskResult& result, std::size_t at_least) {
    ASSERT_TRUE(result.audio.has_value());
    const AudioBuffer& audio = *result.audio;
    EXPECT_EQ(audio.sample_rate, 24000);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_GE(audio.samples.size(), at_least);
    EXPECT_TRUE(std::all_of(audio.samples.begin(), audio.samples.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::any_of(audio.samples.begin(), audio.samples.end(), [](float v) { return v != 0.0f; }));
    EXPECT_FALSE(result.transcript.has_value());
    EXPECT_TRUE(result.named_audio.empty());
}

// Engine log lines while alive (trace and timing lines included).
class LogCapture {
public:
    LogCapture() { debug::set_log_callback(&LogCapture::receive, this); }
    ~LogCapture() { debug::set_log_callback(nullptr, nullptr); }
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void receive(debug::LogLevel, const char* text, void* self) {
        auto* capture = static_cast<LogCapture*>(self);
        std::lock_guard lock(capture->mutex_);
        capture->lines_.emplace_back(text);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(ChatterboxSessionPackageTest, CloneSpeaksAtMaxTokensLengthAndKeepsItsConfigFixed) {
    const auto session = open_session(VoiceTaskKind::clon);
    const runtime::OptionMap options{{"seed", "7"}, {"max_tokens", "6"}};
    session->prepare(runtime::build_preparation_request(clone_request("Hi.", options)));
    EXPECT_EQ(session->tts_language(), "en");
    EXPECT_EQ(session->conditionals_cache().size(), 1u);
    EXPECT_GT(session->prepare_ms(), 0.0);

    const runtime::TaskResult first = session->run(clone_request("Hi.", options));
    // Six speech tokens are 12 mel frames; the first 480 samples are faded to silence.
    expect_speech(first, 4 * 480);
    EXPECT_TRUE(std::all_of(first.audio->samples.begin(), first.audio->samples.begin() + 480,
                            [](float v) { return v == 0.0f; }));
    // The same request again (reference from the cache) gives the same audio; so does one without
    // a seed, which takes the prepared seed rather than being refused as another config.
    const runtime::TaskResult again = session->run(clone_request("Hi.", options));
    EXPECT_EQ(again.audio->samples, first.audio->samples);
    const runtime::TaskResult unseeded = session->run(clone_request("Hi.", {{"max_tokens", "6"}}));
    EXPECT_EQ(unseeded.audio->samples, first.audio->samples);

    const struct {
        runtime::OptionMap options;
        std::string language;
    } changed[] = {
        {{{"seed", "8"}, {"max_tokens", "6"}}, "en"},
        {{{"seed", "7"}, {"max_tokens", "6"}, {"exaggeration", "0.51"}}, "en"},
        {{{"seed", "7"}, {"max_tokens", "6"}}, "de"},
        {{{"seed", "7"}, {"max_tokens", "7"}}, "en"},
        {{{"seed", "7"}, {"max_tokens", "6"}, {"greedy", "true"}}, "en"},
    };
    for (const auto& c : changed) {
        EXPECT_EQ(error_of([&] { session->run(clone_request("Hello.", c.options, std::nullopt, c.language)); }),
                  kFixedConfig);
    }
    // Values T3 would refuse are refused first, as invalid requests naming the option.
    EXPECT_THROW(session->run(clone_request("Hello.", {{"seed", "7"}, {"max_tokens", "4100"}}, std::nullopt)),
                 runtime::InvalidRequestError);
    // A text with nothing to speak is refused, not answered with no audio.
    const struct {
        std::string text;
        std::string error;
    } blank[] = {
        {"", "Chatterbox voice cloning requires text_input"},
        {"  \t ", "Chatterbox voice cloning requires text_input: the text holds only whitespace"},
        {"\xE3\x80\x80\n", "Chatterbox voice cloning requires text_input: the text holds only whitespace"},
    };
    for (const auto& c : blank) {
        EXPECT_EQ(error_of([&] { session->run(clone_request(c.text, options, std::nullopt)); }), c.error) << c.text;
    }
    EXPECT_EQ(session->run(clone_request("Hi.", options)).audio->samples, first.audio->samples);
}

TEST(ChatterboxSessionPackageTest, ConditionalsAreCachedByReferenceAndDroppedForAnotherLanguage) {
    LogCapture log;
    const auto session = open_session(VoiceTaskKind::tts);
    const runtime::OptionMap options{{"seed", "3"}, {"max_tokens", "2"}};
    session->prepare(runtime::build_preparation_request(clone_request("Hi.", options)));
    session->prepare(runtime::build_preparation_request(clone_request("Hi.", options)));
    EXPECT_EQ(session->prepare_ms(), 0.0);
    EXPECT_EQ(session->conditionals_cache().size(), 1u);
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit 0"), 1u);
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit 1"), 1u);
    const ChatterboxConditionalsOutputs first = session->conditionals_cache().slots().front().value;

    // Another reference in the run: made once, then found.
    log.clear();
    const runtime::TaskRequest other = clone_request("Hi.", options, reference(16000, 0.5, 0.25));
    expect_speech(session->run(other), 480);
    expect_speech(session->run(other), 480);
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit 0"), 1u);
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit 1"), 1u);
    EXPECT_EQ(session->conditionals_cache().size(), 1u) << "one slot by default";

    // German takes the multilingual T3, which this package holds only as a placeholder the T3
    // loader refuses: the English component is dropped first, so the session is left without one.
    EXPECT_NE(
        error_of([&] {
            session->prepare(runtime::build_preparation_request(clone_request("Hallo.", options, reference(), "de")));
        }),
        "<no error>");
    EXPECT_FALSE(session->tts_language().has_value());
    EXPECT_EQ(error_of([&] { session->run(clone_request("Hallo.", options, std::nullopt, "de")); }),
              "Chatterbox voice cloning requires prepared model component");
    // English again builds a new component, whose conditionals start afresh. Only T3 is loaded:
    // the encoders and S3Gen, which no language changes, outlived the failed load and make the
    // same conditionals as before.
    log.clear();
    session->prepare(runtime::build_preparation_request(clone_request("Hi.", options)));
    EXPECT_EQ(session->tts_language(), "en");
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit 0"), 1u);
    EXPECT_EQ(log.count("chatterbox.load.t3_ms"), 1u);
    EXPECT_EQ(log.count("chatterbox.load.s3gen_ms"), 0u);
    const ChatterboxConditionalsOutputs& again = session->conditionals_cache().slots().front().value;
    EXPECT_EQ(again.t3.speaker_embedding, first.t3.speaker_embedding);
    EXPECT_EQ(again.t3.prompt_speech_tokens, first.t3.prompt_speech_tokens);
    EXPECT_EQ(again.s3gen.prompt_tokens, first.s3gen.prompt_tokens);
    EXPECT_EQ(again.s3gen.prompt_features, first.s3gen.prompt_features);
    EXPECT_EQ(again.s3gen.speaker_embedding, first.s3gen.speaker_embedding);
    expect_speech(session->run(clone_request("Hi.", options, std::nullopt)), 480);
}

// A conversion for English only keeps the multilingual name spaces without a T3 in them. It loads,
// speaks English exactly as the complete package does (every tensor English reads is the same),
// and refuses German as a request for a checkpoint it lacks, keeping its English component.
TEST(ChatterboxSessionPackageTest, AnEnglishOnlyPackageSpeaksEnglishAsTheCompleteOneAndRefusesGerman) {
    // Beside the complete package in the build tree, as large as it: not in a temporary folder that
    // may live in memory.
    const fs::path directory = fs::path(QUILLMARSH_CHATTERBOX_PACKAGE_DIR).concat("_english_only");
    fs::remove_all(directory);
    struct Removed {
        fs::path path;
        ~Removed() { fs::remove_all(path); }
    } removed{directory};
    model_writers::ChatterboxPackageOptions options;
    options.weight_type = assets::TensorStorageType::q8_0;
    options.demo = true;
    options.english_only = true;
    const std::unique_ptr<ChatterboxLoadedModel> english_only =
        load_chatterbox_model(model_writers::write_chatterbox_package(directory, options));

    const runtime::OptionMap seeded{{"seed", "7"}, {"max_tokens", "2"}};
    const auto speak = [&](ChatterboxSession& session) {
        session.prepare(runtime::build_preparation_request(clone_request("Hi there.", seeded)));
        return session.run(clone_request("Hi there.", seeded, std::nullopt));
    };
    const runtime::TaskResult complete = speak(*open_session(VoiceTaskKind::tts));
    const auto session = open_session(VoiceTaskKind::tts, {}, *english_only);
    const runtime::TaskResult english = speak(*session);
    expect_speech(english, 480);
    EXPECT_EQ(english.audio->samples, complete.audio->samples);

    const runtime::TaskRequest german = clone_request("Hallo.", seeded, reference(), "de");
    std::string refusal = "<accepted>";
    try {
        session->prepare(runtime::build_preparation_request(german));
    } catch (const runtime::InvalidRequestError& error) {
        refusal = error.what();
    }
    EXPECT_EQ(refusal,
              "Chatterbox model holds no multilingual T3 checkpoint v2 (t3_multilingual_v2_weights), which language "
              "de needs");
    EXPECT_THROW(session->run(german), runtime::InvalidRequestError);
    EXPECT_EQ(session->tts_language(), "en");
    EXPECT_EQ(session->run(clone_request("Hi there.", seeded, std::nullopt)).audio->samples, complete.audio->samples);
}

TEST(ChatterboxSessionPackageTest, WithoutCacheSlotsEveryPrepareAndRunMakesItsOwnConditionals) {
    LogCapture log;
    const auto session = open_session(VoiceTaskKind::clon, {{"chatterbox.conditionals_cache_slots", "0"}});
    const runtime::OptionMap options{{"seed", "5"}, {"max_tokens", "2"}};
    for (int i = 0; i < 2; ++i) {
        session->prepare(runtime::build_preparation_request(clone_request("Hi.", options)));
        EXPECT_EQ(session->conditionals_cache().size(), 0u);
        EXPECT_GT(session->prepare_ms(), 0.0);
    }
    expect_speech(session->run(clone_request("Hi.", options)), 480);
    EXPECT_EQ(session->conditionals_cache().size(), 0u);
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit 1"), 0u);
    EXPECT_EQ(log.count("chatterbox.conditionals.cache_slots 0"), 3u);
}

TEST(ChatterboxSessionPackageTest, VoiceConversionReadsWavFilesAndReusesAPreparedTarget) {
    const test_support::TempDirectory directory("chatterbox_vc");
    // Two spoken sentences of 1.5 s: the source at 16 kHz mono, the target at 48 kHz stereo.
    const fs::path fixtures = fs::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox";
    const fs::path source_path = fixtures / "reference_voice_16k_mono.wav";
    const fs::path target_path = fixtures / "reference_voice_48k_stereo.wav";
    const AudioBuffer source = reference(16000, 1.0);

    LogCapture log;
    const auto session = open_session(VoiceTaskKind::vc);
    session->prepare(runtime::build_preparation_request(runtime::TaskRequest{}));
    runtime::TaskRequest request;
    request.options = {{"source_audio", source_path.string()},
                       {"target_voice", target_path.string()},
                       {"num_inference_steps", "2"},
                       {"seed", "11"}};
    const runtime::TaskResult first = session->run(request);
    // 1.5 s of 16 kHz source are 37 speech tokens, 74 mel frames, 35520 samples.
    expect_speech(first, 30000);
    EXPECT_TRUE(std::all_of(first.audio->samples.begin(), first.audio->samples.begin() + 480,
                            [](float v) { return v == 0.0f; }));
    EXPECT_EQ(session->vc_reference_cache().size(), 1u);
    EXPECT_EQ(log.count("chatterbox.vc.reference_cache_hit 0"), 1u);
    EXPECT_EQ(log.count("chatterbox.vc.target_ref_ms"), 1u);

    log.clear();
    const runtime::TaskResult second = session->run(request);
    EXPECT_EQ(second.audio->samples, first.audio->samples);
    EXPECT_EQ(log.count("chatterbox.vc.reference_cache_hit 1"), 1u);
    EXPECT_EQ(log.count("chatterbox.vc.target_ref_ms"), 0u) << "a cached target is not prepared again";

    // A file that cannot be read fails with the reader's error and caches nothing.
    runtime::TaskRequest missing = request;
    missing.options["target_voice"] = (directory.path() / "missing.wav").string();
    EXPECT_NE(error_of([&] { session->run(missing); }), "<no error>");
    missing = request;
    missing.options["source_audio"] = (directory.path() / "missing.wav").string();
    EXPECT_NE(error_of([&] { session->run(missing); }), "<no error>");
    EXPECT_EQ(session->vc_reference_cache().size(), 1u);

    // The request's own audio serves when no file is named.
    runtime::TaskRequest in_memory;
    in_memory.audio = source;
    in_memory.voice = runtime::VoiceCondition{runtime::VoiceReference{reference(24000, 1.0), std::nullopt}, {}};
    in_memory.options = {{"num_inference_steps", "1"}, {"s3gen_cfg_rate", "0"}};
    expect_speech(session->run(in_memory), 12000);
    EXPECT_EQ(error_of([&] { session->run(runtime::TaskRequest{}); }),
              "Chatterbox VC requires --source-audio or audio_input");

    // Recordings longer than the speech tokenizer takes are refused, a file from its header alone:
    // this one claims 31 s of 16 kHz samples and holds two.
    const fs::path claims_long = directory.path() / "claims_long.wav";
    {
        const auto le = [](std::uint32_t value, int bytes) {
            std::string out;
            for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
            return out;
        };
        const std::string fmt = le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
        const std::string body = "WAVEfmt " + le(16, 4) + fmt + "data" + le(31 * 32000, 4) + std::string(4, '\0');
        std::ofstream(claims_long, std::ios::binary)
            << "RIFF" << le(static_cast<std::uint32_t>(body.size()), 4) << body;
    }
    const std::string too_long = " is longer than 30 seconds, the most this model uses";
    const std::string source_too_long = "Chatterbox VC source audio" + too_long;
    const std::string target_too_long = "Chatterbox VC target voice" + too_long;
    const std::size_t cached = session->vc_reference_cache().size();
    runtime::TaskRequest long_file = request;
    long_file.options["source_audio"] = claims_long.string();
    EXPECT_EQ(error_of([&] { session->run(long_file); }), source_too_long);
    long_file = request;
    long_file.options["target_voice"] = claims_long.string();
    EXPECT_EQ(error_of([&] { session->run(long_file); }), target_too_long);
    runtime::TaskRequest long_audio = in_memory;
    long_audio.audio = reference(16000, 30.5);
    EXPECT_EQ(error_of([&] { session->run(long_audio); }), source_too_long);
    long_audio = in_memory;
    long_audio.voice->reference->audio = reference(24000, 30.5);
    EXPECT_EQ(error_of([&] { session->run(long_audio); }), target_too_long);
    EXPECT_EQ(session->vc_reference_cache().size(), cached);
}

// Every request option of the family's table, whatever the task reads: its declared type and
// bounds, the sampler's rules (temperature above 0 when sampling, repetition penalty above 0, top_p
// not below 0, min_p in [0, 1]), the flow decoder's step bound, the text chunker's positive size;
// the other names the session reads and the words a boolean takes keep working. Each case is a
// prepare and a run of a speaking session, as the C interface makes them.
TEST(ChatterboxSessionPackageTest, EveryRequestOptionIsCheckedBeforeAnyWork) {
    using test_support::DeclaredRequestOption;
    const std::vector<DeclaredRequestOption> table = {
        {"exaggeration", "float", {}, {}, {"0.25"}, {}},
        {"guidance_scale", "float", {}, {}, {"0"}, {}},
        {"temperature", "float", {}, {}, {"0.5"}, {"0", "-1"}},
        {"repetition_penalty", "float", {}, {}, {"1.5"}, {"0", "-0.5", "-1"}},
        {"min_p", "float", {}, {}, {"0", "1"}, {"-1", "-0.01", "1.5"}},
        {"top_p", "float", {}, {}, {"0", "1.5"}, {"-1", "-0.01"}},
        {"flow_guidance_scale", "float", {}, {}, {"0"}, {}},
        {"s3gen_cfg_rate", "float", {}, {}, {"0.3"}, {}},
        {"max_tokens", "int", 1, {}, {"1"}, {"-1"}},
        {"do_sample", "bool", {}, {}, {"no", "on"}, {}},
        {"greedy", "bool", {}, {}, {"true"}, {}},
        {"stop_on_eos", "bool", {}, {}, {"off", "1"}, {}},
        {"num_inference_steps", "int", 1, {}, {"1"}, {"-1", "1001"}},
        {"max_steps", "int", 1, {}, {"5"}, {}},
        {"seed", "int", 0, 4294967295LL, {"0", "4294967295"}, {}},
        {"text_chunk_size", "int", {}, {}, {"64"}, {"0", "-5"}},
        {"chunk_size", "int", {}, {}, {"64"}, {"0"}},
    };
    const auto session = open_session(VoiceTaskKind::tts);
    const runtime::OptionMap base{{"seed", "7"}, {"max_tokens", "2"}};
    const auto speak = [&](const runtime::OptionMap& options) {
        const runtime::TaskRequest request = clone_request("Hi.", options);
        session->prepare(runtime::build_preparation_request(request));
        const runtime::TaskResult result = session->run(request);
        ASSERT_TRUE(result.audio.has_value());
    };
    {
        // A refused request builds no component and makes no conditionals.
        LogCapture log;
        test_support::expect_request_option_cases(table, base, speak, test_support::CaseSelection::refused);
        EXPECT_FALSE(session->tts_language().has_value());
        EXPECT_EQ(log.count("chatterbox.conditionals.cache_hit"), 0u);
    }
    test_support::expect_request_option_cases(table, base, speak, test_support::CaseSelection::accepted);

    // A conversion session refuses the same values in prepare, and its own (a guidance rate below 0).
    const auto converter = open_session(VoiceTaskKind::vc);
    const runtime::OptionMap mistakes[] = {
        {{"num_inference_steps", "x"}}, {{"num_inference_steps", "-1"}}, {{"top_p", "-1"}},
        {{"min_p", "-1"}},              {{"s3gen_cfg_rate", "-1"}},      {{"flow_guidance_scale", "nan"}},
        {{"max_tokens", "0"}},          {{"seed", "-1"}},                {{"exaggeration", "inf"}},
    };
    for (const runtime::OptionMap& options : mistakes) {
        runtime::TaskRequest request;
        request.options = options;
        const std::string& name = options.begin()->first;
        try {
            converter->prepare(runtime::build_preparation_request(request));
            ADD_FAILURE() << name << "=" << options.begin()->second << " was accepted";
        } catch (const runtime::InvalidRequestError& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
