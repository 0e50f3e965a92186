#pragma once

// The sessions a loaded model creates: one task in one run mode. A session that offers both
// modes derives from both interfaces, which share the one virtual base.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/session_options.h"
#include "engine/model_spec/task_kind.h"
#include "engine/runtime/task_request.h"
#include "engine/runtime/task_result.h"

namespace engine::runtime {

class IVoiceTaskSession {
public:
    virtual ~IVoiceTaskSession() = default;

    virtual std::string family() const = 0;
    virtual VoiceTaskKind task_kind() const = 0;
    virtual RunMode run_mode() const = 0;
    // Readies the session for requests of the described shape; requests run only after it.
    virtual void prepare(const SessionPreparationRequest& request) = 0;
};

class IOfflineVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    virtual TaskResult run(const TaskRequest& request) = 0;
};

// What a streaming session wants from its driver. The second flag and count are passed
// through the C interface untouched; no session in the engine sets them.
struct StreamingPolicy {
    bool accepts_audio = true;  // the session consumes AudioChunk input
    bool reserved_flag = false;
    std::int64_t chunk_samples = 512;  // preferred input chunk length
    std::int64_t reserved_count = 0;
};

// Driven either by start_stream (text in, audio out through the event sink) or by successive
// process_audio_chunk calls (audio in, one event per chunk); finish_stream or finalize ends the
// stream and reset returns it to idle.
class IStreamingVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    virtual StreamingPolicy streaming_policy() const { return {}; }
    virtual void start_stream(const TaskRequest&) { reset(); }
    // Sessions that push events through the sink have nothing to pull.
    virtual std::optional<StreamEvent> next_stream_event() { return std::nullopt; }
    virtual void set_stream_event_sink(std::function<void(const StreamEvent&)>) {}
    virtual TaskResult finish_stream() { return finalize(); }
    virtual void reset() = 0;
    virtual StreamEvent process_audio_chunk(const AudioChunk& chunk) = 0;
    virtual TaskResult finalize() = 0;
};

}  // namespace engine::runtime
