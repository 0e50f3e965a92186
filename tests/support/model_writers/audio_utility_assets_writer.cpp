/*
 * Builds a test asset root by making one subdirectory per model family, then calling each family's
 * writer on its own path. Some writers take the family's directory, others the full path of the
 * checkpoint file.
 */
#include "tests/support/model_writers/audio_utility_assets_writer.h"

#include <string>

#include "tests/support/model_writers/deepfilternet2_model_writer.h"
#include "tests/support/model_writers/flashsr_model_writer.h"
#include "tests/support/model_writers/gtcrn_model_writer.h"
#include "tests/support/model_writers/rnnoise_model_writer.h"
#include "tests/support/model_writers/zipenhancer_model_writer.h"

namespace model_writers {

void write_audio_utility_assets(const std::filesystem::path& root) {
    for (const char* family : {"deepfilternet2", "rnnoise", "zipenhancer", "gtcrn", "flashsr"}) {
        std::filesystem::create_directories(root / family);
    }
    write_deepfilternet2_model(root / "deepfilternet2", 1);
    write_rnnoise_model(root / "rnnoise" / "rnnoise10Gb_15.safetensors", 1);
    write_zipenhancer_model(root / "zipenhancer", 1);
    GTCRNWriterOptions gtcrn;
    for (const char* checkpoint : {"gtcrn_streaming", "gtcrn_dns3", "gtcrn_vctk"}) {
        write_gtcrn_weights(root / "gtcrn" / (std::string(checkpoint) + ".safetensors"), gtcrn);
        // The options object is reused for all three checkpoints, so raising its seed after each
        // write gives the next one other weights.
        ++gtcrn.seed;
    }
    write_flashsr_weights(root / "flashsr" / "flashsr.safetensors");
}

}  // namespace model_writers
