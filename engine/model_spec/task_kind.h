#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::runtime {

// Everything the engine can be asked to do. The enumerators carry the runtime token as
// their name; specification documents use the longer names of the task table instead.
enum class VoiceTaskKind : std::int32_t {
    vad = 0,
    asr = 1,
    diar = 2,
    sep = 3,
    gen = 4,
    tts = 5,
    clon = 6,
    vc = 7,
    s2s = 8,
    align = 9,
    vdes = 10,
    spk = 11,
    svc = 12,
    midi = 13,
    turn = 14,
    wake = 15,
    cls = 16,
};

enum class RunMode : std::int32_t {
    offline = 0,
    streaming = 1,
};

// One row of the task table: a kind, its runtime token and the names specification
// documents use for it (the generation kind has four).
struct TaskVocabularyEntry {
    VoiceTaskKind kind;
    const char* token;
    const char* spec_names[4];
    std::size_t spec_name_count;
};

// The fixed table of all task kinds, row i holding kind i; sets count to its length.
const TaskVocabularyEntry* task_vocabulary(std::size_t& count);

// The kind's token, "unknown" for a value outside the table.
const char* to_string(VoiceTaskKind kind);
// "offline", "streaming", or "unknown" for any other value.
const char* to_string(RunMode mode);

// Exact, case-sensitive token match; an unknown token throws "unsupported task: <token>
// (expected <every token>)".
VoiceTaskKind parse_voice_task_kind(const std::string& token);
// Exactly "offline" or "streaming"; anything else throws "unsupported run mode: <text>".
RunMode parse_run_mode(const std::string& text);

// The token of the first row listing the specification name; an empty view when none does.
std::string_view task_token_for_spec_name(std::string_view name);
bool is_spec_task_name(std::string_view name);

}  // namespace engine::runtime
