/*
 * Runs the whole synthesis inside start_stream and keeps the result until finalize hands it over.
 * A stream therefore goes start_stream, then finalize, and reset drops any kept result.
 */
#include "engine/runtime/streaming_tts_session_base.h"

#include <stdexcept>
#include <utility>

namespace engine::runtime {

StreamingPolicy StreamingTtsSessionBase::streaming_policy() const {
    return StreamingPolicy{false, false, 0, 0};
}

void StreamingTtsSessionBase::start_stream(const TaskRequest& request) {
    if (run_mode() != RunMode::streaming) {
        throw std::runtime_error(family() + " start_stream requires a streaming session");
    }
    // The qualified call runs this class's reset even if a derived class overrides it.
    StreamingTtsSessionBase::reset();
    try {
        // Assigned only once generation returns, so after a failure finalize throws instead of
        // giving a partial result.
        completed = generate_stream(request);
    } catch (...) {
        StreamingTtsSessionBase::reset();
        throw;
    }
}

void StreamingTtsSessionBase::set_stream_event_sink(std::function<void(const StreamEvent&)> sink) {
    event_sink = std::move(sink);
}

void StreamingTtsSessionBase::reset() {
    completed.reset();
    reset_stream_state();
}

StreamEvent StreamingTtsSessionBase::process_audio_chunk(const AudioChunk&) {
    throw std::runtime_error(family() + " streaming accepts text, not audio chunks");
}

TaskResult StreamingTtsSessionBase::finalize() {
    if (!completed) {
        throw std::runtime_error(family() + " stream has not completed");
    }
    // Moved out before the reset, which empties completed; a second finalize therefore throws.
    TaskResult result = std::move(*completed);
    StreamingTtsSessionBase::reset();
    return result;
}

}  // namespace engine::runtime
