/*
 * Runs whole speech requests through offline and streaming sessions on small generated models, and
 * checks audio lengths, equality between sessions, refusals, and reuse of a session after an
 * error. The fixture writes the model files once; a test then loads one through the registry,
 * creates a session, prepares it and runs requests on it. Where the audio of two sessions is
 * compared, the requests are greedy, so the samples can be held equal without a tolerance. The
 * functions that join speech codes and trim reference audio are tested directly, without a model.
 */
#include "engine/models/qwen3_tts/qwen3_tts_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/cancellation.h"
#include "engine/options/invalid_request_error.h"
#include "engine/runtime/task_request.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"
#include "tests/support/request_option_cases.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;
using testing::error_of;
using testing::session_options;
using testing::TempDirectory;

using testing::kFrames;
using testing::kFrameSamples;
using testing::kText;

// Switches off both samplers, so that equal requests give equal audio. The entries of extra are
// written last and replace the ones set here: max_tokens "24" takes the place of kFrames, and
// voice_id "nobody" takes the place of "aria". A type other than the two named below gets neither
// a speaker nor a voice description.
runtime::TaskRequest greedy_request(const std::string& type, runtime::OptionMap extra = {}) {
    runtime::TaskRequest request;
    request.text = runtime::Transcript{kText, ""};
    request.options = {{"max_tokens", std::to_string(kFrames)}, {"do_sample", "false"},
                       {"subtalker_do_sample", "false"}};
    if (type == "custom_voice") request.options["voice_id"] = "aria";
    if (type == "voice_design") request.options["instruct"] = "a calm voice";
    for (auto& [key, value] : extra) request.options[key] = value;
    return request;
}

// Shares the model files between tests but not the sessions: each test opens its own, so state
// left in a session cannot pass from one test to the next.
class Qwen3TTSSessionTest : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the models are written a
    // single time however many tests read them.
    static void SetUpTestSuite() {
        root_ = new TempDirectory("qwen3_tts_session");
        for (const char* type : {"voice_design", "custom_voice"}) {
            model_writers::write_qwen3_tts_model(root_->path() / type, testing::tiny_session_model(type));
        }
        // The conversion reads the custom_voice directory, so it has to come after the loop that
        // writes it.
        model_writers::convert_qwen3_tts_model_to_gguf(root_->path() / "custom_voice",
                                                       root_->path() / "custom_voice.gguf");
    }
    static void TearDownTestSuite() {
        // The pointer is cleared after the delete, so that no stale address stays behind in the
        // static.
        delete root_;
        root_ = nullptr;
    }
    // Dereferences root_, so it may be called only between suite set-up and tear-down.
    static std::filesystem::path model(const std::string& name) { return root_->path() / name; }

    // Returns a session that is ready to run. The handle to the loaded model is local and goes
    // away on return, so callers work with the session alone. A test that needs an unprepared
    // session, or special backend options, has to create it by hand instead.
    static std::unique_ptr<runtime::IVoiceTaskSession> open(const std::string& name, RunMode mode,
                                                            runtime::OptionMap options = {},
                                                            VoiceTaskKind task = VoiceTaskKind::tts) {
        const auto loaded = testing::load_through_registry(model(name));
        auto session = loaded->create_task_session({task, mode}, session_options(std::move(options)));
        // Without this call a run is refused with the "session prepare() must be called" error
        // that a test below pins.
        session->prepare({});
        return session;
    }

    static runtime::AudioBuffer run(runtime::IVoiceTaskSession& session, const runtime::TaskRequest& request) {
        return testing::run_offline(session, request);
    }

    // A pointer and not an object, so that the directory is created and destroyed with the suite
    // rather than with the program's static data.
    static TempDirectory* root_;
};

TempDirectory* Qwen3TTSSessionTest::root_ = nullptr;

