#pragma once

#include <filesystem>
#include <memory>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/assets/resource_bundle.h"
#include "engine/assets/tensor_source.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"

// The files and weight sources of one Chatterbox model, shared read-only by the loaded model and
// its sessions. Either layout holds the same five sources: one GGUF with the namespaces
// "voice_encoder", "s3gen", "t3_english", "t3_multilingual_v2" and "t3_multilingual_v3", or a
// directory of ve, s3gen, t3_cfg, t3_mtl23ls_v2 and t3_mtl23ls_v3 ".safetensors" files; the
// tokenizer files lie beside them and are read once, with the sources. A T3 source may hold no T3
// (the multilingual name spaces of a package converted for English only): its sessions refuse the
// languages that need it.

namespace engine::models::chatterbox {

struct ChatterboxAssets {
    assets::ResourceBundle bundle{std::filesystem::path{}};
    assets::TensorSourcePtr voice_encoder_weights;
    // The S3 tokenizer and the CAM++ speaker encoder are read from this source too.
    assets::TensorSourcePtr s3gen_weights;
    assets::TensorSourcePtr t3_english_weights;
    assets::TensorSourcePtr t3_multilingual_v2_weights;
    assets::TensorSourcePtr t3_multilingual_v3_weights;
    // The bundle files "english_tokenizer" and "multilingual_tokenizer".
    std::shared_ptr<const ChatterboxEnglishTokenizerModel> english_tokenizer;
    std::shared_ptr<const ChatterboxEnglishTokenizerModel> multilingual_tokenizer;

    ~ChatterboxAssets();
};

// The bundle of the family's specification at the path, then the five sources opened in the order
// above, then the two tokenizer files parsed ("Chatterbox tokenizer file is invalid (<reason>):
// <path>"). Every failure propagates: a missing resource (the v3 checkpoint too, although a
// session uses only one multilingual checkpoint) fails the whole load.
std::shared_ptr<const ChatterboxAssets> load_chatterbox_assets(const std::filesystem::path& model_path);

// What the sessions read from the S3Gen source, with the shapes they read it at: the S3 speech
// tokenizer, the CAM++ speaker encoder (either batch-norm layout), the token-to-mel flow and the
// HiFT vocoder, all at this family's fixed configuration.
assets::ExpectedTensorShapes chatterbox_s3gen_tensor_shapes();

}  // namespace engine::models::chatterbox
