#pragma once

// The session's small LRU cache of voice-clone prompts. Building a prompt runs the speaker
// encoder and, in ICL mode, the speech-tokenizer encoder over the whole reference, so every
// later text chunk and request with the same reference, transcript and mode reuses it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/debug/trace_log.h"
#include "engine/models/qwen3_tts/qwen3_tts_request.h"
#include "engine/runtime/cache_slots.h"

namespace engine::models::qwen3_tts {

struct VoicePromptCacheKey {
    std::string reference_text;
    std::int32_t x_vector_only_mode = 0;
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    std::int64_t sample_count = 0;
    std::uint64_t samples_hash = 0;
};

// Transcripts byte for byte and the five numbers; the samples are compared by their hash only.
struct VoicePromptCacheKeyEqual {
    bool operator()(const VoicePromptCacheKey& a, const VoicePromptCacheKey& b) const {
        return a.reference_text == b.reference_text && a.x_vector_only_mode == b.x_vector_only_mode &&
               a.sample_rate == b.sample_rate && a.channels == b.channels && a.sample_count == b.sample_count &&
               a.samples_hash == b.samples_hash;
    }
};

// 64-bit FNV-1a over the samples' little-endian bytes, from a fixed start value of our own.
std::uint64_t hash_voice_prompt_samples(std::span<const float> samples);

VoicePromptCacheKey make_voice_prompt_cache_key(const Qwen3VoiceCloneInput& input);

// Prompt is the cached voice prompt. The pointer resolve returns stays valid until the next
// resolve. A failing build leaves the cache as it was.
template <typename Prompt>
class VoicePromptCache {
public:
    explicit VoicePromptCache(std::size_t capacity = 1) : slots_(capacity) {}

    std::size_t capacity() const { return slots_.capacity(); }
    std::size_t size() const { return slots_.size(); }

    const Prompt* resolve(const Qwen3VoiceCloneInput& input, const std::function<Prompt()>& build) {
        const VoicePromptCacheKey key = make_voice_prompt_cache_key(input);
        if (const Prompt* hit = slots_.find(key)) {
            trace(1, slots_.size(), 0);
            return hit;
        }
        Prompt prompt = build();
        if (slots_.capacity() == 0) {
            uncached_ = std::move(prompt);
            trace(0, 0, 0);
            return &*uncached_;
        }
        const std::size_t before = slots_.size();
        slots_.put(key, std::move(prompt));
        const Prompt* stored = slots_.find(key);
        if (stored == nullptr) throw std::runtime_error("Qwen3 TTS voice prompt cache insert failed");
        trace(0, slots_.size(), before >= slots_.capacity() ? 1 : 0);
        return stored;
    }

private:
    void trace(int hit, std::size_t entries, int evicted) const {
        const bool uncached = slots_.capacity() == 0;
        debug::trace_log_scalar("qwen3_tts.voice_prompt_cache.hit", static_cast<long long>(hit));
        debug::trace_log_scalar("qwen3_tts.voice_prompt_cache.slots",
                                static_cast<long long>(uncached ? 0 : slots_.capacity()));
        debug::trace_log_scalar("qwen3_tts.voice_prompt_cache.entries", static_cast<long long>(entries));
        debug::trace_log_scalar("qwen3_tts.voice_prompt_cache.evicted", static_cast<long long>(evicted));
    }

    runtime::CacheSlots<VoicePromptCacheKey, Prompt, VoicePromptCacheKeyEqual> slots_;
    std::optional<Prompt> uncached_;
};

}  // namespace engine::models::qwen3_tts
