#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/models/qwen3_tts/qwen3_tts_session.h"
#include "engine/runtime/task_request.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"
#include "tests/support/log_key_counter.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;
using testing::error_of;
using testing::TempDirectory;

using testing::kFrames;
using testing::kFrameSamples;
using testing::kText;

// 9000 samples: the speech-tokenizer encoder makes ceil(9000 / 1920) = 5 reference frames of
// them. An in-context clone voices those 5 frames in front of every chunk's own and drops
// 5 * 1920 = 9600 samples again, more than the reference had, so a trim by the reference's own
// length would show.
runtime::AudioBuffer reference_audio() {
    runtime::AudioBuffer reference{24000, 1, {}};
    for (int i = 0; i < 9000; ++i) {
        reference.samples.push_back(static_cast<float>(0.3 * std::sin(0.05 * i) + 0.1 * std::sin(0.37 * i)));
    }
    return reference;
}

// What each kind of model needs to speak: a voice description, a preset speaker, or reference
// audio (with its transcript for an in-context clone, or only its speaker embedding).
struct Voice {
    const char* name;
    const char* model;  // model directory; its GGUF is "<model>.gguf"
    VoiceTaskKind task;
    runtime::OptionMap options;
    bool reference;
};

const Voice kVoices[] = {
    {"voice design", "voice_design", VoiceTaskKind::tts, {{"instruct", "a calm voice"}}, false},
    {"custom voice", "custom_voice", VoiceTaskKind::tts, {{"voice_id", "aria"}}, false},
    {"in-context clone", "base", VoiceTaskKind::clon, {{"reference_text", "hello there"}}, true},
    {"x-vector clone", "base", VoiceTaskKind::clon, {{"x_vector_only_mode", "true"}}, true},
};

runtime::TaskRequest request_for(const Voice& voice, const runtime::OptionMap& extra) {
    runtime::TaskRequest request;
    request.text = runtime::Transcript{kText, ""};
    request.options = {{"max_tokens", std::to_string(kFrames)}, {"do_sample", "false"},
                       {"subtalker_do_sample", "false"}, {"text_chunk_size", "24"}};
    if (voice.reference) {
        request.voice = runtime::VoiceCondition{runtime::VoiceReference{reference_audio(), std::nullopt}, std::nullopt};
    }
    for (const auto& [key, value] : voice.options) request.options[key] = value;
    for (const auto& [key, value] : extra) request.options[key] = value;
    return request;
}

// One model of each type, written as a directory and packed into a GGUF, each loaded once through
// the registry. The base model's speech tokenizer carries the full-size encoder, with a decoder of
// the encoder's 16 codebooks of 2048 entries so reference codes can be voiced.
class Qwen3TTSSynthesisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<TempDirectory>("qwen3_tts_synthesis");
        for (const std::string type : {"voice_design", "custom_voice", "base"}) {
            model_writers::Qwen3TTSTinyModel model = testing::tiny_session_model(type);
            if (type == "base") model = model_writers::with_qwen3_speech_encoder(model);
            model_writers::write_qwen3_tts_model(root_->path() / type, model);
            model_writers::convert_qwen3_tts_model_to_gguf(root_->path() / type, root_->path() / (type + ".gguf"));
            for (const std::string& file : {type, type + ".gguf"}) {
                loaded_[file] = testing::load_through_registry(root_->path() / file);
            }
        }
    }
    static void TearDownTestSuite() {
        loaded_.clear();
        root_.reset();
    }

    static std::unique_ptr<runtime::IVoiceTaskSession> open(const std::string& file, VoiceTaskKind task, RunMode mode,
                                                            runtime::OptionMap options = {}) {
        auto session = loaded_.at(file)->create_task_session({task, mode}, testing::session_options(options));
        session->prepare({});
        return session;
    }
    static runtime::AudioBuffer run(runtime::IVoiceTaskSession& session, const runtime::TaskRequest& request) {
        return testing::run_offline(session, request);
    }

    static inline std::unique_ptr<TempDirectory> root_;
    static inline std::map<std::string, std::unique_ptr<runtime::ILoadedVoiceModel>> loaded_;
};

// The audio of a request and, streaming, the sizes of its events and their samples joined.
struct Synthesis {
    runtime::AudioBuffer audio;
    std::vector<std::size_t> event_sizes;
    std::vector<float> streamed;
};

Synthesis synthesize(runtime::IVoiceTaskSession& session, const runtime::TaskRequest& request) {
    Synthesis out;
    if (session.run_mode() == RunMode::offline) {
        out.audio = testing::run_offline(session, request);
        return out;
    }
    auto& streaming = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(session);
    streaming.set_stream_event_sink([&](const runtime::StreamEvent& event) {
        ASSERT_TRUE(event.audio);
        out.event_sizes.push_back(event.audio->samples.size());
        out.streamed.insert(out.streamed.end(), event.audio->samples.begin(), event.audio->samples.end());
    });
    streaming.start_stream(request);
    const runtime::TaskResult result = streaming.finalize();
    if (result.audio) out.audio = *result.audio;
    return out;
}

