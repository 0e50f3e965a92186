#pragma once

#include <set>
#include <string>

namespace model_spec_test {

// The builtin rows kept in the legacy form: no "schema_version" and no "dependencies", so the
// validator checks only their family and sources and no contract is derived from them.
inline const std::set<std::string> legacy_builtin_families = {
    "ace_step", "audio8_asr", "chatterbox", "chatterbox_turbo", "citrinet_asr", "fish_audio", "granite5asr",
    "higgs_audio_tts", "index_tts2", "miocodec", "miotts", "moss_tts_local", "moss_tts_nano", "moss_voicegen",
    "omnivoice", "pocket_tts", "qwen3_asr", "qwen3_forced_aligner", "qwen3_tts", "stable_audio", "supertonic",
    "vevo2", "vibevoice", "vibevoice_asr", "vibevoice_asr_streaming", "vieneu_v3_turbo", "voxcpm2",
    "voxtral_realtime"};

}  // namespace model_spec_test
