// Reading results in place: audio, text, timed lists, named audio and artifacts.

#include <cstring>
#include <string>
#include <vector>

#include "capi_fixture.h"

namespace capi_test {
namespace {

// A result with one of everything, two channels of nine floats, and a primary artifact
// followed by two more (one of a kind the interface does not know).
constexpr const char* k_full_result = R"({
    "family": "scripted",
    "result": {
        "audio": {"sample_rate": 16000, "channels": 2, "samples": [1, 2, 3, 4, 5, 6, 7, 8, 9]},
        "named_audio": [{"name": "stem", "sample_rate": 8000, "channels": 1, "samples": [0.5, 0.25]}],
        "transcript": {"text": "hello", "language": "en"},
        "segments": [{"start": 10, "end": 20, "score": 0.75, "text": "a"},
                     {"start": 30, "end": 40, "score": 0.5, "text": "b"}],
        "speaker_turns": [{"start": 0, "end": 5, "speaker": "S1", "score": 0.25, "text": "hi"}],
        "words": [{"text": "hello", "start": 1, "end": 2, "score": 0.125}],
        "artifact": {"kind": 2, "id": "primary", "data": "xyz", "meta": {"a": "1", "b": "2"}},
        "artifacts": [{"kind": 7, "id": "second"}, {"kind": 12, "id": "third"}]
    }
})";

// Every test starts from a result of its own, made by running the full model once with a null
// request. Tests that need other output load a second model and leave this result unused.
class CapiResult : public CapiTest {
protected:
    CapiResult()
        : model_(load(k_full_result)), session_(session(model_.get())), result_(run(session_.get(), nullptr)) {}

    // The order of these three fields matters: members are initialised in declaration order, and
    // the session is built from the model and the result from the session. They are destroyed in
    // reverse, so the result goes first and the model last.
    ModelPtr model_;
    SessionPtr session_;
    ResultPtr result_;
};

TEST_F(CapiResult, AudioCountsFramesByIntegerDivision) {
    const float* samples = nullptr;
    size_t frames = 0;
    int rate = 0;
    int channels = 0;
    ASSERT_EQ(vocalith_result_audio(result_.get(), &samples, &frames, &rate, &channels), VOCALITH_OK);
    // Nine samples over two channels make 9 / 2 = 4 whole frames. The odd sample is left out of
    // the count but not removed from the buffer, so samples[8] below still reads 9.
    EXPECT_EQ(frames, 4u);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(samples[8], 9.0F);
    // All out parameters are optional; with none given the call only tells whether audio is
    // present.
    EXPECT_EQ(vocalith_result_audio(result_.get(), nullptr, nullptr, nullptr, nullptr), VOCALITH_OK);
}

TEST_F(CapiResult, GeneratedMonoAudio) {
    // Without a "result" block the scripted model generates its audio from these two numbers:
    // 48000 frames at 24000 Hz, two seconds, in one channel.
    ModelPtr model = load(R"({"family": "scripted", "sample_rate": 24000, "frames": 48000})");
    SessionPtr tts = session(model.get());
    ResultPtr result = run(tts.get(), nullptr);
    size_t frames = 0;
    int rate = 0;
    int channels = 0;
    ASSERT_EQ(vocalith_result_audio(result.get(), nullptr, &frames, &rate, &channels), VOCALITH_OK);
    EXPECT_EQ(frames, 48000u);
    EXPECT_EQ(rate, 24000);
    EXPECT_EQ(channels, 1);
}

TEST_F(CapiResult, MissingOutputsLeaveOutParametersUnwritten) {
    // Zero frames means no audio output at all, not an empty buffer, so the audio call below fails
    // instead of reporting 0 frames.
    ModelPtr model = load(R"({"family": "scripted", "frames": 0})");
    SessionPtr tts = session(model.get());
    ResultPtr empty = run(tts.get(), nullptr);
    // A known starting value, passed for both outputs of the text call, so that a write to either
    // one would show.
    const char* text = "untouched";
    const float* samples = nullptr;
    EXPECT_EQ(vocalith_result_text(empty.get(), &text, &text), VOCALITH_NOT_AVAILABLE);
    EXPECT_EQ(last_error(), "result carries no text output");
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(vocalith_result_audio(empty.get(), &samples, nullptr, nullptr, nullptr), VOCALITH_NOT_AVAILABLE);
    EXPECT_EQ(last_error(), "result carries no audio output");
    // A missing list is not an error: its count is simply 0.
    EXPECT_EQ(vocalith_result_artifact_count(empty.get()), 0u);
}

