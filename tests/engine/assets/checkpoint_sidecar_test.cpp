// The configuration file beside a checkpoint is named after the weights file's stem.
#include <gtest/gtest.h>

#include "engine/assets/checkpoint_sidecar.h"

namespace {

TEST(CheckpointSidecarTest, NamedAfterTheWeightsStemInTheSameDirectory) {
    const struct {
        const char* weights;
        const char* config;
    } cases[] = {
        {"/models/vad/marblenet_vad.safetensors", "/models/vad/marblenet_vad_config.json"},
        {"frame_vad.v2.bin", "frame_vad.v2_config.json"},  // only the last extension goes
        {"relative/dir/weights", "relative/dir/weights_config.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::assets::checkpoint_sidecar_config_path(c.weights), std::filesystem::path(c.config))
            << c.weights;
    }
}

}  // namespace
