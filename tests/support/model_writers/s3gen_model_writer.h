#pragma once

#include <cstdint>
#include <filesystem>

#include "engine/codecs/s3gen/s3gen_config.h"
#include "tests/support/model_writers/tensor_file_builder.h"

// S3Gen checkpoints: the flow (encoder, token table, projections, flow-matching estimator) under
// "flow." and the HiFT vocoder under "mel2wav." with weight-normalised parametrisation pairs,
// deterministic from a seed. Values keep a random network's activations in a useful range.

namespace model_writers {

// Small widths, one block per stage, a 64-token vocabulary, HiFT at 32 channels; flow_mode 0
// (guided) or 1 (mean-flow).
engine::codecs::s3gen::S3GenConfig tiny_s3gen_config(std::int32_t flow_mode);

// The flow's tensors for any configuration, under `prefix`.
void add_s3gen_flow_tensors(TensorFileBuilder& builder, const engine::codecs::s3gen::S3GenConfig& config,
                            const std::string& prefix);
// Flow under "flow." and vocoder under "mel2wav." in one file.
void write_s3gen_weights(const std::filesystem::path& path, const engine::codecs::s3gen::S3GenConfig& config,
                         std::uint64_t seed);

}  // namespace model_writers
