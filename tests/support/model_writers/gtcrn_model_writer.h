#pragma once

// GTCRN checkpoints with all 205 tensors at the real shapes (about 48 K parameters), in the
// checkpoint's own order, with small values from one SeededValues stream of the seed:
// conv kernels ±0.3, conv biases ±0.05, folded batch-norm scales in [0.6, 1.2) and biases ±0.05,
// PReLU slopes in [0.05, 0.35), GRU and linear weights ±0.3 with biases ±0.1, layer-norm weights in
// [0.8, 1.2) and biases ±0.05, the ERB matrices ±0.08 (compression) and ±0.3 (expansion).
// tools/fixtures/gtcrn reads a file written by this writer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace model_writers {

struct GTCRNWriterOptions {
    std::uint64_t seed = 1;
    // Tensors left out of the file (their values are still drawn, so the others keep theirs).
    std::vector<std::string> omit;
    // Decoder conv kernels stored as ".weight" instead of ".__stream_weight".
    bool plain_decoder_kernels = false;
    // Tensors not in the layout, added at the end.
    bool extra_tensors = false;
};

void write_gtcrn_weights(const std::filesystem::path& path, const GTCRNWriterOptions& options = {});

}  // namespace model_writers