// A stream that fails after its first event (here the listener gives up) leaves nothing to
// finalize, and the next stream of the same session runs from a clean state.
TEST_F(Qwen3TTSSessionTest, AStreamFailingPartwayLeavesTheSessionUsable) {
    for (const char* decoder : {"windowed", "stateful"}) {
        SCOPED_TRACE(decoder);
        auto session = open("custom_voice", RunMode::streaming, {{"qwen3_tts.stream_decoder", decoder}});
        auto& streaming = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(*session);
        const runtime::TaskRequest request = greedy_request("custom_voice", {{"stream_frames_per_event", "1"}});
        int events = 0;
        streaming.set_stream_event_sink([&](const runtime::StreamEvent&) {
            // The counter rises before the comparison, so the first event is accepted and the
            // second throws. With one frame per event, the stream therefore breaks in the middle,
            // after some audio has already gone out.
            if (++events == 2) throw std::runtime_error("listener gone");
        });
        // The listener runs inside start_stream, and its exception comes out of that call with its
        // text unchanged.
        EXPECT_EQ(error_of([&] { streaming.start_stream(request); }), "listener gone");
        EXPECT_EQ(error_of([&] { streaming.finalize(); }), "qwen3_tts stream has not completed");

        std::vector<float> streamed;
        // This replaces the throwing listener. Samples are appended in the order of arrival, so
        // the collected events must add up to exactly the audio that finalize returns, with no
        // gap, repeat or leftover from the broken stream.
        streaming.set_stream_event_sink([&](const runtime::StreamEvent& event) {
            streamed.insert(streamed.end(), event.audio->samples.begin(), event.audio->samples.end());
        });
        streaming.start_stream(request);
        const runtime::TaskResult result = streaming.finalize();
        EXPECT_EQ(result.audio->samples.size(), kFrames * kFrameSamples);
        EXPECT_EQ(streamed, result.audio->samples);
        // A session that never failed supplies the expected audio. Decoding is greedy, so state
        // surviving from the failed stream and reaching the output would show up as a difference
        // in samples.
        auto fresh = open("custom_voice", RunMode::streaming, {{"qwen3_tts.stream_decoder", decoder}});
        auto& fresh_streaming = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(*fresh);
        fresh_streaming.set_stream_event_sink([](const runtime::StreamEvent&) {});
        fresh_streaming.start_stream(request);
        EXPECT_EQ(result.audio->samples, fresh_streaming.finalize().audio->samples);
    }
}

// The arena options at their declared minimum of 1 MiB lie below what a talker graph of 65536
// nodes takes before any tensor; every graph (talker prompt and steps, code predictor, speech
// decoder and its stream state) still builds, and the audio is that of the default arenas.
TEST_F(Qwen3TTSSessionTest, ArenaOptionsAtTheirMinimumGiveTheDefaultAudio) {
    const runtime::OptionMap smallest = {{"qwen3_tts.talker_graph_arena_mb", "1"},
                                         {"qwen3_tts.speech_decoder_graph_arena_mb", "1"}};
    for (const char* decoder : {"windowed", "stateful"}) {
        SCOPED_TRACE(decoder);
        // Copied for each decoder, so the shared map keeps only the two arena options and can
        // serve the offline comparison below.
        runtime::OptionMap options = smallest;
        options["qwen3_tts.stream_decoder"] = decoder;
        const runtime::TaskRequest request = greedy_request("voice_design");
        auto small = open("voice_design", RunMode::streaming, options);
        auto roomy = open("voice_design", RunMode::streaming, {{"qwen3_tts.stream_decoder", decoder}});
        // Runs one stream to its end and takes the audio from finalize; the events themselves are
        // ignored.
        const auto streamed = [&request](runtime::IVoiceTaskSession& session) {
            auto& stream = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(session);
            stream.set_stream_event_sink([](const runtime::StreamEvent&) {});
            stream.start_stream(request);
            return stream.finalize().audio->samples;
        };
        // Exact equality of floats: the size of an arena may decide where a graph is built, but
        // must not alter even the rounding of the result.
        EXPECT_EQ(streamed(*small), streamed(*roomy));
    }
    // Offline runs are compared separately, with the stream decoder left at its default.
    auto small = open("voice_design", RunMode::offline, smallest);
    auto roomy = open("voice_design", RunMode::offline);
    const runtime::TaskRequest request = greedy_request("voice_design");
    EXPECT_EQ(run(*small, request).samples, run(*roomy, request).samples);
}

