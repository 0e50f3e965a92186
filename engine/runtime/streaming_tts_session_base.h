#pragma once

// Streaming synthesis through the streaming session interface: the whole text arrives with
// start_stream, which runs the generation to its end while pieces of audio leave through the
// event sink; finalize (or finish_stream) then hands over the collected result.

#include <functional>
#include <optional>

#include "engine/runtime/task_result.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::runtime {

class StreamingTtsSessionBase : public IStreamingVoiceTaskSession {
public:
    // Text in, audio out: no audio input is wanted.
    StreamingPolicy streaming_policy() const override;
    // Throws "<family> start_stream requires a streaming session" unless the run mode is
    // streaming. A failed generation leaves no result and no stream state behind.
    void start_stream(const TaskRequest& request) override;
    void set_stream_event_sink(std::function<void(const StreamEvent&)> sink) override;
    void reset() override;
    // Always throws "<family> streaming accepts text, not audio chunks".
    StreamEvent process_audio_chunk(const AudioChunk& chunk) override;
    // The completed generation's result, once; "<family> stream has not completed" otherwise.
    TaskResult finalize() override;

protected:
    // The derived session's whole streaming synthesis; pieces go to event_sink as they exist.
    virtual TaskResult generate_stream(const TaskRequest& request) = 0;
    // Forgets all per-stream state.
    virtual void reset_stream_state() = 0;

    // Handed to the derived session's controller; empty until the driver sets one.
    std::function<void(const StreamEvent&)> event_sink;
    std::optional<TaskResult> completed;
};

}  // namespace engine::runtime
