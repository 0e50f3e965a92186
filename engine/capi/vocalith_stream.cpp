/*
 * Drives a streaming session from C: start it, push audio, poll for events, then finish or reset.
 * Most calls hand their own step to stream_call, which checks the mode, enters session_guarded and
 * fetches the streaming interface. Engine events are repackaged as handles whose payload is a
 * result, so it has the same shape as the output of a run. No call here tracks whether a stream
 * has been started; that is left to the engine's session.
 */
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/capi/vocalith_handles.h"

using namespace engine::capi;

namespace {

// Every stream call but the policy starts the same way after its null check and out-parameter.
vocalith_status require_streaming_mode(const vocalith_session& session) noexcept {
    if (session.mode != rt::RunMode::streaming) {
        return fail(VOCALITH_NOT_AVAILABLE, "session was not created in streaming mode");
    }
    return VOCALITH_OK;
}

rt::IStreamingVoiceTaskSession& streaming_of(const vocalith_session& session) {
    // The mode says what the caller asked for, this pointer what the model's session can do, so a
    // streaming session may still fail here. It throws and therefore belongs inside a guard.
    if (session.streaming == nullptr) throw std::runtime_error("session does not support streaming execution");
    return *session.streaming;
}

// Runs a stream call's own step: the mode check, then the guard and the interface check.
template <typename Step>
vocalith_status stream_call(vocalith_session& session, Step&& step) noexcept {
    // A wrong mode returns before session_guarded is entered, so the step does not run.
    if (const vocalith_status status = require_streaming_mode(session); status != VOCALITH_OK) return status;
    return session_guarded(session, [&] {
        // The step's own return value is not used: a step reports failure by throwing, and
        // anything else counts as success.
        step(streaming_of(session));
        return VOCALITH_OK;
    });
}

// Takes the event apart by moving its audio, text and lists into a new handle, so the event must
// not be used afterwards.
std::unique_ptr<vocalith_event> wrap_event(rt::StreamEvent&& event) {
    auto handle = std::make_unique<vocalith_event>();
    handle->final = event.final;
    handle->voice_activity = event.voice_activity;
    rt::TaskResult& part = handle->part.result;
    part.audio = std::move(event.audio);
    part.named_audio = std::move(event.named_audio);
    part.transcript = std::move(event.transcript);
    part.speaker_turns = std::move(event.speaker_turns);
    part.words = std::move(event.words);
    part.artifacts = std::move(event.artifacts);
    // Segments found in voice activity are also listed as result segments. Of three entries where
    // the second has no segment, two are listed, so positions in the two lists can differ.
    for (const rt::VoiceActivityEvent& entry : handle->voice_activity) {
        if (entry.segment) part.segments.push_back(*entry.segment);
    }
    return handle;
}

}  // namespace

extern "C" {

// ---- Streams ------------------------------------------------------------------------------

vocalith_status vocalith_stream_policy(vocalith_session* session, int* out_flag1, int* out_flag2,
                                       int64_t* out_chunk_frames, double* out_real) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // Asks the engine for the policy on each call and converts its flags to 0 or 1 for C.
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        const rt::StreamingPolicy policy = streaming.streaming_policy();
        if (out_flag1 != nullptr) *out_flag1 = policy.accepts_audio ? 1 : 0;
        if (out_flag2 != nullptr) *out_flag2 = policy.reserved_flag ? 1 : 0;
        if (out_chunk_frames != nullptr) *out_chunk_frames = policy.chunk_samples;
        if (out_real != nullptr) *out_real = static_cast<double>(policy.reserved_count);
    });
}

vocalith_status vocalith_stream_start(vocalith_session* session, const vocalith_request* request) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // Does by hand what stream_call does, because that helper would look for the streaming
    // interface before the step could prepare the session.
    if (const vocalith_status status = require_streaming_mode(*session); status != VOCALITH_OK) return status;
    return session_guarded(*session, [&] {
        const rt::TaskRequest& task_request = task_request_of(request);
        // Prepared before the streaming interface is looked for, as a run prepares first.
        session->session->prepare(rt::build_preparation_request(task_request));
        streaming_of(*session).start_stream(task_request);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_stream_push(vocalith_session* session, const float* samples, size_t frames, int sample_rate,
                                     int channels, int64_t start_frame, vocalith_event** out_event) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // Cleared before the mode check, so the caller sees null after any later failure. The event
    // target is optional here, unlike in vocalith_stream_next_event.
    if (out_event != nullptr) *out_event = nullptr;
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        rt::AudioBuffer buffer = make_audio_buffer(samples, frames, sample_rate, channels);
        // Rate and channels are plain numbers and are copied; the samples are moved, which saves a
        // second copy and leaves the buffer without them. start_frame is passed on as given.
        rt::AudioChunk chunk{buffer.sample_rate, buffer.channels, start_frame, std::move(buffer.samples)};
        rt::StreamEvent event = streaming.process_audio_chunk(chunk);
        // Without a target the event and its content are dropped, though the audio has been
        // processed. With one, release hands ownership to the caller.
        if (out_event != nullptr) *out_event = wrap_event(std::move(event)).release();
    });
}

vocalith_status vocalith_stream_next_event(vocalith_session* session, vocalith_event** out_event) {
    if (session == nullptr || out_event == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "session and out_event must be non-null");
    }
    *out_event = nullptr;
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        std::optional<rt::StreamEvent> event = streaming.next_stream_event();
        // No event still returns success with a null pointer, so a polling caller stops on null
        // and uses the status to detect errors.
        if (event) *out_event = wrap_event(std::move(*event)).release();
    });
}

vocalith_status vocalith_stream_finish(vocalith_session* session, vocalith_result** out_result) {
    if (session == nullptr || out_result == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "session and out_result must be non-null");
    }
    *out_result = nullptr;
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        // Allocated before finish_stream, so running out of memory here fails while the stream is
        // still unfinished, and no output is lost.
        auto result = std::make_unique<vocalith_result>();
        result->result = streaming.finish_stream();
        *out_result = result.release();
    });
}

vocalith_status vocalith_stream_reset(vocalith_session* session) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // Resets the engine's stream alone; the handle keeps its mode, family and cancel callback.
    return stream_call(*session, [](rt::IStreamingVoiceTaskSession& streaming) { streaming.reset(); });
}

}  // extern "C"
