#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/execution_context.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/modules/speaker/campplus_encoder_weights.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer.h"
#include "engine/runtime/cache_slots.h"

// The reference-voice front end: a recording's speech tokens (16 kHz), prompt mel (24 kHz) and
// CAM++ speaker embedding, kept for the last few recordings in a least-recently-used cache keyed
// by a hash of the audio. One call at a time; nothing here locks.

namespace engine::models::cosyvoice3 {

struct CosyVoice3ReferenceFeatures {
    std::vector<std::int32_t> prompt_speech_tokens;
    std::int64_t token_count = 0;
    std::vector<float> prompt_mel;  // frame-major, 80 values per frame
    std::int64_t prompt_mel_frames = 0;
    std::vector<float> speaker_embedding;  // 192 values
};

// The cache policy on its own: with a capacity of at least 1 an LRU over CacheSlots, with 0 one
// slot that every computation overwrites. A failed computation leaves everything as it was.
class CosyVoice3ReferenceCache {
public:
    using Compute = std::function<CosyVoice3ReferenceFeatures()>;

    explicit CosyVoice3ReferenceCache(std::size_t capacity) : slots_(capacity) {}

    // The cached features of the key (a hit), else those compute returns, stored. The reference
    // stays valid until the next call.
    const CosyVoice3ReferenceFeatures& get_or_compute(std::uint64_t key, const Compute& compute);
    std::size_t size() const { return slots_.size(); }

private:
    runtime::CacheSlots<std::uint64_t, CosyVoice3ReferenceFeatures, std::equal_to<std::uint64_t>> slots_;
    CosyVoice3ReferenceFeatures single_slot_;
};

// The two networks' configurations as this family loads them.
modules::S3TokenizerConfig cosyvoice3_speech_tokenizer_config(assets::TensorStorageType storage);
modules::CampplusEncoderConfig cosyvoice3_speaker_encoder_config(const CosyVoice3Assets& assets,
                                                                 assets::TensorStorageType storage);

class CosyVoice3Frontend {
public:
    // Loads the speech tokenizer and the CAM++ encoder; the two sizes are accepted and unused.
    // Throws "CosyVoice3 frontend requires assets" for null assets.
    CosyVoice3Frontend(std::shared_ptr<const CosyVoice3Assets> assets, core::ExecutionContext& context,
                       std::size_t graph_arena_bytes, std::size_t weight_context_bytes,
                       assets::TensorStorageType storage, std::size_t cache_slots);
    ~CosyVoice3Frontend();
    CosyVoice3Frontend(const CosyVoice3Frontend&) = delete;
    CosyVoice3Frontend& operator=(const CosyVoice3Frontend&) = delete;

    // Valid until the next call or the front end's destruction.
    const CosyVoice3ReferenceFeatures& prepare_reference(const runtime::AudioBuffer& audio);
    // Drops the networks' cached graphs; cached features stay.
    void release_graphs();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::models::cosyvoice3
