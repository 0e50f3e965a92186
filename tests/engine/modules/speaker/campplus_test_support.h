#pragma once

// CAM++ checkpoints from the shared model writer, written once per test program and loaded on
// the CPU back end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/modules/speaker/campplus_encoder_component.h"
#include "tests/engine/modules/generated_checkpoint.h"
#include "tests/support/model_writers/campplus_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

namespace engine::modules::testing {

inline core::BackendConfig campplus_backend(std::int32_t threads = 2) { return {core::BackendType::cpu, 0, threads, ""}; }

inline model_writers::CampplusWriterOptions campplus_options(CampplusBatchNormLayout layout, std::int64_t embedding) {
    model_writers::CampplusWriterOptions options;
    options.layout = layout;
    options.embedding_size = embedding;
    return options;
}

// `edit` may change the generated tensors before they are written.
inline std::unique_ptr<GeneratedCheckpoint> make_campplus_checkpoint(
    const std::string& name, const model_writers::CampplusWriterOptions& options, std::uint64_t seed,
    const std::function<void(model_writers::TensorFileBuilder&)>& edit = {}) {
    model_writers::TensorFileBuilder builder(seed);
    model_writers::add_campplus_tensors(builder, options);
    if (edit) edit(builder);
    return std::make_unique<GeneratedCheckpoint>(name, builder);
}

inline CampplusEncoderConfig campplus_config(CampplusBatchNormLayout layout, std::int64_t embedding,
                                             bool zero_padded = false) {
    CampplusEncoderConfig config;
    config.embedding_size = embedding;
    config.batch_norm_layout = layout;
    config.zero_padded_segments = zero_padded;
    return config;
}

// Filterbank-like values in [-3, 3), drawn as the fixture generator draws them.
inline std::vector<float> campplus_features(std::uint64_t seed, std::int64_t frames) {
    return model_writers::SeededValues(seed).uniform(frames * 80, 3.0f);
}

}  // namespace engine::modules::testing
