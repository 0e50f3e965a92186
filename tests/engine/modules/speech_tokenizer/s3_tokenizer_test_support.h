/*
 * Builds small S3 tokenizer checkpoints and synthetic audio for tests. A caller's seed feeds a
 * tensor builder, which is filled according to the tiny config and handed to a GeneratedCheckpoint
 * owned by the caller. Audio takes a separate path: seeded samples are shaped by a seeded
 * envelope, then wrapped as a one-channel buffer.
 */
#pragma once

// Tiny S3 tokenizer checkpoints from the shared model writer and the fixture generator's audio.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer.h"
#include "tests/engine/modules/generated_checkpoint.h"
#include "tests/support/model_writers/s3_tokenizer_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

namespace engine::modules::testing {

constexpr std::int64_t kS3Heads = 4;
constexpr std::int64_t kS3HeadDim = 16;

inline S3TokenizerConfig tiny_s3_config() { return model_writers::tiny_s3_tokenizer_config(kS3Heads, kS3HeadDim); }

inline std::unique_ptr<GeneratedCheckpoint> make_s3_checkpoint(const std::string& name, std::uint64_t seed,
                                                               const std::vector<std::int64_t>& blocks = {0, 1}) {
    model_writers::TensorFileBuilder builder(seed);
    model_writers::add_s3_tokenizer_tensors(builder, tiny_s3_config(), blocks);
    return std::make_unique<GeneratedCheckpoint>(name, builder);
}

// Noise in [-0.5, 0.5) under an envelope that changes every 640 samples, as the fixture
// generator draws it.
inline std::vector<float> s3_audio(std::uint64_t seed, std::int64_t count) {
    model_writers::SeededValues values(seed);
    std::vector<float> samples = values.uniform(count, 0.5f);
    // Both draws come from one generator, so the samples must be drawn before the envelope to keep
    // the audio the same. The extra value covers a partial last block: 1000 samples need 2 values,
    // since 999 / 640 = 1.
    const std::vector<float> envelope = values.uniform(count / 640 + 1, 1.0f);
    for (std::int64_t i = 0; i < count; ++i) samples[i] *= envelope[i / 640];
    return samples;
}

inline runtime::AudioBuffer mono(std::vector<float> samples, std::int32_t rate = 16000) {
    runtime::AudioBuffer audio;
    audio.sample_rate = rate;
    audio.channels = 1;
    audio.samples = std::move(samples);
    return audio;
}

}  // namespace engine::modules::testing
