#pragma once

// The family's task session: text to speech and voice cloning (tts, clon) in the voice of a
// reference recording, and voice conversion (vc) of a source recording into the voice of a target
// recording, every result mono at 24 kHz. The heavy components are built lazily from the shared
// assets; prepared speaker conditionals and voice-conversion targets are cached by exact audio
// content.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/assets/tensor_storage_type.h"
#include "engine/models/chatterbox/chatterbox_assets.h"
#include "engine/models/chatterbox/conditionals.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/models/chatterbox/tts_component.h"
#include "engine/models/chatterbox/vc_component.h"
#include "engine/runtime/cache_slots.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::models::chatterbox {

struct ChatterboxConditionalsCacheKey {
    runtime::AudioBuffer audio;
    float exaggeration = 0.5f;
    std::string language;
};

// Same rate, channel count and sample count, every sample equal as a float (a NaN never matches).
struct ChatterboxAudioBufferEqual {
    bool operator()(const runtime::AudioBuffer& a, const runtime::AudioBuffer& b) const;
};

// Equal audio, byte-equal languages, exaggerations within 1e-6.
struct ChatterboxConditionalsCacheKeyEqual {
    bool operator()(const ChatterboxConditionalsCacheKey& a, const ChatterboxConditionalsCacheKey& b) const;
};

using ChatterboxConditionalsCache = runtime::CacheSlots<ChatterboxConditionalsCacheKey, ChatterboxConditionalsOutputs,
                                                        ChatterboxConditionalsCacheKeyEqual>;
using ChatterboxVcReferenceCache =
    runtime::CacheSlots<runtime::AudioBuffer, EmbedReferenceOutputs, ChatterboxAudioBufferEqual>;

class ChatterboxSession final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Reads the session options (unknown "chatterbox." keys, storage types, the multilingual
    // checkpoint, mem saver, cache sizes) and checks the task and mode; nothing is loaded yet.
    ChatterboxSession(const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
                      std::shared_ptr<const ChatterboxAssets> assets);
    ~ChatterboxSession() override;

    std::string family() const override { return "chatterbox"; }
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }

    // tts and clon: captures the voice-clone config, builds the text-to-speech component for its
    // language when needed and makes (or finds) the reference's conditionals. vc: builds the
    // voice-conversion component.
    void prepare(const runtime::SessionPreparationRequest& request) override;
    runtime::TaskResult run(const runtime::TaskRequest& request) override;

    // What the options resolved to and what the session holds, for callers that report it.
    assets::TensorStorageType t3_weight_type() const { return t3_weight_type_; }
    assets::TensorStorageType weight_type() const { return weight_type_; }
    std::int32_t multilingual_t3_version() const { return multilingual_t3_version_; }
    bool mem_saver() const { return mem_saver_; }
    const std::optional<std::string>& tts_language() const { return tts_language_; }
    const std::optional<ChatterboxVoiceCloneConfig>& clone_config() const { return clone_config_; }
    const ChatterboxConditionalsCache& conditionals_cache() const { return conditionals_cache_; }
    const ChatterboxVcReferenceCache& vc_reference_cache() const { return vc_reference_cache_; }
    double prepare_ms() const { return prepare_ms_; }

private:
    void prepare_voice_cloning(const runtime::SessionPreparationRequest& request);
    void build_tts_component(const std::string& language);
    runtime::TaskResult run_voice_cloning(const runtime::TaskRequest& request);
    runtime::TaskResult run_voice_conversion(const runtime::TaskRequest& request);
    // Refuses a max_tokens beyond the T3 of the config's language, and a language whose T3 the
    // package lacks, before any model work.
    void validate_voice_clone_request(const ChatterboxVoiceCloneConfig& config) const;
    // The T3 checkpoint of the language (English, else the multilingual version of the options);
    // one the package does not hold is refused as the caller's mistake, naming it.
    const assets::TensorSourcePtr& t3_source(const std::string& language) const;

    runtime::TaskSpec spec_;
    std::shared_ptr<const ChatterboxAssets> assets_;
    assets::TensorStorageType t3_weight_type_ = assets::TensorStorageType::native;
    assets::TensorStorageType weight_type_ = assets::TensorStorageType::native;
    std::int32_t multilingual_t3_version_ = 0;  // 0: checkpoint v2, 1: checkpoint v3
    // Whether the package holds the English, v2 and v3 T3 (an English-only conversion holds the
    // first alone), read once from the sources' names.
    std::array<bool, 3> t3_held_{};
    bool mem_saver_ = false;
    std::unique_ptr<ChatterboxTTSComponent> tts_component_;
    // What a dropped TTS component leaves for the next one: only its T3 depends on the language.
    std::optional<ChatterboxTtsLanguageFreeParts> tts_language_free_parts_;
    std::unique_ptr<ChatterboxVCComponent> vc_component_;
    std::optional<std::string> tts_language_;
    std::optional<ChatterboxVoiceCloneConfig> clone_config_;
    ChatterboxConditionalsCache conditionals_cache_;
    std::optional<ChatterboxConditionalsOutputs> prepared_conditionals_;
    ChatterboxVcReferenceCache vc_reference_cache_;
    double prepare_ms_ = 0.0;
};

// The voice-clone config of a request: the option table's floats, max_tokens (positive), seed
// (unsigned 32-bit; absent draws a fresh non-zero one), the normalised language (empty means "en"),
// do_sample (a true "greedy" turns it off) and stop_on_eos.
ChatterboxVoiceCloneConfig make_voice_clone_config(const runtime::OptionMap& options, const std::string& language);
// flow_guidance_scale (or s3gen_cfg_rate), num_inference_steps (or max_steps, positive), seed.
ChatterboxVoiceConversionConfig make_voice_conversion_config(const runtime::OptionMap& options);

// Every request option of the family's list, whatever the task: its declared type and bounds, the
// sampler's rules (a temperature above 0 when sampling, a repetition penalty above 0, a top_p of at
// least 0, a min_p in [0, 1], all finite), the flow decoder's step bound, an unsigned 32-bit seed, a
// positive text chunk size and, for vc, the conversion's own rules. prepare and run call it before
// anything else, so a value the task's path never reads is refused as well. InvalidRequestError
// naming the option.
void check_chatterbox_request_options(const runtime::OptionMap& options, runtime::VoiceTaskKind task);

// Refuses "chatterbox." keys outside the nine session options, then resolves the T3 storage type
// (chatterbox.t3_weight_type, else chatterbox.weight_type, else native).
assets::TensorStorageType resolve_t3_weight_storage_type(const runtime::SessionOptions& options);
// The storage type under exactly that key; the default when absent.
assets::TensorStorageType option_weight_type(const runtime::SessionOptions& options, std::string_view key,
                                             assets::TensorStorageType fallback);
// native, f32, f16, bf16 and q8_0; otherwise "<key> currently supports only native, f32, f16, bf16,
// and q8_0".
void validate_chatterbox_weight_storage(assets::TensorStorageType type, std::string_view key);
// "v2" 0 (also when absent), "v3" 1.
std::int32_t resolve_multilingual_t3_version(const runtime::SessionOptions& options);
// The prompt-preparation limits of the session options (each with its bare alternative).
ChatterboxPromptPrepConfig chatterbox_prompt_prep_config(const runtime::SessionOptions& options);

std::unique_ptr<ChatterboxVCComponent> make_chatterbox_vc_component(const ChatterboxAssets& assets,
                                                                    const runtime::SessionOptions& options,
                                                                    const core::ExecutionContext& context,
                                                                    assets::TensorStorageType weight_type,
                                                                    bool mem_saver);

}  // namespace engine::models::chatterbox