// A caller's cancel check stops a run at the next decode step: a stream that is told to stop
// when its first event arrives delivers no further event, where it would otherwise deliver one
// per frame; an offline run told to stop at once fails, and the session serves the next run.
TEST_F(Qwen3TTSSessionTest, ACancelledRunStopsAtTheNextDecodeStepAndTheSessionStaysUsable) {
    // With one frame per event, an uninterrupted run of 24 frames would deliver 24 events, so a
    // count of 1 at the end clearly means that the run was stopped.
    constexpr std::int64_t frames = 24;
    auto session = open("custom_voice", RunMode::streaming);
    auto& streaming = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(*session);
    int events = 0;
    streaming.set_stream_event_sink([&](const runtime::StreamEvent&) { ++events; });
    const runtime::TaskRequest request = greedy_request(
        "custom_voice", {{"max_tokens", std::to_string(frames)}, {"stream_frames_per_event", "1"}});
    {
        // The check reads the counter that the sink raises: false while the first frame is being
        // made, true from the first event on. The inner block limits how long the check is in
        // force, so the offline session further down is not cancelled by it.
        const core::CancelScope scope([&] { return events > 0; });
        EXPECT_NE(error_of([&] { streaming.start_stream(request); }), "");
        EXPECT_TRUE(scope.cancelled());
    }
    EXPECT_EQ(events, 1);

    auto offline = open("custom_voice", RunMode::offline);
    {
        // Whichever asks first gives up: a graph compute (its failure) or a decode step.
        const core::CancelScope scope([] { return true; });
        EXPECT_NE(error_of([&] { run(*offline, greedy_request("custom_voice")); }), "");
        EXPECT_TRUE(scope.cancelled());
    }
    // The scope has ended, so the session that was just cancelled now runs to its full length.
    EXPECT_EQ(run(*offline, greedy_request("custom_voice")).samples.size(), kFrames * kFrameSamples);
}