// Every chunk of every request is kFrames frames (the talker never ends early) of 1920 samples
// at 24 kHz, whatever the model type and the way it is decoded; an in-context clone's reference
// frames are voiced in front of each chunk and cut off again. The GGUF packed from a directory
// speaks exactly like it. One session of each decoding serves every voice of its model and
// every chunk policy, as a server's would.
TEST_F(Qwen3TTSSynthesisTest, EveryModelTypeFromDirectoryAndGgufSpeaksEveryChunkInEveryMode) {
    struct Request {
        const char* name;
        runtime::OptionMap options;
        std::vector<std::int64_t> event_frames;  // streaming: frames of each event of one chunk
    };
    struct Mode {
        const char* name;
        RunMode run_mode;
        runtime::OptionMap session;
        std::vector<Request> requests;
    };
    const std::vector<Request> offline = {{"", {}, {}}};
    const std::vector<Request> policies = {
        {"grow", {{"stream_chunk_policy", "grow"}, {"stream_frames_per_event", "2"}}, {1, 2}},
        {"fixed", {{"stream_chunk_policy", "fixed"}, {"stream_frames_per_event", "2"}}, {2, 1}},
    };
    const Mode modes[] = {
        {"offline per chunk", RunMode::offline, {{"qwen3_tts.stitch_decode", "false"}}, offline},
        {"offline stitched", RunMode::offline, {{"qwen3_tts.stitch_decode", "true"}}, offline},
        {"streaming windowed", RunMode::streaming, {{"qwen3_tts.stream_decoder", "windowed"}}, policies},
        {"streaming stateful", RunMode::streaming, {{"qwen3_tts.stream_decoder", "stateful"}}, policies},
    };
    for (const std::string model : {"voice_design", "custom_voice", "base"}) {
        std::vector<const Voice*> voices;
        for (const Voice& voice : kVoices) {
            if (voice.model == model) voices.push_back(&voice);
        }
        for (const Mode& mode : modes) {
            const VoiceTaskKind task = voices.front()->task;
            auto directory = open(model, task, mode.run_mode, mode.session);
            auto packed = open(model + ".gguf", task, mode.run_mode, mode.session);
            for (const Voice* voice : voices) {
                for (const Request& variant : mode.requests) {
                    SCOPED_TRACE(model + ", " + mode.name + " " + variant.name + ", " + voice->name);
                    const runtime::TaskRequest request = request_for(*voice, variant.options);
                    const std::size_t chunks = runtime::chunk_text_request(request, 24).size();
                    ASSERT_GT(chunks, 1u);
                    std::vector<std::size_t> expected_events;
                    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
                        for (const std::int64_t frames : variant.event_frames) {
                            expected_events.push_back(frames * kFrameSamples);
                        }
                    }

                    const Synthesis from_directory = synthesize(*directory, request);
                    const Synthesis from_gguf = synthesize(*packed, request);
                    for (const Synthesis* out : {&from_directory, &from_gguf}) {
                        EXPECT_EQ(out->audio.sample_rate, 24000);
                        EXPECT_EQ(out->audio.channels, 1);
                        EXPECT_EQ(out->audio.samples.size(), chunks * kFrames * kFrameSamples);
                        EXPECT_EQ(out->event_sizes, expected_events);
                        if (mode.run_mode == RunMode::streaming) {
                            EXPECT_EQ(out->streamed, out->audio.samples);
                        }
                    }
                    EXPECT_EQ(from_gguf.audio.samples, from_directory.audio.samples);
                }
            }
        }
    }
}

TEST_F(Qwen3TTSSynthesisTest, CloneRequestsWithoutReferenceAudioFailBeforeGenerating) {
    const Voice& clone = kVoices[2];
    auto session = open("base", clone.task, RunMode::offline);
    runtime::TaskRequest request = request_for(clone, {});
    request.voice.reset();
    EXPECT_EQ(error_of([&] { run(*session, request); }), "Qwen3 base TTS requires voice clone reference audio");
    EXPECT_EQ(run(*session, request_for(clone, {{"text_chunk_size", "8192"}})).samples.size(), kFrames * kFrameSamples);
}

// A chunk over the talker's token limit is refused before any chunk is spoken: a short sentence
// and one word of 9000 letters (left whole by the chunker) make the talker run not once.
TEST_F(Qwen3TTSSynthesisTest, ChunkOverTheTokenLimitIsRefusedBeforeAnyChunkRuns) {
    const Voice& design = kVoices[0];
    auto session = open("voice_design", design.task, RunMode::offline);
    runtime::TaskRequest request = request_for(design, {});
    std::string word;
    for (int i = 0; i < 9000; ++i) word += "qzxj"[i % 4];
    request.text->text = "Good morning. " + word;
    const test_support::LogKeyCounter talker({"qwen3_tts.talker.prefill_ms"});
    const std::string error = error_of([&] { run(*session, request); });
    EXPECT_EQ(error.rfind("Qwen3 voice design text token count ", 0), 0u) << error;
    EXPECT_NE(error.find(" exceeds limit 4096"), std::string::npos) << error;
    EXPECT_EQ(talker.count(0), 0);
}

// A max_tokens whose step cache alone passes the talker's memory limit leaves no rows for any
// text: refused naming the limit before the talker runs, and a normal request still speaks.
TEST_F(Qwen3TTSSynthesisTest, RequestOverTheTalkerMemoryIsRefusedBeforeAnyChunkRuns) {
    const Voice& design = kVoices[0];
    auto session = open("voice_design", design.task, RunMode::offline);
    const test_support::LogKeyCounter talker({"qwen3_tts.talker.prefill_ms"});
    const std::string error = error_of([&] { run(*session, request_for(design, {{"max_tokens", "2147483647"}})); });
    EXPECT_EQ(error.rfind("Qwen3 voice design text is too long: ", 0), 0u) << error;
    EXPECT_NE(error.find(" text tokens with max_tokens 2147483647 need a talker above the 4096 MiB limit"),
              std::string::npos)
        << error;
    EXPECT_EQ(talker.count(0), 0);
    EXPECT_EQ(run(*session, request_for(design, {{"text_chunk_size", "8192"}})).samples.size(),
              kFrames * kFrameSamples);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
