// Streams: policy, start, chunks in with events out, pulled events, finish and reset.

#include <functional>
#include <string>
#include <vector>

#include "capi_fixture.h"

namespace capi_test {
namespace {

// The numbers come back in SynthesisStreamsAudioEventsThenFinishes: 10 frames in chunks of 4 give
// audio events of 4, 4 and 2 frames, and 8000 is the rate they report. Change the values here and
// there together.
constexpr const char* k_streaming_model = R"({
    "family": "scripted", "echo": true, "frames": 10, "chunk_frames": 4, "sample_rate": 8000,
    "tasks": {"tts": ["offline", "streaming"], "vad": ["offline", "streaming"]}
})";

// GoogleTest builds a new fixture object for each test, so every test starts with new sessions and
// the first chunk it pushes must start at frame 0.
class CapiStream : public CapiTest {
protected:
    CapiStream()
        : model_(load(k_streaming_model)),
          detector_(session(model_.get(), "vad", "streaming")),
          synthesis_(session(model_.get(), "tts", "streaming")),
          offline_(session(model_.get(), "tts", "offline")) {}

    // Pushes frames of one level, mono at 16 kHz, starting at the given frame.
    vocalith_status push(std::int64_t start, std::size_t frames, float level, vocalith_event** out) {
        // The samples live only for the length of this call; out is handed on unchanged, so a null
        // out drops the event. An event that does come back belongs to the caller, and the tests
        // wrap it in an EventPtr.
        const std::vector<float> samples(frames, level);
        return vocalith_stream_push(detector_.get(), samples.data(), frames, 16000, 1, start, out);
    }

    // Declared before the sessions because members are built in this order and destroyed in
    // reverse: the sessions are created from model_.get(), and they are gone before the model is.
    ModelPtr model_;
    SessionPtr detector_;
    SessionPtr synthesis_;
    SessionPtr offline_;
};

TEST_F(CapiStream, PolicyOfTheDefaultAndOfStreamingSynthesis) {
    const struct {
        vocalith_session* session;
        int flag1, flag2;
        int64_t chunk;
    } cases[] = {{detector_.get(), 1, 0, 512}, {synthesis_.get(), 0, 0, 0}};
    // The out variables start at -1, a value that no case expects, so a field the call fails to
    // write shows up as a mismatch.
    for (const auto& c : cases) {
        int flag1 = -1;
        int flag2 = -1;
        int64_t chunk = -1;
        double real = -1.0;
        ASSERT_EQ(vocalith_stream_policy(c.session, &flag1, &flag2, &chunk, &real), VOCALITH_OK);
        EXPECT_EQ(flag1, c.flag1);
        EXPECT_EQ(flag2, c.flag2);
        EXPECT_EQ(chunk, c.chunk);
        EXPECT_EQ(real, 0.0);
    }
    // Each out pointer is optional: with a valid session, passing none of them still succeeds.
    EXPECT_EQ(vocalith_stream_policy(detector_.get(), nullptr, nullptr, nullptr, nullptr), VOCALITH_OK);
}

TEST_F(CapiStream, OfflineSessionsRefuseEveryStreamCall) {
    vocalith_session* s = offline_.get();
    // These three start as non-null addresses that are never dereferenced. Only then do the null
    // checks at the end prove that a refused call clears its out pointer instead of leaving it
    // alone.
    vocalith_event* event = reinterpret_cast<vocalith_event*>(&model_);
    vocalith_event* next = reinterpret_cast<vocalith_event*>(&model_);
    vocalith_result* result = reinterpret_cast<vocalith_result*>(&model_);
    const float sample = 0.0F;
    // The lambdas capture by reference, so the out pointers written by the push, next_event and
    // finish calls are the locals checked after the loop.
    const std::function<vocalith_status()> calls[] = {
        [&] { return vocalith_stream_policy(s, nullptr, nullptr, nullptr, nullptr); },
        [&] { return vocalith_stream_start(s, nullptr); },
        [&] { return vocalith_stream_push(s, &sample, 1, 16000, 1, 0, &event); },
        [&] { return vocalith_stream_next_event(s, &next); },
        [&] { return vocalith_stream_finish(s, &result); },
        [&] { return vocalith_stream_reset(s); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(), VOCALITH_NOT_AVAILABLE);
        EXPECT_EQ(last_error(), "session was not created in streaming mode");
    }
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(result, nullptr);
    // The session is untouched and still runs.
    run(s, nullptr);
}

