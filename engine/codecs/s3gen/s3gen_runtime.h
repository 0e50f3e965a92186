#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/codecs/s3gen/s3_flow_encoder.h"
#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/core/execution_context.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"

// S3Gen: speech tokens and a reference voice to an 80-channel mel spectrogram by conditional flow
// matching (guided Euler steps, or the mean-flow loop), and mel frames to a waveform through the
// HiFT vocoder. The runtime owns its graph caches; its const operations update them, so calls on
// one runtime must not overlap. The execution context must outlive the runtime. Every failure is
// a std::runtime_error and leaves the runtime usable.

namespace engine::codecs::s3gen {

class S3GenSessionCache;

class S3GenRuntime {
public:
    S3GenRuntime(std::shared_ptr<const assets::TensorSource> source, const core::ExecutionContext& context,
                 S3GenConfig config, S3GenRuntimeOptions options, S3GenWeightBinding binding);
    ~S3GenRuntime();
    S3GenRuntime(S3GenRuntime&& other) noexcept;
    S3GenRuntime& operator=(S3GenRuntime&& other) noexcept;
    S3GenRuntime(const S3GenRuntime&) = delete;
    S3GenRuntime& operator=(const S3GenRuntime&) = delete;

    bool is_meanflow() const;

    // The flow encoder alone over capacity x width embeddings.
    S3FlowEncoderOutput encode(const std::vector<float>& embeddings, std::int64_t valid_tokens, std::int64_t capacity,
                               std::int64_t width) const;

    // The prompt tokens then the first `speech_token_count` tokens, to the mel frames after the
    // prompt. Empty `noise` draws C x T values from the seed (seed 0: a fresh random seed).
    S3GenMel token_to_mel(const S3GenConditioning& conditioning, const std::vector<std::int32_t>& speech_tokens,
                          std::int64_t speech_token_count, std::int64_t steps, float guidance_rate,
                          bool cosine_schedule, const std::vector<float>& noise, std::uint64_t seed,
                          S3GenTimingBreakdown* timing = nullptr) const;

    modules::HiftVocoderOutput decode_waveform(const std::vector<float>& mel, std::int64_t frames,
                                               std::uint64_t seed, std::uint64_t noise_offset) const;
    const modules::HiftVocoderComponent& vocoder() const;

    S3GenInferenceOutputs synthesize(const S3GenConditioning& conditioning,
                                     const std::vector<std::int32_t>& speech_tokens, std::int64_t speech_token_count,
                                     std::int64_t steps, float guidance_rate, bool cosine_schedule,
                                     const std::vector<float>& noise, std::uint64_t flow_seed,
                                     std::uint64_t vocoder_seed, S3GenTimingBreakdown* timing = nullptr) const;

    void release_flow_graphs() const;
    void release_vocoder_graphs() const;

    // The graph caches, for callers that watch them.
    const S3GenSessionCache& session_cache() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::codecs::s3gen
