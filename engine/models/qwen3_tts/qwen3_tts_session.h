#pragma once

// The family's one task session, offline and streaming. The constructor builds everything a
// synthesis needs (a session is whole or not at all); requests only run it.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/codecs/qwen3_decoder_runtime.h"
#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"
#include "engine/core/execution_context.h"
#include "engine/models/qwen3_tts/qwen3_speaker_encoder.h"
#include "engine/models/qwen3_tts/qwen3_talker.h"
#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/models/qwen3_tts/qwen3_tts_prompt_builders.h"
#include "engine/models/qwen3_tts/qwen3_tts_session_options.h"
#include "engine/models/qwen3_tts/qwen3_voice_prompt_cache.h"
#include "engine/models/qwen3_tts/rknn_speech_decoder.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/streaming_audio_controller.h"
#include "engine/runtime/streaming_tts_session_base.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::models::qwen3_tts {

class Qwen3TTSSession : public runtime::RuntimeSessionBase,
                        public runtime::IOfflineVoiceTaskSession,
                        public runtime::StreamingTtsSessionBase {
public:
    using VoicePromptCacheKey = qwen3_tts::VoicePromptCacheKey;
    using VoicePromptCacheKeyEqual = qwen3_tts::VoicePromptCacheKeyEqual;
    using VoicePromptCacheEntry = Qwen3VoiceClonePrompt;

    // Only the loaded model creates sessions, after checking the task against the model type.
    Qwen3TTSSession(runtime::TaskSpec spec, runtime::SessionOptions options,
                    std::shared_ptr<const Qwen3TTSAssets> assets);
    ~Qwen3TTSSession() override;

    std::string family() const override { return "qwen3_tts"; }
    runtime::VoiceTaskKind task_kind() const override { return task_kind_; }
    runtime::RunMode run_mode() const override { return run_mode_; }
    // Everything is loaded by the constructor.
    void prepare(const runtime::SessionPreparationRequest& request) override;
    runtime::TaskResult run(const runtime::TaskRequest& request) override;

    // The assets after the adapter step, and the settings read from the options.
    const Qwen3TTSAssets& session_assets() const { return *assets_; }
    const Qwen3TTSSessionSettings& settings() const { return settings_; }

protected:
    runtime::TaskResult generate_stream(const runtime::TaskRequest& request) override;
    void reset_stream_state() override;

private:
    runtime::TaskResult synthesize(const runtime::TaskRequest& request, bool streaming);
    runtime::AudioBuffer generate_audio(const Qwen3TalkerPrefill& prefill, const Qwen3TTSGenerationOptions& options,
                                        const codecs::Qwen3SpeechCodes* reference_codes,
                                        std::int64_t frames_per_event, runtime::StreamingAudioChunkPolicy policy,
                                        double& talker_ms, double& decoder_ms);
    runtime::AudioBuffer decode_speech(const codecs::Qwen3SpeechCodes& codes,
                                       const codecs::Qwen3SpeechCodes* reference_codes) const;
    // The cached prompt of the input, built on a miss; valid until the next call.
    const Qwen3VoiceClonePrompt* resolve_voice_prompt(const Qwen3VoiceCloneInput& input,
                                                      const Qwen3TTSVoiceClonePromptBuilder& builder);

    runtime::VoiceTaskKind task_kind_;
    runtime::RunMode run_mode_;
    std::shared_ptr<const Qwen3TTSAssets> assets_;
    Qwen3TTSSessionSettings settings_;
    std::unique_ptr<RknnSpeechDecoder> rknn_speech_decoder_;
    std::int64_t decoder_codebooks_ = 0;
    std::optional<Qwen3TextTokenizer> tokenizer_;
    std::optional<Qwen3Talker> talker_;
    std::shared_ptr<const Qwen3TalkerWeightsRuntime> talker_weights_;
    std::shared_ptr<Qwen3TalkerStepRuntime> talker_runtime_;
    std::optional<core::ExecutionContext> reference_context_;
    std::unique_ptr<codecs::Qwen3SpeechTokenizerDecoderRuntime> speech_decoder_;
    std::unique_ptr<codecs::Qwen3SpeechTokenizerEncoderRuntime> speech_encoder_;
    std::unique_ptr<Qwen3TTSEcapaTdnnEncoderRuntime> speaker_encoder_;
    VoicePromptCache<Qwen3VoiceClonePrompt> voice_prompt_cache_;
    runtime::StreamingAudioController<int> stream_;
};

// Removes the first reference_frames * 1920 samples of audio decoded from the reference codes
// followed by the generated ones.
runtime::AudioBuffer trim_reference_audio(runtime::AudioBuffer audio, std::int64_t reference_frames);
// The reference codes followed by the generated ones, shapes checked.
codecs::Qwen3SpeechCodes prepend_reference_codes(const codecs::Qwen3SpeechCodes& reference,
                                                 const codecs::Qwen3SpeechCodes& generated);
// Codes of one text chunk after another: "Qwen3 TTS text chunks produced incompatible code shapes".
void append_speech_codes(codecs::Qwen3SpeechCodes& target, const codecs::Qwen3SpeechCodes& source);

}  // namespace engine::models::qwen3_tts
