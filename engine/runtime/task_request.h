#pragma once

#include "engine/runtime/audio_buffer.h"
#include "engine/options/option_map.h"
#include "engine/model_spec/task_kind.h"
#include "engine/runtime/voice_artifact.h"
#include "engine/text/text_chunking.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a caller asks of a session. Plain values: copied and moved member by member, owning
// everything they hold.

namespace engine::runtime {

// A text with its language tag (empty when unknown).
struct Transcript {
    std::string text;
    std::string language;
};

// The voice to imitate. cached_voice_id is text attached to the reference by the caller; each
// family decides what it means.
struct VoiceReference {
    std::optional<AudioBuffer> audio;
    std::optional<std::string> cached_voice_id;
};

// Style controls; an absent value leaves the family's default.
struct StyleCondition {
    std::optional<std::string> language;
    std::optional<std::string> emotion;
    std::optional<float> speaking_rate;
    std::optional<float> pitch_shift;
    std::optional<float> energy_scale;
    OptionMap tags;
};

struct VoiceCondition {
    std::optional<VoiceReference> reference;
    std::optional<StyleCondition> style;
};

// One unit of work for a session. Options are checked by the family, not here.
struct TaskRequest {
    std::optional<Transcript> text;
    std::optional<AudioBuffer> audio;
    std::optional<VoiceCondition> voice;
    std::vector<VoiceArtifact> artifacts;
    OptionMap options;
    OptionArrayMap option_arrays;
};

// What a session is created for.
struct TaskSpec {
    VoiceTaskKind task = VoiceTaskKind::vad;
    RunMode mode = RunMode::offline;
};

// One request per text chunk (split_text_chunks with the budget and mode), in order, each a
// copy of the request with only its text replaced. A request without text, or whose text gives
// no chunk, comes back as one unchanged copy. The chunker's errors (a budget below 1, malformed
// UTF-8) pass through.
std::vector<TaskRequest> chunk_text_request(const TaskRequest& request, std::int64_t max_chars);
std::vector<TaskRequest> chunk_text_request(const TaskRequest& request, std::int64_t max_chars,
                                            text::TextChunkMode mode);

// A speech family's refusal, before any work, of a text with nothing to speak. Throws
// InvalidRequestError with `requirement` (the family's own "... requires text input") for no text
// or an empty one, and with `requirement` + ": the text holds only whitespace" for a text of
// white space alone (text::is_blank_text).
void require_text_to_speak(const std::optional<Transcript>& text, const std::string& requirement);

}  // namespace engine::runtime
