/*
 * Drives a streaming audio controller with a scripted decoder and checks when it decodes, which
 * frames a window holds as context, emit and lookahead, and which audio is published and returned.
 * Every frame carries its own number, and the fake decoder answers with samples equal to the
 * emitted numbers, so a lost, repeated or reordered frame shows as a list mismatch. A request runs
 * through begin, push and finish in that order. The later tests leave that path on purpose: bad
 * configurations, calls in the wrong state, exceptions from the callbacks, and reset.
 */
#include "engine/runtime/streaming_audio_controller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace engine::runtime;
using Controller = StreamingAudioController<std::int32_t>;
using Window = StreamingAudioWindow<std::int32_t>;

// Frames of two values each; frame f holds {f, 100 + f}, so a window's frames can be named.
constexpr std::int64_t values_per_frame = 2;

// The second argument is a count, not an end: frames(1, 2) yields {1, 101, 2, 102}. Negative
// numbers work too and stand for reference frames, which keeps them distinct from pushed ones.
std::vector<std::int32_t> frames(std::int32_t first, std::int32_t count) {
    std::vector<std::int32_t> values;
    for (std::int32_t f = first; f < first + count; ++f) {
        values.push_back(f);
        values.push_back(100 + f);
    }
    return values;
}

// What the decoder saw in one call.
struct SeenWindow {
    // The numbers are copied out of the window during the decode call, so a test can compare them
    // later without relying on the window's data pointer.
    std::vector<std::int32_t> context;  // frame numbers
    std::vector<std::int32_t> emit;
    std::vector<std::int32_t> lookahead;
    std::int64_t emitted_before = 0;
    bool final = false;
};

// A window is one contiguous run of context, emit and lookahead frames, so first is a frame index
// counted from the start of the context.
std::vector<std::int32_t> frame_numbers(const Window& window, std::int64_t first, std::int64_t count) {
    std::vector<std::int32_t> numbers;
    for (std::int64_t f = first; f < first + count; ++f) {
        const std::int32_t* frame = window.data + f * window.frame_values;
        // Detects a window that starts in the middle of a frame: shifted by one value, it would
        // read 101 and then 2, where 201 would be expected.
        EXPECT_EQ(frame[1], 100 + frame[0]) << "frame values out of step";
        numbers.push_back(frame[0]);
    }
    return numbers;
}

// Returns samples_per_frame samples per emitted frame, each the frame's number; fails on the
// fail_on_call-th call (1-based) when set.
struct FakeDecoder {
    int samples_per_frame = 2;
    // Zero disables the failure, because the call count is at least 1 by the time it is compared.
    int fail_on_call = 0;
    int sample_rate = 24000;
    std::vector<SeenWindow> calls;

    AudioBuffer decode(const Window& window) {
        // The call is recorded before the failure check, so a call that throws still counts and
        // its window can be inspected. The three ranges follow each other: the emit part starts
        // after the context, the lookahead after both.
        calls.push_back({frame_numbers(window, 0, window.context_frames),
                         frame_numbers(window, window.context_frames, window.emit_frames),
                         frame_numbers(window, window.context_frames + window.emit_frames, window.lookahead_frames),
                         window.emitted_frames, window.final});
        if (static_cast<int>(calls.size()) == fail_on_call) {
            throw std::runtime_error("decoder failed");
        }
        AudioBuffer audio{sample_rate, 1, {}};
        for (const std::int32_t frame : calls.back().emit) {
            // With samples_per_frame at 0 this inserts nothing, and the result is a buffer that
            // has a sample rate but no samples.
            audio.samples.insert(audio.samples.end(), samples_per_frame, static_cast<float>(frame));
        }
        return audio;
    }

    // The returned function holds a pointer to this decoder, so the decoder has to stay in place
    // and outlive its use by the controller. The tests declare it before the controller, which
    // means it is destroyed after it.
    Controller::DecodeFn fn() {
        return [this](const Window& window) { return decode(window); };
    }

