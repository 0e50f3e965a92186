/*
 * Runs a small text-to-speech session on the shared streaming base and checks how the base guards,
 * starts and ends a stream. Start_stream clears the stream state, lets the session generate
 * everything while pieces go out through the event sink, and keeps the result until finalize or
 * finish_stream takes it, once. The fake session turns characters into samples, so text and audio
 * can be compared directly. Its counters show whether and how often the base called into it.
 */
#include "engine/runtime/streaming_tts_session_base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/streaming_audio_controller.h"
#include "tests/engine/io/error_message.h"

namespace {

using namespace engine::runtime;

// A synthesis session in the usual shape: each character of the text is one codec frame, a
// controller turns frames into audio (one sample per frame) and publishes it through the
// session's sink. "!" in the text makes generation fail after the frames before it.
class FakeStreamingTts : public StreamingTtsSessionBase {
public:
    explicit FakeStreamingTts(RunMode mode) : mode_(mode) {}

    // The base puts this name in front of its error messages, which the tests compare in full.
    std::string family() const override { return "fake_tts"; }
    VoiceTaskKind task_kind() const override { return VoiceTaskKind::tts; }
    RunMode run_mode() const override { return mode_; }
    void prepare(const SessionPreparationRequest&) override {}

    int generations = 0;
    int stream_state_resets = 0;

protected:
    // The whole stream runs inside this call: begin, one push per character, then finish.
    TaskResult generate_stream(const TaskRequest& request) override {
        ++generations;
        // Two frames per chunk and one value per frame, with no context or lookahead, so "hello"
        // is published as "he", "ll" and "o".
        controller_.begin({StreamingAudioChunkPolicy::fixed, 2, 1, 0, 0},
                          [](const StreamingAudioWindow<std::int32_t>& window) {
                              AudioBuffer audio{8000, 1, {}};
                              for (std::int64_t f = 0; f < window.emit_frames; ++f) {
                                  // Emitted frames come after the context. With one value per
                                  // frame, the frame index is also the value index.
                                  audio.samples.push_back(static_cast<float>(window.data[window.context_frames + f]));
                              }
                              return audio;
                          },
                          event_sink);
        for (const char c : request.text->text) {
            if (c == '!') {
                // The exception leaves the controller with an active request. Cleaning that up is
                // left to reset_stream_state, which the base calls after a failure.
                throw std::runtime_error("generation failed");
            }
            controller_.push({c});
        }
        TaskResult result;
        // Finish also decodes an odd last character that never filled a chunk.
        result.audio = controller_.finish();
        return result;
    }

