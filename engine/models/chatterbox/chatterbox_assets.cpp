#include "engine/models/chatterbox/chatterbox_assets.h"

#include <string>

#include "engine/codecs/s3gen/s3gen_tensor_shapes.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/modules/speaker/campplus_tensor_shapes.h"

namespace engine::models::chatterbox {
namespace {

// The version-2 speech tokenizer at its fixed widths.
void add_s3_tokenizer_shapes(assets::ExpectedTensorShapes& t) {
    using W = S3TokenizerV2Weights;
    const std::string e = "tokenizer.encoder.";
    t.conv1d(e + "conv1", W::kWidth, W::kMels, 3);
    t.conv1d(e + "conv2", W::kWidth, W::kWidth, 3);
    for (std::int64_t i = 0; i < W::kBlocks; ++i) {
        const std::string block = e + "blocks." + std::to_string(i);
        t.layer_norm(block + ".attn_ln", W::kWidth);
        t.linear(block + ".attn.query", W::kWidth, W::kWidth);
        t.linear(block + ".attn.key", W::kWidth, W::kWidth, false);
        t.linear(block + ".attn.value", W::kWidth, W::kWidth);
        t.linear(block + ".attn.out", W::kWidth, W::kWidth);
        t.add(block + ".attn.fsmn_block.weight", {W::kWidth, 1, W::kFsmnKernel});
        t.layer_norm(block + ".mlp_ln", W::kWidth);
        t.linear(block + ".mlp.0", W::kFeedForward, W::kWidth);
        t.linear(block + ".mlp.2", W::kWidth, W::kFeedForward);
    }
    t.linear("tokenizer.quantizer._codebook.project_down", W::kQuantizerDim, W::kWidth);
}

}  // namespace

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
    assets::ExpectedTensorShapes table;
    add_s3_tokenizer_shapes(table);
    table.append(modules::campplus_tensor_shapes(modules::CampplusEncoderConfig{}));
    table.append(codecs::s3gen::s3gen_tensor_shapes(codecs::s3gen::S3GenConfig{}, codecs::s3gen::S3GenWeightBinding{}));
    return table;
}

}  // namespace engine::models::chatterbox