TEST_F(CapiStream, NullChecks) {
    // The cases with a null session show that the session is checked first: push also gets null
    // samples, yet the message speaks of the session. The two calls with a required out pointer
    // get a real session, so there the null out pointer alone causes the refusal.
    const struct {
        std::function<vocalith_status()> call;
        const char* text;
    } cases[] = {
        {[] { return vocalith_stream_policy(nullptr, nullptr, nullptr, nullptr, nullptr); },
         "session must be non-null"},
        {[] { return vocalith_stream_start(nullptr, nullptr); }, "session must be non-null"},
        {[] { return vocalith_stream_push(nullptr, nullptr, 0, 1, 1, 0, nullptr); }, "session must be non-null"},
        {[&] { return vocalith_stream_next_event(detector_.get(), nullptr); },
         "session and out_event must be non-null"},
        {[&] { return vocalith_stream_finish(detector_.get(), nullptr); }, "session and out_result must be non-null"},
        {[] { return vocalith_stream_reset(nullptr); }, "session must be non-null"},
        {[] { return vocalith_event_voice_activity(nullptr, 0, nullptr, nullptr, nullptr); },
         "event must be non-null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), VOCALITH_INVALID_ARGUMENT) << c.text;
        EXPECT_EQ(last_error(), c.text);
    }
    // These accessors return a value instead of a status, so a null event gives the neutral
    // answer: no result, not final, count 0.
    EXPECT_EQ(vocalith_event_as_result(nullptr), nullptr);
    EXPECT_EQ(vocalith_event_is_final(nullptr), 0);
    EXPECT_EQ(vocalith_event_voice_activity_count(nullptr), 0u);
}

// Three chunks cover frames 0 to 250: 100 quiet, 100 loud, 50 quiet. The loud run opens at 100 and
// is reported as the segment from 100 to 200 only when the quiet chunk closes it.
TEST_F(CapiStream, ChunksReportVoiceActivityAndClosedSegments) {
    ASSERT_EQ(vocalith_stream_start(detector_.get(), nullptr), VOCALITH_OK);
    vocalith_event* quiet = nullptr;
    ASSERT_EQ(push(0, 100, 0.0F, &quiet), VOCALITH_OK);
    // Ownership is taken before the first check that can leave the test, so a failed assertion
    // does not leak the event.
    EventPtr first(quiet);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(vocalith_event_voice_activity_count(quiet), 0u);
    EXPECT_EQ(vocalith_event_is_final(quiet), 0);

    // A dropped event still moves the stream on.
    ASSERT_EQ(push(100, 100, 1.0F, nullptr), VOCALITH_OK);

    vocalith_event* closing = nullptr;
    ASSERT_EQ(push(200, 50, 0.0F, &closing), VOCALITH_OK);
    EventPtr second(closing);
    ASSERT_EQ(vocalith_event_voice_activity_count(closing), 1u);
    // Impossible starting values again; the expected probability is 0, so starting it at 0 would
    // hide a missing write.
    int kind = -1;
    int64_t position = -1;
    float probability = -1.0F;
    ASSERT_EQ(vocalith_event_voice_activity(closing, 0, &kind, &position, &probability), VOCALITH_OK);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(position, 200);
    EXPECT_EQ(probability, 0.0F);
    // The event holds one activity, so index 1 is the first one past the end.
    EXPECT_EQ(vocalith_event_voice_activity(closing, 1, &kind, &position, &probability), VOCALITH_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(last_error(), "voice activity index out of range");
    // This is a view into the event, not a result to release: it is const and gets no ResultPtr,
    // and it is used only while second keeps the event alive.
    const vocalith_result* part = vocalith_event_as_result(closing);
    ASSERT_EQ(vocalith_result_segment_count(part), 1u);
    int64_t start = -1;
    int64_t end = -1;
    ASSERT_EQ(vocalith_result_segment(part, 0, &start, &end, nullptr, nullptr), VOCALITH_OK);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(end, 200);

    // Push hands its event straight to the caller, so nothing is left to pull. An empty queue is
    // not an error: the status is OK and the pointer, non-null before the call, becomes null.
    vocalith_event* none = reinterpret_cast<vocalith_event*>(&model_);
    ASSERT_EQ(vocalith_stream_next_event(detector_.get(), &none), VOCALITH_OK);
    EXPECT_EQ(none, nullptr);

    vocalith_result* finished = nullptr;
    ASSERT_EQ(vocalith_stream_finish(detector_.get(), &finished), VOCALITH_OK);
    ResultPtr result(finished);
    // The finished result covers the stream as a whole, so the segment already reported by the
    // closing event is counted here again.
    EXPECT_EQ(vocalith_result_segment_count(finished), 1u);
    vocalith_event* final_event = nullptr;
    // Finishing also queues one last event, which is why the same call that gave null before the
    // finish now returns an event, marked final.
    ASSERT_EQ(vocalith_stream_next_event(detector_.get(), &final_event), VOCALITH_OK);
    EventPtr last(final_event);
    ASSERT_NE(final_event, nullptr);
    EXPECT_EQ(vocalith_event_is_final(final_event), 1);
}

TEST_F(CapiStream, BadChunksAndEngineRefusals) {
    const float one = 1.0F;
    // The first three rows break an argument rule and give INVALID_ARGUMENT. The last one is well
    // formed but starts at frame 5 of a stream that stands at 0, so the engine refuses it with
    // RUNTIME_ERROR.
    const struct {
        const float* samples;
        size_t frames;
        int rate;
        int channels;
        int64_t start;
        vocalith_status status;
        const char* text;
    } cases[] = {
        {&one, 1, 0, 1, 0, VOCALITH_INVALID_ARGUMENT, "sample_rate must be positive"},
        {&one, 1, 16000, 0, 0, VOCALITH_INVALID_ARGUMENT, "channels must be positive"},
        {nullptr, 1, 16000, 1, 0, VOCALITH_INVALID_ARGUMENT, "samples is null but frames > 0"},
        {&one, 1, 16000, 1, 5, VOCALITH_RUNTIME_ERROR, "chunk starts at 5, expected 0"},
    };
    for (const auto& c : cases) {
        // Made non-null anew for each case, so that the null check below tests this call and not
        // the one before it.
        vocalith_event* event = reinterpret_cast<vocalith_event*>(&model_);
        EXPECT_EQ(vocalith_stream_push(detector_.get(), c.samples, c.frames, c.rate, c.channels, c.start, &event),
                  c.status);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(event, nullptr);
    }
    // None of the refused chunks reached the session: the stream still expects frame 0.
    EXPECT_EQ(push(0, 1, 0.0F, nullptr), VOCALITH_OK);
    // A successful call also empties the error text left by the last refusal.
    EXPECT_EQ(last_error(), "");
    // Synthesis takes no audio.
    EXPECT_EQ(vocalith_stream_push(synthesis_.get(), &one, 1, 16000, 1, 0, nullptr), VOCALITH_RUNTIME_ERROR);
    EXPECT_EQ(last_error(), "scripted streaming accepts text, not audio chunks");
}

TEST_F(CapiStream, ResetStartsTheStreamOver) {
    // Ten loud frames move the stream to frame 10 and open a segment, giving the reset two things
    // to undo.
    ASSERT_EQ(push(0, 10, 1.0F, nullptr), VOCALITH_OK);
    ASSERT_EQ(vocalith_stream_reset(detector_.get()), VOCALITH_OK);
    // Starting at 0 again is accepted only because the reset moved the expected frame back.
    EXPECT_EQ(push(0, 10, 0.0F, nullptr), VOCALITH_OK) << last_error();
    vocalith_result* finished = nullptr;
    ASSERT_EQ(vocalith_stream_finish(detector_.get(), &finished), VOCALITH_OK);
    ResultPtr result(finished);
    // The loud frames from before the reset would show up here as a segment if any of that state
    // had survived.
    EXPECT_EQ(vocalith_result_segment_count(finished), 0u);
}

TEST_F(CapiStream, SynthesisStreamsAudioEventsThenFinishes) {
    RequestPtr request(vocalith_request_create());
    // The text travels in the request given to start; synthesis refuses pushed audio, so its
    // events are pulled, not returned by push.
    ASSERT_EQ(vocalith_request_set_text(request.get(), "streamed", "en"), VOCALITH_OK);
    ASSERT_EQ(vocalith_stream_start(synthesis_.get(), request.get()), VOCALITH_OK) << last_error();
    // Ten frames in chunks of four: 4, 4 and 2, the last one final.
    std::vector<size_t> sizes;
    std::vector<int> finals;
    // The loop ends on status OK with a null event. A failing status leaves the test through the
    // assertion, so an error cannot keep the loop going.
    for (;;) {
        vocalith_event* event = nullptr;
        ASSERT_EQ(vocalith_stream_next_event(synthesis_.get(), &event), VOCALITH_OK);
        if (event == nullptr) break;
        EventPtr owned(event);
        size_t frames = 0;
        int rate = 0;
        // The samples pointer is passed as null because only the frame count and rate matter here.
        ASSERT_EQ(vocalith_result_audio(vocalith_event_as_result(event), nullptr, &frames, &rate, nullptr),
                  VOCALITH_OK);
        EXPECT_EQ(rate, 8000);
        sizes.push_back(frames);
        finals.push_back(vocalith_event_is_final(event));
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(finals, (std::vector<int>{0, 0, 1}));

    vocalith_result* finished = nullptr;
    ASSERT_EQ(vocalith_stream_finish(synthesis_.get(), &finished), VOCALITH_OK);
    ResultPtr result(finished);
    size_t frames = 0;
    ASSERT_EQ(vocalith_result_audio(finished, nullptr, &frames, nullptr, nullptr), VOCALITH_OK);
    // Pulling the events did not use up the audio: the finished result still holds 4 + 4 + 2 = 10
    // frames.
    EXPECT_EQ(frames, 10u);
    const char* text = nullptr;
    ASSERT_EQ(vocalith_result_text(finished, &text, nullptr), VOCALITH_OK);
    EXPECT_STREQ(text, "streamed");

    // Finished once: a second finish has nothing left.
    EXPECT_EQ(vocalith_stream_finish(synthesis_.get(), &finished), VOCALITH_RUNTIME_ERROR);
    EXPECT_EQ(last_error(), "scripted stream has not completed");
    // Before the failed call finished still pointed to the first result, so null shows that the
    // out pointer is cleared on failure. The first result is still released by its ResultPtr.
    EXPECT_EQ(finished, nullptr);
}

}  // namespace
}  // namespace capi_test
