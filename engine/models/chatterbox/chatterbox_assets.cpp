#include "engine/models/chatterbox/chatterbox_assets.h"

#include "engine/codecs/s3gen/s3gen_tensor_shapes.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/modules/speaker/campplus_tensor_shapes.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer_tensor_shapes.h"

namespace engine::models::chatterbox {

ChatterboxAssets::~ChatterboxAssets() {
    // The sources go before the bundle they were opened from, latest first.
    t3_multilingual_v3_weights.reset();
    t3_multilingual_v2_weights.reset();
    t3_english_weights.reset();
    s3gen_weights.reset();
    voice_encoder_weights.reset();
}

std::shared_ptr<const ChatterboxAssets> load_chatterbox_assets(const std::filesystem::path& model_path) {
    auto assets = std::make_shared<ChatterboxAssets>();
    assets->bundle = model_spec::load_resource_bundle(model_path, model_spec::default_spec_path("chatterbox"));
    const assets::ResourceBundle& bundle = assets->bundle;
    assets->voice_encoder_weights = bundle.open_tensor_source("voice_encoder_weights");
    assets->s3gen_weights = bundle.open_tensor_source("s3gen_weights");
    assets->t3_english_weights = bundle.open_tensor_source("t3_english_weights");
    assets->t3_multilingual_v2_weights = bundle.open_tensor_source("t3_multilingual_v2_weights");
    assets->t3_multilingual_v3_weights = bundle.open_tensor_source("t3_multilingual_v3_weights");
    return assets;
}

assets::ExpectedTensorShapes chatterbox_s3gen_tensor_shapes() {
    // The version-2 speech tokenizer at its fixed widths.
    assets::ExpectedTensorShapes table =
        modules::s3_tokenizer_tensor_shapes(modules::S3TokenizerConfig{}, S3TokenizerV2Weights::kBlocks);
    table.append(modules::campplus_tensor_shapes(modules::CampplusEncoderConfig{}));
    table.append(codecs::s3gen::s3gen_tensor_shapes(codecs::s3gen::S3GenConfig{}, codecs::s3gen::S3GenWeightBinding{}));
    return table;
}

}  // namespace engine::models::chatterbox
