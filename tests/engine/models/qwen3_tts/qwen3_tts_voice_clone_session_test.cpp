/*
 * Clones a voice from generated reference audio through real sessions and checks how many samples
 * come back, offline and streaming. The suite writes one small base model to a temporary
 * directory, packs it into a GGUF and loads the directory once; the tests share that loaded model
 * and open their own sessions on it. Expected lengths are frame counts times kFrameSamples, so a
 * reference frame left in the output, or a speech frame cut off with the reference, shows as a
 * wrong length.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/models/qwen3_tts/qwen3_tts_session.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;
using testing::error_of;
using testing::TempDirectory;

using testing::kFrames;
using testing::kFrameSamples;
using testing::kText;

runtime::TaskRequest clone_request(runtime::OptionMap extra = {}) {
    runtime::TaskRequest request;
    request.text = runtime::Transcript{kText, ""};
    runtime::AudioBuffer reference{24000, 1, {}};
    // 9000 samples are no whole number of 1920-sample frames: four frames hold 7680 and five hold
    // 9600, so cutting 9000 samples instead of five frames would leave 600 too many.
    for (int i = 0; i < 9000; ++i) {
        reference.samples.push_back(static_cast<float>(0.3 * std::sin(0.05 * i) + 0.1 * std::sin(0.37 * i)));
    }
    request.voice = runtime::VoiceCondition{runtime::VoiceReference{reference, std::nullopt}, std::nullopt};
    request.options = {{"max_tokens", std::to_string(kFrames)}, {"do_sample", "false"},
                       {"subtalker_do_sample", "false"}, {"reference_text", "hello there"}};
    // Applied last, so an extra option replaces a default with the same key; the reference text
    // stays set even when a test turns on x-vector mode.
    for (auto& [key, value] : extra) request.options[key] = value;
    return request;
}

// A base model whose speech tokenizer carries the encoder, with a decoder of the encoder's 16
// codebooks of 2048 entries so reference codes can be voiced.
class Qwen3TTSVoiceCloneSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDirectory("qwen3_tts_voice_clone_session");
        model_writers::Qwen3TTSTinyModel model = testing::tiny_session_model("base");
        model.speech_encoder_weights = true;
        model.decoder.num_quantizers = 16;
        model.decoder.codebook_size = 2048;
        model_writers::write_qwen3_tts_model(root_->path() / "base", model);
        model_writers::convert_qwen3_tts_model_to_gguf(root_->path() / "base", root_->path() / "base.gguf");
        // release() hands the model to a raw static pointer, so TearDownTestSuite has to delete
        // it.
        loaded_ = testing::load_through_registry(root_->path() / "base").release();
    }
    static void TearDownTestSuite() {
        // The model goes first, so the directory it was loaded from outlives it.
        delete loaded_;
        delete root_;
    }

    static std::unique_ptr<runtime::IVoiceTaskSession> open(RunMode mode, runtime::OptionMap options = {}) {
        auto session = loaded_->create_task_session({VoiceTaskKind::clon, mode}, testing::session_options(options));
        session->prepare({});
        return session;
    }
    static runtime::AudioBuffer run(runtime::IVoiceTaskSession& session, const runtime::TaskRequest& request) {
        return testing::run_offline(session, request);
    }

    static inline TempDirectory* root_ = nullptr;
    static inline runtime::ILoadedVoiceModel* loaded_ = nullptr;
};

TEST_F(Qwen3TTSVoiceCloneSessionTest, OfflineIclAndXVectorAudioLengths) {
    const runtime::TaskRequest whole = clone_request();
    const runtime::TaskRequest chunked = clone_request({{"text_chunk_size", "24"}});
    // Uses the same limit of 24 as the request, so the count follows the text. With a single
    // chunk, the chunked run could not be told from the whole one.
    const std::size_t chunks = runtime::chunk_text_request(chunked, 24).size();
    ASSERT_GT(chunks, 1u);
    for (const bool stitch : {false, true}) {
        SCOPED_TRACE(stitch ? "stitched" : "per chunk");
        auto session = open(RunMode::offline, {{"qwen3_tts.stitch_decode", stitch ? "true" : "false"}});
        // The reference frames are voiced in front of every chunk's codes, then cut off again.
        EXPECT_EQ(run(*session, whole).samples.size(), kFrames * kFrameSamples);
        EXPECT_EQ(run(*session, chunked).samples.size(), chunks * kFrames * kFrameSamples);
        EXPECT_EQ(run(*session, clone_request({{"x_vector_only_mode", "true"}})).samples.size(),
                  kFrames * kFrameSamples);
    }
}

// The packed base model (speaker and speech-tokenizer encoders included) clones like its directory.
TEST_F(Qwen3TTSVoiceCloneSessionTest, GgufFileClonesLikeItsDirectory) {
    // Declared before the session made from it, so it is destroyed after that session.
    const auto packed = testing::load_through_registry(root_->path() / "base.gguf");
    auto session = packed->create_task_session({VoiceTaskKind::clon, RunMode::offline}, testing::session_options());
    session->prepare({});
    auto directory = open(RunMode::offline);
    for (const bool x_vector_only : {false, true}) {
        SCOPED_TRACE(x_vector_only ? "x-vector only" : "in-context");
        const runtime::TaskRequest request = clone_request({{"x_vector_only_mode", x_vector_only ? "true" : "false"}});
        // With do_sample and subtalker_do_sample both false, the runs can be compared sample for
        // sample and not just by length.
        EXPECT_EQ(run(*session, request).samples, run(*directory, request).samples);
    }
}

TEST_F(Qwen3TTSVoiceCloneSessionTest, StreamingWithTheReferenceAsContext) {
    for (const char* decoder : {"windowed", "stateful"}) {
        SCOPED_TRACE(decoder);
        auto session = open(RunMode::streaming, {{"qwen3_tts.stream_decoder", decoder}});
        auto& streaming = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(*session);
        std::size_t streamed = 0;
        // Set before start_stream so that the first events are counted too.
        streaming.set_stream_event_sink([&](const runtime::StreamEvent& event) { streamed += event.audio->samples.size(); });
        // Two frames per event split the chunk's three frames into events of 2 and 1, so the sum
        // also covers a shorter last event.
        streaming.start_stream(clone_request({{"stream_chunk_policy", "fixed"}, {"stream_frames_per_event", "2"}}));
        EXPECT_EQ(streaming.finalize().audio->samples.size(), kFrames * kFrameSamples);
        EXPECT_EQ(streamed, kFrames * kFrameSamples);
    }
}

TEST_F(Qwen3TTSVoiceCloneSessionTest, RequestsWithoutReferenceAudioFailBeforeGenerating) {
    auto session = open(RunMode::offline);
    runtime::TaskRequest request = clone_request();
    request.voice.reset();
    EXPECT_EQ(error_of([&] { run(*session, request); }), "Qwen3 base TTS requires voice clone reference audio");
    // The same session must still speak after the refusal, so a failed request may not leave it
    // unusable.
    EXPECT_EQ(run(*session, clone_request()).samples.size(), kFrames * kFrameSamples);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
