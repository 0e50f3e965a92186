/*
 * Opens everything a Chatterbox model reads from disk and lists the tensor shapes expected in its
 * S3Gen source. Loading resolves the bundle first, since the weight sources and tokenizer paths
 * are looked up through it, and hands the result out as shared, read-only assets. The shape table
 * is only built here; comparing it with a real source is left to the caller.
 */
#include "engine/models/chatterbox/chatterbox_assets.h"

#include <stdexcept>
#include <string>

#include "engine/codecs/s3gen/s3gen_tensor_shapes.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/modules/speaker/campplus_tensor_shapes.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer_tensor_shapes.h"

namespace engine::models::chatterbox {
namespace {

std::shared_ptr<const ChatterboxEnglishTokenizerModel> read_tokenizer(const assets::ResourceBundle& bundle,
                                                                      const char* name) {
    // Looked up outside the try block, so a missing file keeps the bundle's own error and only a
    // failed parse is reported as an invalid tokenizer file.
    const std::filesystem::path& path = bundle.require_file(name);
    try {
        return load_chatterbox_english_tokenizer(path);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Chatterbox tokenizer file is invalid (") + error.what() +
                                 "): " + path.string());
    }
}

}  // namespace

ChatterboxAssets::~ChatterboxAssets() {
    // The sources go before the bundle they were opened from, latest first.
    multilingual_tokenizer.reset();
    // The resets drop this object's share only. The bundle is the first member declared, so it is
    // destroyed last, after this body.
    english_tokenizer.reset();
    t3_multilingual_v3_weights.reset();
    t3_multilingual_v2_weights.reset();
    t3_english_weights.reset();
    s3gen_weights.reset();
    voice_encoder_weights.reset();
}

std::shared_ptr<const ChatterboxAssets> load_chatterbox_assets(const std::filesystem::path& model_path) {
    // Filled through a non-const pointer and returned as const. If a later step throws, this local
    // owner releases what was already opened.
    auto assets = std::make_shared<ChatterboxAssets>();
    assets->bundle = model_spec::load_resource_bundle(model_path, model_spec::default_spec_path("chatterbox"));
    const assets::ResourceBundle& bundle = assets->bundle;
    assets->voice_encoder_weights = bundle.open_tensor_source("voice_encoder_weights");
    assets->s3gen_weights = bundle.open_tensor_source("s3gen_weights");
    assets->t3_english_weights = bundle.open_tensor_source("t3_english_weights");
    assets->t3_multilingual_v2_weights = bundle.open_tensor_source("t3_multilingual_v2_weights");
    assets->t3_multilingual_v3_weights = bundle.open_tensor_source("t3_multilingual_v3_weights");
    assets->english_tokenizer = read_tokenizer(bundle, "english_tokenizer");
    assets->multilingual_tokenizer = read_tokenizer(bundle, "multilingual_tokenizer");
    return assets;
}

// Joins three tables because one source feeds all three parts. They use default-constructed
// configurations, so changing a default there changes which packages pass the check.
assets::ExpectedTensorShapes chatterbox_s3gen_tensor_shapes() {
    // The version-2 speech tokenizer at its fixed widths.
    assets::ExpectedTensorShapes table =
        modules::s3_tokenizer_tensor_shapes(modules::S3TokenizerConfig{}, S3TokenizerV2Weights::kBlocks);
    table.append(modules::campplus_tensor_shapes(modules::CampplusEncoderConfig{}));
    table.append(codecs::s3gen::s3gen_tensor_shapes(codecs::s3gen::S3GenConfig{}, codecs::s3gen::S3GenWeightBinding{}));
    return table;
}

}  // namespace engine::models::chatterbox