    std::vector<std::int64_t> emit_sizes() const {
        std::vector<std::int64_t> sizes;
        for (const SeenWindow& call : calls) {
            sizes.push_back(static_cast<std::int64_t>(call.emit.size()));
        }
        return sizes;
    }
};

StreamingAudioConfig config(StreamingAudioChunkPolicy policy, std::int64_t chunk, std::int64_t context = 0,
                            std::int64_t lookahead = 0) {
    // The initialisers are positional, and values_per_frame sits between the chunk size and the
    // context. A test that needs another frame size has to spell out the whole struct.
    return {policy, chunk, values_per_frame, context, lookahead};
}

// The samples a decoder with samples_per_frame 2 produces for frames first..last.
std::vector<float> samples_of_frames(std::int32_t first, std::int32_t last) {
    std::vector<float> samples;
    // Here last is inclusive, unlike the count taken by frames: first 1 and last 2 give {1, 1, 2,
    // 2}.
    for (std::int32_t f = first; f <= last; ++f) {
        samples.insert(samples.end(), 2, static_cast<float>(f));
    }
    return samples;
}

// With frames arriving singly, the call count after each push shows the exact frame at which a
// chunk became large enough.
TEST(StreamingAudioController, GrowDoublesChunksUpToTheConfiguredSizeAsFramesArrive) {
    FakeDecoder decoder;
    Controller controller;
    controller.begin(config(StreamingAudioChunkPolicy::grow, 8), decoder.fn());
    // Frame counts at which a decode happens: 1, 1+2, 1+2+4, 1+2+4+8, +8.
    const std::vector<std::size_t> calls_after_frame = {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4,
                                                        4, 4, 4, 4, 4, 4, 4, 5};
    for (std::int32_t f = 1; f <= 23; ++f) {
        controller.push(frames(f, 1));
        EXPECT_EQ(decoder.calls.size(), calls_after_frame[f - 1]) << "after frame " << f;
    }
    EXPECT_EQ(decoder.emit_sizes(), (std::vector<std::int64_t>{1, 2, 4, 8, 8}));
    // The first three chunks took 1 + 2 + 4 = 7 frames, so the fourth starts at frame 8.
    EXPECT_EQ(decoder.calls[3].emit.front(), 8);
    EXPECT_EQ(decoder.calls[3].emitted_before, 7);
    // The fifth chunk ends exactly at frame 23, so no frame is pending and finish only has to
    // return the audio gathered so far.
    EXPECT_EQ(controller.emitted_frames(), 23);
    EXPECT_EQ(controller.finish().samples, samples_of_frames(1, 23));
}

