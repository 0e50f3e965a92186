#include "engine/models/chatterbox/chatterbox_assets.h"

#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"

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

}  // namespace engine::models::chatterbox
