#pragma once

// An audio-utility asset root of generated checkpoints, laid out as the engine resolves it:
// deepfilternet2/deepfilternet2.safetensors, rnnoise/rnnoise10Gb_15.safetensors,
// gtcrn/gtcrn_streaming.safetensors, gtcrn_dns3 and gtcrn_vctk (three seeds, so each name runs its
// own weights) and flashsr/flashsr.safetensors.

#include <filesystem>

namespace model_writers {

void write_audio_utility_assets(const std::filesystem::path& root);

}  // namespace model_writers