// Alternates refused requests with good ones on the same session: a good run after a refusal must
// still give kFrames frames of audio, which shows that the refused request left nothing behind.
TEST_F(Qwen3TTSSessionTest, RequestChecksAndAFailedRequestLeavesTheSessionUsable) {
    const auto loaded = testing::load_through_registry(model("custom_voice"));
    // Created directly because open() would already have prepared it.
    auto unprepared = loaded->create_task_session({VoiceTaskKind::tts, RunMode::offline}, session_options());
    EXPECT_EQ(error_of([&] { run(*unprepared, greedy_request("custom_voice")); }),
              "session prepare() must be called before Qwen3 TTS run");

    // The mode is fixed when the session is created, so a streaming session refuses an offline run
    // even though it has been prepared.
    auto streaming = open("custom_voice", RunMode::streaming);
    EXPECT_EQ(error_of([&] { run(*streaming, greedy_request("custom_voice")); }),
              "Qwen3 TTS run requires an offline session");
    auto& stream = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(*streaming);
    // Policy names match by case: "Grow" is refused, while "grow" is among the accepted values in
    // the option table below.
    EXPECT_THROW(stream.start_stream(greedy_request("custom_voice", {{"stream_chunk_policy", "Grow"}})),
                 runtime::InvalidRequestError);
    stream.start_stream(greedy_request("custom_voice"));
    EXPECT_EQ(stream.finalize().audio->samples.size(), kFrames * kFrameSamples);

    // Either side of the range is the caller's to change, and refused as such.
    const struct {
        const char* frames;
        const char* error;
    } out_of_range[] = {
        {"0", "Qwen3 TTS stream_frames_per_event must be positive"},
        {"-1", "Qwen3 TTS stream_frames_per_event must be positive"},
        {"301", "Qwen3 TTS stream_frames_per_event must be at most 300"},
        {"1000000", "Qwen3 TTS stream_frames_per_event must be at most 300"},
    };
    for (const auto& c : out_of_range) {
        SCOPED_TRACE(c.frames);
        // A try block is used because both the exception type and its text matter. An exception of
        // another type is not caught here and fails the test.
        try {
            stream.start_stream(greedy_request("custom_voice", {{"stream_frames_per_event", c.frames}}));
            // Reached only when start_stream returns normally, which means that the bad value was
            // accepted.
            ADD_FAILURE() << "no error";
        } catch (const runtime::InvalidRequestError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // The upper bound itself is accepted: 300 passes where 301 was refused.
    stream.start_stream(greedy_request("custom_voice", {{"stream_frames_per_event", "300"}}));
    EXPECT_EQ(stream.finalize().audio->samples.size(), kFrames * kFrameSamples);

    // Offline requests do not use the streaming options, but their values are checked all the same;
    // mem_saver drops and rebuilds the talker's cached step between requests.
    auto offline = open("custom_voice", RunMode::offline, {{"qwen3_tts.mem_saver", "true"}});
    const runtime::TaskRequest unused =
        greedy_request("custom_voice", {{"stream_frames_per_event", "300"}, {"stream_chunk_policy", "fixed"}});
    EXPECT_EQ(run(*offline, unused).samples.size(), kFrames * kFrameSamples);
    // An offline run has no use for this value, yet 0 is refused with the same message as in a
    // stream.
    EXPECT_EQ(error_of([&] { run(*offline, greedy_request("custom_voice", {{"stream_frames_per_event", "0"}})); }),
              "Qwen3 TTS stream_frames_per_event must be positive");
    EXPECT_NE(error_of([&] { run(*offline, greedy_request("custom_voice", {{"voice_id", "nobody"}})); }), "");
    // The same request as before the two failures, so the session is shown to work on both sides
    // of them.
    EXPECT_EQ(run(*offline, unused).samples.size(), kFrames * kFrameSamples);
}

// Every request option of the family's table, held to its declared type and bounds and to the
// rules of the stage that takes it (a temperature and a penalty above 0 while sampling, the text
// chunker's positive size), whatever the run reads: the streaming options offline, the voice-clone
// switch of a voice-design model. The values the stages take keep working. voice_id is left to the
// talker, which takes every speaker of the loaded checkpoint.
TEST_F(Qwen3TTSSessionTest, EveryRequestOptionIsCheckedBeforeAnyWork) {
    using test_support::DeclaredRequestOption;
    // A row gives the option's name and type, its lower and upper bound, values that must work,
    // and values that must be refused although the bounds alone would let them through. For
    // temperature the bound is 0 and 0 is also listed as refused, since sampling needs a value
    // above it. The seed ends at 4294967295, the largest unsigned 32-bit number, and that value
    // itself must work.
    const std::vector<DeclaredRequestOption> table = {
        {"stream_chunk_policy", "enum", {}, {}, {"grow", "fixed"}, {"Grow"}},
        {"stream_frames_per_event", "int", 1, {}, {"1", "12"}, {}},
        {"language", "string", {}, {}, {"english", "auto"}, {}},
        {"max_tokens", "int", 1, {}, {"1"}, {}},
        {"do_sample", "bool", {}, {}, {"false", "off"}, {}},
        {"temperature", "float", 0, {}, {"0.7"}, {"0"}},
        {"top_k", "int", 0, {}, {"0", "5"}, {}},
        {"top_p", "float", 0, 1, {"0", "0.5", "1"}, {}},
        {"repetition_penalty", "float", 0, {}, {"1.05"}, {"0"}},
        {"subtalker_do_sample", "bool", {}, {}, {"no"}, {}},
        {"subtalker_temperature", "float", 0, {}, {"0.5"}, {"0"}},
        {"subtalker_top_k", "int", 0, {}, {"3"}, {}},
        {"subtalker_top_p", "float", 0, 1, {"0.5"}, {}},
        {"seed", "int", 0, 4294967295LL, {"0", "4294967295"}, {}},
        {"reference_text", "string", {}, {}, {"Hello."}, {}},
        {"x_vector_only_mode", "bool", {}, {}, {"yes"}, {}},
        {"instruct", "string", {}, {}, {"whisper"}, {}},
        {"voice_id", "string", {}, {}, {"ryan"}, {}},
        {"text_chunk_size", "int", 1, {}, {"24"}, {}},
        {"chunk_size", "int", 1, {}, {"24"}, {}},
    };
    auto session = open("voice_design", RunMode::offline);
    // do_sample is left out on purpose: sampling is on by default, and the rows that refuse a
    // temperature or penalty of 0 depend on that. The seed keeps the draws the same from case to
    // case.
    const runtime::OptionMap base{{"max_tokens", std::to_string(kFrames)}, {"instruct", "a calm voice"}, {"seed", "1"}};
    // Prepares the session from the request and then runs it, so a refusal may come from either
    // step and leaves through this function as an exception. All cases share one session, which
    // must therefore stay usable after each refused one.
    const auto speak = [&](const runtime::OptionMap& options) {
        runtime::TaskRequest request;
        request.text = runtime::Transcript{kText, ""};
        request.options = options;
        session->prepare(runtime::build_preparation_request(request));
        EXPECT_FALSE(run(*session, request).samples.empty());
    };
    test_support::expect_request_option_cases(table, base, speak);

    // The declared bounds hold when the sampler is off as well.
    runtime::OptionMap greedy = base;
    greedy["do_sample"] = "false";
    greedy["temperature"] = "-1";
    EXPECT_THROW(speak(greedy), runtime::InvalidRequestError);
    greedy["temperature"] = "0";
    speak(greedy);
}

// Covers what is refused before any request is made: options the session cannot honour, and model
// files whose parts do not fit together.
TEST_F(Qwen3TTSSessionTest, ConstructionRefusesBadOptionsAndMismatchedFiles) {
    const std::string rknn = R"({"speech_decoder": {"impl": "rknn", "artifacts": {"main": "decoder.rknn"}}})";
    struct Case {
        runtime::OptionMap options;
        const char* message;
    };
    // The order of the checks shows in the messages. An RKNN plan together with the stateful
    // decoder reports that conflict; the same plan alone gets as far as the error about the build,
    // which is the text of a build without ENGINE_ENABLE_RKNN.
    const Case cases[] = {
        {{{"qwen3_tts.speed", "2"}}, "unknown Qwen3 TTS session option: qwen3_tts.speed"},
        {{{"qwen3_tts.exec_plan", rknn}, {"qwen3_tts.stream_decoder", "stateful"}},
         "qwen3_tts.stream_decoder=stateful requires the GGML speech decoder"},
        {{{"qwen3_tts.exec_plan", rknn}}, "Qwen3 speech decoder RKNN: built without ENGINE_ENABLE_RKNN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_of([&] { open("voice_design", RunMode::offline, c.options); }), c.message);
    }
    // An option under another family's prefix does not stop the session from opening, unlike an
    // unknown name under qwen3_tts.
    EXPECT_NO_THROW(open("voice_design", RunMode::offline, {{"cosyvoice3.lora", "x"}}));

    // A directory of its own keeps these deliberately inconsistent models apart from the ones the
    // suite shares.
    TempDirectory mismatched("qwen3_tts_session_mismatch");
    model_writers::Qwen3TTSTinyModel groups = testing::tiny_session_model("voice_design");
    // Only the talker is changed, to 3 code groups, while the speech decoder keeps its 4
    // quantizers. Both numbers appear in the expected message, talker first.
    groups.talker.num_code_groups = 3;
    model_writers::write_qwen3_tts_model(mismatched.path() / "groups", groups);
    EXPECT_EQ(error_of([&] { testing::load_through_registry(mismatched.path() / "groups")
                                 ->create_task_session({VoiceTaskKind::tts, RunMode::offline}, session_options()); }),
              "Qwen3 TTS talker num_code_groups (3) does not match the speech decoder num_quantizers (4)");

    model_writers::Qwen3TTSTinyModel width = testing::tiny_session_model("base");
    // The encoder's output width of 48 disagrees with the talker's hidden size of 32.
    width.speaker_enc_dim = 48;
    width.speaker_encoder_weights = false;  // refused before the encoder is loaded
    model_writers::write_qwen3_tts_model(mismatched.path() / "width", width);
    EXPECT_EQ(error_of([&] { testing::load_through_registry(mismatched.path() / "width")
                                 ->create_task_session({VoiceTaskKind::clon, RunMode::offline}, session_options()); }),
              "Qwen3 TTS speaker encoder enc_dim (48) does not match the talker hidden_size (32)");
}

TEST(Qwen3TTSSpeechCodesTest, ReferenceCodesArePrependedAndTheirAudioTrimmed) {
    // A codes value holds a flat list, the number of frames, and the number of codes per frame.
    // Two reference frames and one generated frame, with 2 codes each, join into 3 frames and 6
    // codes, the reference first.
    const codecs::Qwen3SpeechCodes reference{{1, 2, 3, 4}, 2, 2};
    const codecs::Qwen3SpeechCodes generated{{5, 6}, 1, 2};
    EXPECT_EQ(prepend_reference_codes(reference, generated), (codecs::Qwen3SpeechCodes{{1, 2, 3, 4, 5, 6}, 3, 2}));
    // The frame counts are fine here, but 3 codes per frame cannot follow 2.
    EXPECT_EQ(error_of([&] { prepend_reference_codes(reference, {{5, 6, 7}, 1, 3}); }),
              "Qwen3 speech decoder reference/generated code group mismatch");
    EXPECT_EQ(error_of([&] { prepend_reference_codes({{}, -1, 2}, generated); }),
              "Qwen3 speech decoder reference/generated code shape is invalid");
    EXPECT_EQ(error_of([&] {
                  // One more frame on top of the largest 64-bit count would overflow the sum, so
                  // the count has to be refused before it is used.
                  prepend_reference_codes({{}, std::numeric_limits<std::int64_t>::max(), 2}, generated);
              }),
              "Qwen3 speech decoder combined frame count is too large");

    runtime::AudioBuffer audio{24000, 1, std::vector<float>(3 * kFrameSamples)};
    // Marks the first sample of the third frame in otherwise silent audio. After two frames are
    // trimmed the mark must be the very first sample, so a cut that is off by even one sample is
    // noticed.
    audio.samples[2 * kFrameSamples] = 1.0f;
    const runtime::AudioBuffer trimmed = trim_reference_audio(audio, 2);
    EXPECT_EQ(trimmed.samples.size(), kFrameSamples);
    EXPECT_EQ(trimmed.samples.front(), 1.0f);
    // The audio holds 3 frames, so 4 cannot be removed. The much larger count on the next line
    // gets a different error, raised for the number of samples it would stand for.
    EXPECT_EQ(error_of([&] { trim_reference_audio(audio, 4); }), "Qwen3 speech decoder reference trim is out of range");
    EXPECT_EQ(error_of([&] { trim_reference_audio(audio, 4803839602528530); }),
              "Qwen3 speech decoder reference sample count is too large");

    codecs::Qwen3SpeechCodes stitched;
    // A chunk without frames must not settle the number of codes per frame: it says 3, and the
    // chunks of 2 that follow are still accepted.
    append_speech_codes(stitched, {{}, 0, 3});
    append_speech_codes(stitched, generated);
    append_speech_codes(stitched, generated);
    EXPECT_EQ(stitched, (codecs::Qwen3SpeechCodes{{5, 6, 5, 6}, 2, 2}));
    // Two frames of 2 codes are now stored, so a chunk with 3 codes per frame is refused.
    EXPECT_EQ(error_of([&] { append_speech_codes(stitched, {{1, 2, 3}, 1, 3}); }),
              "Qwen3 TTS text chunks produced incompatible code shapes");
}

}  // namespace
}  // namespace engine::models::qwen3_tts

namespace engine::models::qwen3_tts {
namespace {

// The request defaults sample both the talker and the code predictor. Enough frames that the
// step graph's reused memory shows if anything it keeps between steps is overwritten.
TEST_F(Qwen3TTSSessionTest, DefaultSamplingProducesAudio) {
    constexpr std::int64_t kSampledFrames = 12;
    // Loads the converted single-file model once and creates a new session from it for each thread
    // count.
    const auto loaded = testing::load_through_registry(model("custom_voice.gguf"));
    for (const int threads : {1, 4}) {
        runtime::SessionOptions options = session_options();
        options.backend.threads = threads;
        const auto session = loaded->create_task_session({VoiceTaskKind::tts, RunMode::offline}, options);
        session->prepare({});
        // Both requests go to the same session, so the second one also runs on graphs and buffers
        // that have been used before.
        for (const char* language : {"", "English"}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, language '" + language + "'");
            runtime::TaskRequest request;
            request.text = runtime::Transcript{kText, language};
            // Neither sampler is switched off, unlike in greedy_request, and the fixed seed keeps
            // the test repeatable.
            request.options = {{"max_tokens", std::to_string(kSampledFrames)}, {"voice_id", "aria"}, {"seed", "7"}};
            const runtime::AudioBuffer audio = run(*session, request);
            // The length is exact, so the run has to reach all 12 frames and may not end early.
            EXPECT_EQ(audio.samples.size(), kSampledFrames * kFrameSamples);
            // Sample values are not compared with a reference; the check is that no NaN or
            // infinity has reached the audio.
            EXPECT_TRUE(std::all_of(audio.samples.begin(), audio.samples.end(),
                                    [](float v) { return std::isfinite(v); }));
        }
    }
}

}  // namespace
}  // namespace engine::models::qwen3_tts
