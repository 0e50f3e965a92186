/*
 * Decides which task names a specification document may use and which capabilities it may claim
 * for each, and checks a document's claims against both. The task names are gathered from the
 * runtime's task table, while the capabilities are a separate table here, keyed by the same
 * specification names ("clone", not the token "clon"). Both are built on first use and then handed
 * out by reference for the rest of the program.
 */
#include "engine/model_spec/task_capabilities.h"

#include "engine/model_spec/task_kind.h"

#include <unordered_map>

namespace engine::model_spec {
namespace {

// Flattens the table: 16 rows with one name and the generation row with four give 20 names.
NameSet build_task_names() {
    std::size_t count = 0;
    const runtime::TaskVocabularyEntry* rows = runtime::task_vocabulary(count);
    NameSet names;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < rows[i].spec_name_count; ++j) {
            names.insert(rows[i].spec_names[j]);
        }
    }
    return names;
}

}  // namespace

const NameSet& tasks() {
    static const NameSet names = build_task_names();
    return names;
}

const NameSet& capabilities_for_task(const std::string& task) {
    static const std::unordered_map<std::string, NameSet> table{
        {"asr", {"word_timestamps", "segments", "speaker_turns", "vad_chunking", "partial_results"}},
        {"tts",
         {"speaker_reference", "voice_design", "emotion_control", "style_control", "multi_speaker", "long_form",
          "built_in_voices"}},
        {"clone", {"speaker_reference", "emotion_control", "style_control", "multi_speaker", "long_form"}},
        {"vc", {"speaker_reference", "singing"}},
        {"s2s", {"speaker_reference", "audio_enhancement"}},
        {"svc", {"speaker_reference", "singing"}},
        {"align", {"word_timestamps"}},
        {"vad", {"speech_segments", "chunk_planning"}},
        {"wake_word", {"speech_segments", "stream_events"}},
        {"classify", {"scores"}},
        {"turn", {"turn_decision"}},
        {"diar", {"speaker_turns"}},
        {"sep", {"stems"}},
        {"midi", {"note_events", "midi_artifact"}},
        {"music", {"lyrics", "instrumental", "continuation", "style_control"}},
        {"sfx", {"prompt_generation"}},
        {"edit", {"prompt_editing", "inpaint"}},
        {"design", {"voice_design"}},
    };
    // "audio_generation" and "speaker" are task names without an entry above, so they get this
    // empty set just as an unknown name does.
    static const NameSet none;
    const auto it = table.find(task);
    return it == table.end() ? none : it->second;
}

void validate_capabilities(const io::json::Value& capabilities, const NameSet& document_tasks,
                           std::string_view path) {
    require_spec_object(capabilities, path);
    for (const auto& [task, names] : capabilities.as_object()) {
        const std::string at = member_path(path, task);
        // A valid task name is not enough: the document must serve the task it refines.
        if (document_tasks.count(task) == 0) {
            fail(at, "capability key must be one of this model's tasks");
        }
        const NameSet& allowed = capabilities_for_task(task);
        // Reached when a document serves "speaker", for example, and also lists it here. The key
        // alone is refused, whatever its value, even an empty array.
        if (allowed.empty()) {
            fail(at, "task does not define typed capabilities");
        }
        validate_nonempty_string_set(names, &allowed, at, "capability");
    }
}

}  // namespace engine::model_spec