TEST_F(CapiResult, TextAndTimedLists) {
    const char* text = nullptr;
    const char* language = nullptr;
    ASSERT_EQ(vocalith_result_text(result_.get(), &text, &language), VOCALITH_OK);
    EXPECT_STREQ(text, "hello");
    EXPECT_STREQ(language, "en");

    // The variables are reused from call to call, and neighbouring entries mostly hold different
    // values, so a call that failed to write would leave a stale value behind. The scores are
    // powers of two or sums of them, which a float holds exactly, so plain equality works.
    int64_t start = 0;
    int64_t end = 0;
    float score = 0;
    const char* speaker = nullptr;
    ASSERT_EQ(vocalith_result_segment_count(result_.get()), 2u);
    ASSERT_EQ(vocalith_result_segment(result_.get(), 1, &start, &end, &score, &text), VOCALITH_OK);
    EXPECT_EQ(start, 30);
    EXPECT_EQ(end, 40);
    EXPECT_EQ(score, 0.5F);
    EXPECT_STREQ(text, "b");
    ASSERT_EQ(vocalith_result_speaker_turn_count(result_.get()), 1u);
    ASSERT_EQ(vocalith_result_speaker_turn(result_.get(), 0, &start, &end, &speaker, &score, &text), VOCALITH_OK);
    EXPECT_EQ(end, 5);
    EXPECT_STREQ(speaker, "S1");
    EXPECT_EQ(score, 0.25F);
    EXPECT_STREQ(text, "hi");
    ASSERT_EQ(vocalith_result_word_count(result_.get()), 1u);
    ASSERT_EQ(vocalith_result_word(result_.get(), 0, &text, &start, &end, &score), VOCALITH_OK);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(start, 1);
    EXPECT_EQ(score, 0.125F);
    ASSERT_EQ(vocalith_result_named_audio_count(result_.get()), 1u);
    const float* samples = nullptr;
    size_t frames = 0;
    // Null and real out parameters can be mixed: rate and channels are skipped here.
    ASSERT_EQ(vocalith_result_named_audio(result_.get(), 0, &text, &samples, &frames, nullptr, nullptr), VOCALITH_OK);
    EXPECT_STREQ(text, "stem");
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(samples[1], 0.25F);
}

