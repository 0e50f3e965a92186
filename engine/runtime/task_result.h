#pragma once

#include "engine/io/json.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/options/option_map.h"
#include "engine/runtime/task_request.h"
#include "engine/runtime/voice_artifact.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a run produces, whole (TaskResult) or piece by piece (StreamEvent).

namespace engine::runtime {

// An additional named audio output of a run.
struct NamedAudioBuffer {
    std::string name;
    AudioBuffer audio;
    OptionMap metadata;
};

// Sample positions in the analysed audio; the voice-activity detectors leave the label empty.
struct SpeechSegment {
    std::int64_t start = 0;
    std::int64_t end = 0;
    float confidence = 0.0F;
    std::string label;
};

struct SpeakerTurn {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string speaker;
    float confidence = 0.0F;
    std::string text;
};

struct WordTiming {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string word;
    float confidence = 0.0F;
};

// Structured output; schema names its form.
struct CustomSchemaOutput {
    std::string schema;
    io::json::Value value;
};

struct TaskResult {
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudioBuffer> named_audio;
    std::optional<Transcript> transcript;
    std::vector<SpeechSegment> segments;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTiming> words;
    std::optional<CustomSchemaOutput> custom_output;
    // The primary artifact.
    std::optional<VoiceArtifact> artifact;
    std::vector<VoiceArtifact> artifacts;
};

// kind: 0 speech started, 1 speech ended (values up to 2 pass through the C interface); a
// speech end carries the finished segment.
struct VoiceActivityEvent {
    std::int32_t kind = 0;
    std::int64_t position = 0;
    float probability = 0.0F;
    std::optional<SpeechSegment> segment;
};

// What a streaming session emits on the way; final marks the last event of the stream.
struct StreamEvent {
    std::vector<VoiceActivityEvent> voice_activity;
    std::optional<Transcript> transcript;
    // The newly produced piece of audio.
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudioBuffer> named_audio;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTiming> words;
    std::vector<VoiceArtifact> artifacts;
    bool final = false;
};

}  // namespace engine::runtime