TEST(StreamingAudioController, FixedWithLookaheadDecodesOnceChunkAndLookaheadArePending) {
    FakeDecoder decoder;
    Controller controller;
    controller.begin(config(StreamingAudioChunkPolicy::fixed, 4, 0, 2), decoder.fn());
    // A chunk of 4 with a lookahead of 2 needs 6 pending frames. Five would fill the chunk but
    // leave the lookahead one frame short.
    controller.push(frames(1, 5));
    EXPECT_TRUE(decoder.calls.empty());
    controller.push(frames(6, 1));
    ASSERT_EQ(decoder.calls.size(), 1u);
    EXPECT_EQ(decoder.calls[0].emit, (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(decoder.calls[0].lookahead, (std::vector<std::int32_t>{5, 6}));
    // The window reaches the newest frame, yet it is not final, because more frames may still be
    // pushed before finish.
    EXPECT_FALSE(decoder.calls[0].final);
    // The lookahead frames were shown, not emitted: the next chunk starts with them.
    controller.push(frames(7, 4));
    // Frames 5 and 6 were still pending, so four more bring the count back to the required 6.
    ASSERT_EQ(decoder.calls.size(), 2u);
    EXPECT_EQ(decoder.calls[1].emit, (std::vector<std::int32_t>{5, 6, 7, 8}));
    EXPECT_EQ(decoder.calls[1].lookahead, (std::vector<std::int32_t>{9, 10}));
    EXPECT_EQ(decoder.calls[1].emitted_before, 4);
}

TEST(StreamingAudioController, LeftContextKeepsAtMostContextFramesOfEmittedFrames) {
    FakeDecoder decoder;
    Controller controller;
    controller.begin(config(StreamingAudioChunkPolicy::fixed, 2, 3), decoder.fn());
    // One push can trigger several decodes: eight frames at a chunk size of 2 make four calls. The
    // context grows with the emitted frames, 0 then 2, and then stays at the limit of 3.
    controller.push(frames(1, 8));
    ASSERT_EQ(decoder.calls.size(), 4u);
    EXPECT_EQ(decoder.calls[0].context, (std::vector<std::int32_t>{}));
    EXPECT_EQ(decoder.calls[1].context, (std::vector<std::int32_t>{1, 2}));
    // Four frames have been emitted by now, so frame 1 drops out and the context slides on with
    // the stream.
    EXPECT_EQ(decoder.calls[2].context, (std::vector<std::int32_t>{2, 3, 4}));
    EXPECT_EQ(decoder.calls[3].context, (std::vector<std::int32_t>{4, 5, 6}));
    EXPECT_EQ(decoder.calls[3].emit, (std::vector<std::int32_t>{7, 8}));
}

TEST(StreamingAudioController, ReferenceFramesAreContextOnlyAndCappedToTheLastContextFrames) {
    FakeDecoder decoder;
    Controller controller;
    // Reference frames -4 .. 0; only the last two are kept as context.
    controller.begin(config(StreamingAudioChunkPolicy::fixed, 2, 2), decoder.fn(), {}, frames(-4, 5));
    controller.push(frames(1, 2));
    ASSERT_EQ(decoder.calls.size(), 1u);
    EXPECT_EQ(decoder.calls[0].context, (std::vector<std::int32_t>{-1, 0}));
    EXPECT_EQ(decoder.calls[0].emit, (std::vector<std::int32_t>{1, 2}));
    // Reference frames do not count as emitted, and the finish check below shows that they add no
    // samples to the audio either.
    EXPECT_EQ(decoder.calls[0].emitted_before, 0);
    EXPECT_EQ(controller.finish().samples, samples_of_frames(1, 2));
}

TEST(StreamingAudioController, FinishDecodesTheRestMarkingOnlyTheLastChunkFinal) {
    struct Case {
        const char* name;
        StreamingAudioConfig config;
        std::int32_t pushed;
        // One entry per decode call expected during finish, in order. An empty list means that
        // finish calls the decoder no more.
        std::vector<std::int64_t> emits_at_finish;
        std::vector<std::int64_t> lookahead_at_finish;
    };
    // In the second row a chunk of 2 plus a lookahead of 3 needs 5 frames, so the 4 pushed ones
    // all wait. Finish emits 1 and 2 with a shortened lookahead of 3 and 4, then 3 and 4 with
    // none. In the grow row, push emits 1 and then 2 frames, and the remaining 3 fit into the
    // current chunk size of 4. In the last row push has already emitted everything, so no window
    // is ever marked final.
    const std::vector<Case> cases = {
        {"three leftover frames of a fixed four", config(StreamingAudioChunkPolicy::fixed, 4), 3, {3}, {0}},
        {"leftovers with lookahead take two chunks", config(StreamingAudioChunkPolicy::fixed, 2, 0, 3), 4, {2, 2},
         {2, 0}},
        {"grow continues at its current size", config(StreamingAudioChunkPolicy::grow, 8), 6, {3}, {0}},
        {"nothing left", config(StreamingAudioChunkPolicy::fixed, 2), 4, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDecoder decoder;
        Controller controller;
        controller.begin(c.config, decoder.fn());
        controller.push(frames(1, c.pushed));
        // Separates the decodes made by push from those made by finish, since the decoder records
        // both in one list.
        const std::size_t before = decoder.calls.size();
        for (std::size_t i = 0; i < before; ++i) {
            EXPECT_FALSE(decoder.calls[i].final);
        }
        const AudioBuffer audio = controller.finish();
        // This has to stop the test on a mismatch, because the loop below indexes the recorded
        // calls by the expected count.
        ASSERT_EQ(decoder.calls.size() - before, c.emits_at_finish.size());
        for (std::size_t i = 0; i < c.emits_at_finish.size(); ++i) {
            const SeenWindow& call = decoder.calls[before + i];
            EXPECT_EQ(static_cast<std::int64_t>(call.emit.size()), c.emits_at_finish[i]);
            EXPECT_EQ(static_cast<std::int64_t>(call.lookahead.size()), c.lookahead_at_finish[i]);
            EXPECT_EQ(call.final, i + 1 == c.emits_at_finish.size());
        }
        // The returned audio covers the whole request, including pieces that were decoded during
        // push.
        EXPECT_EQ(audio.samples, samples_of_frames(1, c.pushed));
        EXPECT_EQ(audio.sample_rate, 24000);
        EXPECT_FALSE(controller.active());
    }
}

TEST(StreamingAudioController, PublishesEachDecodedPieceAndTheTailThroughTheSink) {
    FakeDecoder decoder;
    std::vector<AudioBuffer> events;
    int begun = 0;
    Controller controller;
    // The arguments after the decoder are the event sink, the reference frames, a callback run by
    // begin, and a callback that supplies tail audio for finish.
    controller.begin(
        config(StreamingAudioChunkPolicy::fixed, 2), decoder.fn(),
        [&](const StreamEvent& event) {
            // A failed ASSERT leaves only this lambda, not the test, but that is enough to keep
            // the dereference below from reading an empty optional.
            ASSERT_TRUE(event.audio.has_value());
            EXPECT_FALSE(event.final);
            events.push_back(*event.audio);
        },
        {}, [&] { ++begun; }, [] { return AudioBuffer{24000, 1, {-1.0f}}; });
    // The callback has already run when begin returns, before any frame is pushed.
    EXPECT_EQ(begun, 1);
    controller.push(frames(1, 3));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].samples, samples_of_frames(1, 2));
    const AudioBuffer audio = controller.finish();
    // Finish adds two events: first the leftover frame 3, then the tail. The order matters, as the
    // tail has to follow the last decoded audio.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].samples, samples_of_frames(3, 3));
    EXPECT_EQ(events[2].samples, std::vector<float>{-1.0f});
    std::vector<float> all = samples_of_frames(1, 3);
    // The tail is part of the returned audio as well as being published, so both routes deliver
    // the same samples.
    all.push_back(-1.0f);
    EXPECT_EQ(audio.samples, all);
}

TEST(StreamingAudioController, DecodedPiecesWithoutSamplesPublishNothing) {
    FakeDecoder decoder;
    decoder.samples_per_frame = 0;
    int events = 0;
    Controller controller;
    controller.begin(config(StreamingAudioChunkPolicy::fixed, 2), decoder.fn(), [&](const StreamEvent&) { ++events; });
    controller.push(frames(1, 3));
    const AudioBuffer audio = controller.finish();
    // The decoder still runs for frames 1 and 2 during push and for frame 3 during finish. Only
    // the publishing is skipped.
    EXPECT_EQ(decoder.calls.size(), 2u);
    EXPECT_EQ(events, 0);
    // The decoder reported 24000 with its empty pieces, so a rate of 0 shows that a piece without
    // samples does not set the format of the result.
    EXPECT_EQ(audio.sample_rate, 0);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_TRUE(audio.samples.empty());
}

TEST(StreamingAudioController, BeginRefusesBadConfigurationsAndReferences) {
    const std::string message = "invalid streaming audio configuration or reference frames";
    struct Case {
        const char* name;
        StreamingAudioConfig config;
        std::vector<std::int32_t> reference;
        // The default lets the other rows leave this out; the first row alone passes false.
        bool with_decoder = true;
    };
    // Each row breaks one rule. The two frame size rows write out the full struct because config
    // fills in a valid size. The last row has three values where a frame takes two, with a context
    // large enough not to be the cause.
    const std::vector<Case> cases = {
        {"no decoder", config(StreamingAudioChunkPolicy::fixed, 2), {}, false},
        {"zero chunk", config(StreamingAudioChunkPolicy::fixed, 0), {}},
        {"negative chunk", config(StreamingAudioChunkPolicy::grow, -1), {}},
        {"zero frame values", {StreamingAudioChunkPolicy::fixed, 2, 0, 0, 0}, {}},
        {"negative frame values", {StreamingAudioChunkPolicy::fixed, 2, -2, 0, 0}, {}},
        {"negative context", config(StreamingAudioChunkPolicy::fixed, 2, -1), {}},
        {"negative lookahead", config(StreamingAudioChunkPolicy::fixed, 2, 0, -1), {}},
        {"reference of a frame and a half", config(StreamingAudioChunkPolicy::fixed, 2, 4), {1, 101, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDecoder decoder;
        Controller controller;
        try {
            // The nullptr branch converts to an empty decode function, which begin has to detect
            // up front and not at the first chunk.
            controller.begin(c.config, c.with_decoder ? decoder.fn() : nullptr, {}, c.reference);
            ADD_FAILURE() << "begin accepted the configuration";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
        // A refused begin leaves no half-started request behind.
        EXPECT_FALSE(controller.active());
    }
}

TEST(StreamingAudioController, WrongStateUseIsALogicError) {
    FakeDecoder decoder;
    Controller controller;
    // std::invalid_argument derives from std::logic_error, so this handler would accept it too.
    // Comparing the message is what tells a state error from a bad argument.
    const auto expect_logic_error = [](auto&& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error for: " << message;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    };
    expect_logic_error([&] { controller.push(frames(1, 1)); }, "streaming audio request is not active");
    expect_logic_error([&] { controller.finish(); }, "streaming audio request is not active");
    controller.begin(config(StreamingAudioChunkPolicy::fixed, 2), decoder.fn());
    expect_logic_error([&] { controller.begin(config(StreamingAudioChunkPolicy::fixed, 2), decoder.fn()); },
                       "streaming audio request is already active");
    // The refused second begin does not disturb the request that is already running.
    EXPECT_TRUE(controller.active());
    // Finishing without a single pushed frame is allowed, and it ends the request, so the repeated
    // finish below is refused.
    controller.finish();
    expect_logic_error([&] { controller.finish(); }, "streaming audio request is not active");
}

TEST(StreamingAudioController, PartialFramePushFailsAndLeavesTheRequestUnchanged) {
    FakeDecoder decoder;
    Controller controller;
    controller.begin(config(StreamingAudioChunkPolicy::fixed, 2), decoder.fn());
    controller.push(frames(1, 1));
    std::vector<std::int32_t> partial = frames(2, 2);
    // Leaves 2, 102 and 3, which is one whole frame and half of another.
    partial.pop_back();
    try {
        controller.push(partial);
        ADD_FAILURE() << "a partial frame was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "streaming audio input contains an incomplete frame");
    }
    EXPECT_TRUE(controller.active());
    // Had the whole frame 2 been kept, it would have completed the chunk of two with frame 1 and
    // the decoder would have run.
    EXPECT_TRUE(decoder.calls.empty());
    // Nothing of the refused push was kept: one more frame completes the first chunk.
    controller.push(frames(2, 1));
    ASSERT_EQ(decoder.calls.size(), 1u);
    EXPECT_EQ(decoder.calls[0].emit, (std::vector<std::int32_t>{1, 2}));
}

TEST(StreamingAudioController, AFailureInsidePushOrFinishResetsTheController) {
    struct Case {
        const char* name;
        int fail_on_call;
        int decoder_rate;  // a second rate on later calls changes the format mid-stream
        bool fail_in_tail;
        bool fails_in_push;
        std::string message;
    };
    // Five frames at a chunk size of 2 give two decodes in push and a third, for frame 5, in
    // finish. The second call therefore fails inside push and the third inside finish. A changed
    // rate fails when the second piece is appended to the first.
    const std::vector<Case> cases = {
        {"decoder throws on its second chunk", 2, 24000, false, true, "decoder failed"},
        {"decoder changes the format", 0, 16000, false, true, "audio append requires matching audio format"},
        {"decoder throws on the final chunk", 3, 24000, false, false, "decoder failed"},
        {"tail throws", 0, 24000, true, false, "tail failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDecoder decoder;
        decoder.fail_on_call = c.fail_on_call;
        std::vector<AudioBuffer> published;
        Controller controller;
        controller.begin(
            config(StreamingAudioChunkPolicy::fixed, 2),
            [&](const Window& window) {
                AudioBuffer audio = decoder.decode(window);
                // The current call is already counted here, so the first piece keeps 24000 and
                // later ones take the rate of the row.
                if (decoder.calls.size() > 1) {
                    audio.sample_rate = c.decoder_rate;
                }
                return audio;
            },
            [&](const StreamEvent& event) { published.push_back(*event.audio); }, {}, {},
            [&]() -> AudioBuffer {
                if (c.fail_in_tail) {
                    throw std::runtime_error("tail failed");
                }
                return {};
            });
        try {
            controller.push(frames(1, 5));
            // Reached only when push returned normally, so the row has to be one that fails in
            // finish.
            EXPECT_FALSE(c.fails_in_push);
            controller.finish();
            ADD_FAILURE() << "the stream completed";
        } catch (const std::logic_error& e) {
            // A logic error would mean the controller was used in the wrong state, not that the
            // callback's failure came through, so it is reported and not compared.
            ADD_FAILURE() << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_FALSE(controller.active());
        // What was published before the failure stays with the caller.
        ASSERT_FALSE(published.empty());
        // Every row fails after the first chunk, so the piece for frames 1 and 2 has always been
        // published.
        EXPECT_EQ(published[0].samples, samples_of_frames(1, 2));
        try {
            controller.push(frames(6, 1));
            ADD_FAILURE() << "push after the failure was accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "streaming audio request is not active");
        }
        // A reset controller takes a new request, which starts with no audio of the old one.
        FakeDecoder next;
        controller.begin(config(StreamingAudioChunkPolicy::fixed, 2), next.fn());
        controller.push(frames(10, 2));
        // The count starts from zero again: 2, not the frames of the failed request added to it.
        EXPECT_EQ(controller.emitted_frames(), 2);
        EXPECT_EQ(controller.finish().samples, samples_of_frames(10, 11));
    }
}

TEST(StreamingAudioController, ResetAbandonsARequestInAnyState) {
    FakeDecoder decoder;
    Controller controller;
    // Reset without a request is allowed and does nothing harmful to the begin that follows.
    controller.reset();
    controller.begin(config(StreamingAudioChunkPolicy::grow, 4), decoder.fn());
    // Frame 1 is decoded at once, then the chunk size becomes 2 and frame 2 stays pending. The
    // reset therefore has emitted audio, a waiting frame and a grown chunk size to drop.
    controller.push(frames(1, 2));
    controller.reset();
    EXPECT_FALSE(controller.active());
    EXPECT_EQ(controller.emitted_frames(), 0);
    // The next request starts again at a chunk of one frame with no frames of the old one.
    controller.begin(config(StreamingAudioChunkPolicy::grow, 4), decoder.fn());
    // The same decoder serves both requests, so the calls of the abandoned one have to be removed
    // before counting.
    decoder.calls.clear();
    controller.push(frames(5, 1));
    ASSERT_EQ(decoder.calls.size(), 1u);
    EXPECT_EQ(decoder.calls[0].emit, (std::vector<std::int32_t>{5}));
    EXPECT_EQ(decoder.calls[0].emitted_before, 0);
}

}  // namespace