TEST_F(CapiResult, IndexAndNullFailures) {
    const vocalith_result* r = result_.get();
    // The calls run while the table is being built, in order from top to bottom, as braced
    // initialisers guarantee. The loop can therefore check only the stored statuses; the text
    // column just labels a failure. The indexes are one past the end, such as 2 for two segments.
    // The meta call is tried with a bad artifact index and then with a bad meta index, which have
    // separate messages.
    const struct {
        vocalith_status status;
        vocalith_status expected;
        const char* text;
    } cases[] = {
        {vocalith_result_segment(r, 2, nullptr, nullptr, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "segment index out of range"},
        {vocalith_result_speaker_turn(r, 1, nullptr, nullptr, nullptr, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "speaker turn index out of range"},
        {vocalith_result_word(r, 1, nullptr, nullptr, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "word index out of range"},
        {vocalith_result_named_audio(r, 1, nullptr, nullptr, nullptr, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "named audio index out of range"},
        {vocalith_result_artifact(r, 3, nullptr, nullptr, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "artifact index out of range"},
        {vocalith_result_artifact_meta(r, 3, 0, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "artifact index out of range"},
        {vocalith_result_artifact_meta(r, 0, 2, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE,
         "artifact meta index out of range"},
        {vocalith_result_audio(nullptr, nullptr, nullptr, nullptr, nullptr), VOCALITH_INVALID_ARGUMENT,
         "result must be non-null"},
        {vocalith_result_artifact(nullptr, 0, nullptr, nullptr, nullptr, nullptr), VOCALITH_INVALID_ARGUMENT,
         "result must be non-null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.text;
    // Each failure sets its own text; the last call of the table wrote the last one.
    EXPECT_EQ(last_error(), "result must be non-null");
    // Made once more outside the table, so that its own message can be read before another call
    // replaces it.
    EXPECT_EQ(vocalith_result_word(r, 1, nullptr, nullptr, nullptr, nullptr), VOCALITH_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(last_error(), "word index out of range");
    // Counts treat a null result as empty, while the calls that read an entry report an invalid
    // argument.
    EXPECT_EQ(vocalith_result_segment_count(nullptr), 0u);
    EXPECT_EQ(vocalith_result_speaker_turn_count(nullptr), 0u);
    EXPECT_EQ(vocalith_result_word_count(nullptr), 0u);
    EXPECT_EQ(vocalith_result_named_audio_count(nullptr), 0u);
    EXPECT_EQ(vocalith_result_artifact_count(nullptr), 0u);
    EXPECT_EQ(vocalith_result_artifact_meta_count(nullptr, 0), 0u);
}

TEST_F(CapiResult, ArtifactsArePrimaryFirstAndUnknownKindsReadAsEight) {
    ASSERT_EQ(vocalith_result_artifact_count(result_.get()), 3u);
    // The single "artifact" comes first, then the "artifacts" list in its own order. Kind 7 passes
    // through unchanged, while 12 is outside the known kinds and reads as 8. The last two carry no
    // data, so their size must be 0.
    const struct {
        std::size_t index;
        int kind;
        const char* id;
        std::string data;
    } cases[] = {{0, 2, "primary", "xyz"}, {1, 7, "second", ""}, {2, 8, "third", ""}};
    for (const auto& c : cases) {
        // Starting values that no case expects, so a match proves that the call wrote them; 99
        // matters most, since two of the expected sizes are 0.
        int kind = -1;
        const char* id = nullptr;
        const void* data = nullptr;
        size_t size = 99;
        ASSERT_EQ(vocalith_result_artifact(result_.get(), c.index, &kind, &id, &data, &size), VOCALITH_OK);
        EXPECT_EQ(kind, c.kind) << c.index;
        EXPECT_STREQ(id, c.id);
        // This has to stop the test on a mismatch, because the next line reads size bytes from
        // data.
        ASSERT_EQ(size, c.data.size());
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), c.data);
    }
    EXPECT_EQ(vocalith_result_artifact_meta_count(result_.get(), 0), 2u);
    // Artifact index 3 is past the end: the count call answers 0, where reading a meta entry there
    // gives an index error.
    EXPECT_EQ(vocalith_result_artifact_meta_count(result_.get(), 3), 0u);
    EXPECT_EQ(artifact_meta(result_.get(), "primary"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(CapiResult, FreeingAnEventsResultPartDoesNothing) {
    ModelPtr model = load(R"({"family": "scripted", "tasks": {"vad": ["streaming"]}})");
    SessionPtr detector = session(model.get(), "vad", "streaming");
    // Four samples at 1.0, which the scripted detector reports as one voice activity.
    const std::vector<float> loud(4, 1.0F);
    vocalith_event* event = nullptr;
    ASSERT_EQ(vocalith_stream_push(detector.get(), loud.data(), 4, 16000, 1, 0, &event), VOCALITH_OK);
    EventPtr owned(event);
    // The result view is part of the event and has no ownership of its own, so freeing it must do
    // nothing; the event is released once, by its owner. The cast is needed because the view is
    // const and the free function takes a non-const pointer.
    vocalith_result_free(const_cast<vocalith_result*>(vocalith_event_as_result(event)));
    // Reading the event and its view after the call shows that both are still alive. The voice
    // activity is not counted as a segment, so the segment list stays empty.
    EXPECT_EQ(vocalith_event_voice_activity_count(event), 1u);
    EXPECT_EQ(vocalith_result_segment_count(vocalith_event_as_result(event)), 0u);
}

}  // namespace
}  // namespace capi_test