    void reset_stream_state() override {
        ++stream_state_resets;
        // Without this, a begin after a failed generation would be refused, since the controller
        // would still hold the old request.
        controller_.reset();
    }

private:
    RunMode mode_;
    StreamingAudioController<std::int32_t> controller_;
};

TaskRequest text_request(const std::string& text) {
    TaskRequest request;
    request.text = Transcript{text, "en"};
    return request;
}

std::vector<float> samples_of(const std::string& text) {
    // The iterator pair converts each character to a float, the same conversion the fake decoder
    // applies.
    return {text.begin(), text.end()};
}

TEST(StreamingTtsSessionBase, WantsTextNotAudio) {
    FakeStreamingTts session(RunMode::streaming);
    const StreamingPolicy policy = session.streaming_policy();
    EXPECT_FALSE(policy.accepts_audio);
    EXPECT_FALSE(policy.reserved_flag);
    EXPECT_EQ(policy.chunk_samples, 0);
    EXPECT_EQ(policy.reserved_count, 0);
    EXPECT_EQ(io_test::error_of([&] { session.process_audio_chunk(AudioChunk{8000, 1, 0, {0.5f}}); }),
              "fake_tts streaming accepts text, not audio chunks");
    EXPECT_FALSE(session.next_stream_event().has_value());
}

TEST(StreamingTtsSessionBase, StreamsPiecesThroughTheSinkAndHandsOverTheResultOnce) {
    FakeStreamingTts session(RunMode::streaming);
    std::vector<float> streamed;
    session.set_stream_event_sink([&](const StreamEvent& event) {
        streamed.insert(streamed.end(), event.audio->samples.begin(), event.audio->samples.end());
    });
    session.start_stream(text_request("hello"));
    // Checked before finalize: the pieces, including the odd last one, have reached the sink by
    // the time start_stream returns.
    EXPECT_EQ(streamed, samples_of("hello"));
    const TaskResult result = session.finalize();
    ASSERT_TRUE(result.audio.has_value());
    EXPECT_EQ(result.audio->samples, samples_of("hello"));
    // The first finalize took the result away, so a second one finds nothing, just as if no stream
    // had run.
    EXPECT_EQ(io_test::error_of([&] { session.finalize(); }), "fake_tts stream has not completed");

    // finish_stream is finalize by another name.
    session.start_stream(text_request("abc"));
    EXPECT_EQ(session.finish_stream().audio->samples, samples_of("abc"));
    EXPECT_EQ(io_test::error_of([&] { session.finish_stream(); }), "fake_tts stream has not completed");
}

TEST(StreamingTtsSessionBase, FinalizeBeforeAnyStreamFails) {
    FakeStreamingTts session(RunMode::streaming);
    EXPECT_EQ(io_test::error_of([&] { session.finalize(); }), "fake_tts stream has not completed");
}

TEST(StreamingTtsSessionBase, StartStreamOnAnOfflineSessionFailsBeforeGenerating) {
    FakeStreamingTts session(RunMode::offline);
    EXPECT_EQ(io_test::error_of([&] { session.start_stream(text_request("hi")); }),
              "fake_tts start_stream requires a streaming session");
    // The mode is checked before any generation starts, so the refused call costs no synthesis
    // work.
    EXPECT_EQ(session.generations, 0);
}

TEST(StreamingTtsSessionBase, AFailedGenerationLeavesNoResultAndNoStreamState) {
    FakeStreamingTts session(RunMode::streaming);
    // This result is deliberately left unclaimed, so that the failing stream below has an older
    // one to discard.
    session.start_stream(text_request("ok"));
    std::vector<float> streamed;
    session.set_stream_event_sink([&](const StreamEvent& event) {
        streamed.insert(streamed.end(), event.audio->samples.begin(), event.audio->samples.end());
    });
    // The stream above has already caused a reset, so the test compares against this count and not
    // against zero.
    const int resets_before = session.stream_state_resets;
    EXPECT_EQ(io_test::error_of([&] { session.start_stream(text_request("abc!")); }), "generation failed");
    // Once before generating and once after the failure.
    EXPECT_EQ(session.stream_state_resets, resets_before + 2);
    // The earlier, unclaimed result is gone too; audio streamed before the failure was delivered.
    EXPECT_EQ(io_test::error_of([&] { session.finalize(); }), "fake_tts stream has not completed");
    // "a" and "b" filled a chunk and were published. "c" was still waiting for a partner when "!"
    // raised the error, so it was never decoded.
    EXPECT_EQ(streamed, samples_of("ab"));
    // The session streams again after the failure.
    session.start_stream(text_request("xyz"));
    EXPECT_EQ(session.finalize().audio->samples, samples_of("xyz"));
}

TEST(StreamingTtsSessionBase, ResetDropsACompletedStream) {
    FakeStreamingTts session(RunMode::streaming);
    session.start_stream(text_request("abc"));
    const int resets_before = session.stream_state_resets;
    session.reset();
    // Reset clears the session's own stream state as well as the stored result, even though the
    // stream had completed normally.
    EXPECT_EQ(session.stream_state_resets, resets_before + 1);
    EXPECT_EQ(io_test::error_of([&] { session.finalize(); }), "fake_tts stream has not completed");
}

}  // namespace
