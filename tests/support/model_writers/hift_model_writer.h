#pragma once

#include <cstdint>
#include <filesystem>

#include "engine/modules/vocoder/hift_vocoder_weights.h"
#include "tests/support/model_writers/tensor_file_builder.h"

// HiFT vocoder checkpoints of any geometry the configuration describes, deterministic from a
// seed: weight-normalised parametrisation pairs when `weight_format` is 1 (plain weights for the
// layers that are never normalised), plain ".weight" tensors otherwise, every name under the
// configuration's prefix. Values keep the activations of a random network in a useful range,
// and the F0 classifier's bias puts most frames above the voicing threshold.

namespace model_writers {

// The S3Gen and CosyVoice3 geometries with another channel width (32 in tests).
engine::modules::HiftVocoderConfig tiny_hift_s3gen_config(std::int64_t base_channels);
engine::modules::HiftVocoderConfig tiny_hift_cosyvoice3_config(std::int64_t base_channels);

void add_hift_vocoder_tensors(TensorFileBuilder& builder, const engine::modules::HiftVocoderConfig& config);
void write_hift_vocoder_weights(const std::filesystem::path& path, const engine::modules::HiftVocoderConfig& config,
                                std::uint64_t seed);

}  // namespace model_writers
