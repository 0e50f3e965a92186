/*
 * Translates between task kinds, the runtime's short tokens and the longer names used in
 * specification documents, with one constant table behind all three. Lookups scan that table from
 * the top and compare whole strings, so tokens and specification names stay two separate
 * vocabularies: "clon" parses as a kind, "clone" does not. Run modes have only two values and are
 * matched directly, without a table.
 */
#include "engine/model_spec/task_kind.h"

#include <array>
#include <stdexcept>

namespace engine::runtime {
namespace {

// The last field must equal the number of names given. Unfilled slots are null, so a larger count
// would make row_listing compare with a null pointer, and a smaller one would hide a name.
constexpr std::array<TaskVocabularyEntry, 17> task_table{{
    {VoiceTaskKind::vad, "vad", {"vad"}, 1},
    {VoiceTaskKind::asr, "asr", {"asr"}, 1},
    {VoiceTaskKind::diar, "diar", {"diar"}, 1},
    {VoiceTaskKind::sep, "sep", {"sep"}, 1},
    {VoiceTaskKind::gen, "gen", {"music", "sfx", "edit", "audio_generation"}, 4},
    {VoiceTaskKind::tts, "tts", {"tts"}, 1},
    {VoiceTaskKind::clon, "clon", {"clone"}, 1},
    {VoiceTaskKind::vc, "vc", {"vc"}, 1},
    {VoiceTaskKind::s2s, "s2s", {"s2s"}, 1},
    {VoiceTaskKind::align, "align", {"align"}, 1},
    {VoiceTaskKind::vdes, "vdes", {"design"}, 1},
    {VoiceTaskKind::spk, "spk", {"speaker"}, 1},
    {VoiceTaskKind::svc, "svc", {"svc"}, 1},
    {VoiceTaskKind::midi, "midi", {"midi"}, 1},
    {VoiceTaskKind::turn, "turn", {"turn"}, 1},
    {VoiceTaskKind::wake, "wake", {"wake_word"}, 1},
    {VoiceTaskKind::cls, "cls", {"classify"}, 1},
}};

const TaskVocabularyEntry* row_listing(std::string_view spec_name) {
    for (const auto& row : task_table) {
        for (std::size_t i = 0; i < row.spec_name_count; ++i) {
            if (spec_name == row.spec_names[i]) {
                return &row;
            }
        }
    }
    return nullptr;
}

// "a, b, or c": the accepted tokens as an unknown-task message lists them.
std::string accepted_tokens() {
    std::string list;
    for (std::size_t i = 0; i < task_table.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        // The last token follows both separators, so the list ends in "wake, or cls".
        if (i + 1 == task_table.size()) {
            list += "or ";
        }
        list += task_table[i].token;
    }
    return list;
}

}  // namespace

const TaskVocabularyEntry* task_vocabulary(std::size_t& count) {
    count = task_table.size();
    return task_table.data();
}

const char* to_string(VoiceTaskKind kind) {
    for (const auto& row : task_table) {
        if (row.kind == kind) {
            return row.token;
        }
    }
    return "unknown";
}

const char* to_string(RunMode mode) {
    switch (mode) {
    case RunMode::offline:
        return "offline";
    case RunMode::streaming:
        return "streaming";
    }
    // A cast can give the enum a value without an enumerator, which matches no case and ends here.
    return "unknown";
}

VoiceTaskKind parse_voice_task_kind(const std::string& token) {
    for (const auto& row : task_table) {
        if (token == row.token) {
            return row.kind;
        }
    }
    throw std::runtime_error("unsupported task: " + token + " (expected " + accepted_tokens() + ")");
}

RunMode parse_run_mode(const std::string& text) {
    if (text == "offline") {
        return RunMode::offline;
    }
    if (text == "streaming") {
        return RunMode::streaming;
    }
    throw std::runtime_error("unsupported run mode: " + text);
}

// "music" and "sfx" both give "gen", so the way back from a token is not unique. The view points
// at a string literal and stays valid.
std::string_view task_token_for_spec_name(std::string_view name) {
    const TaskVocabularyEntry* row = row_listing(name);
    return row == nullptr ? std::string_view{} : std::string_view{row->token};
}

bool is_spec_task_name(std::string_view name) {
    return row_listing(name) != nullptr;
}

}  // namespace engine::runtime
