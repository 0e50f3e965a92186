#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/modules/speaker/campplus_encoder_weights.h"
#include "tests/support/model_writers/tensor_file_builder.h"

// CAM++ speaker-encoder checkpoints of the fixed architecture, deterministic from a seed, in
// either batch-norm layout. Weights are scaled by their fan-in and batch-norm statistics drawn
// near the identity, so activations stay in a useful range through the 52 dense layers.

namespace model_writers {

struct CampplusWriterOptions {
    engine::modules::CampplusBatchNormLayout layout = engine::modules::CampplusBatchNormLayout::separate;
    std::int64_t embedding_size = 192;
    std::string prefix = "speaker_encoder";
    // Merged layout: whether the convolutions whose bias is optional carry one.
    bool optional_biases = true;
};

void add_campplus_tensors(TensorFileBuilder& builder, const CampplusWriterOptions& options);
void write_campplus_weights(const std::filesystem::path& path, const CampplusWriterOptions& options,
                            std::uint64_t seed);

}  // namespace model_writers
