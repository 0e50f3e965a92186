/*
 * Builds the assets a session runs on, with an optional LoRA adapter laid over the language
 * model's weights. The path is first resolved to a checkpoint and one of two layouts, native or
 * PEFT, which decides where the scale comes from. The factors are then read, bound to the base
 * tensors by name and, for the native layout, joined by whole-tensor replacements. The result is a
 * new assets object whose language-model source wraps the original one.
 */
#include "engine/models/cosyvoice3/cosyvoice3_lora.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/weight_adapter.h"
#include "engine/assets/weight_adapter_bindings.h"
#include "engine/assets/weight_adapter_source.h"
#include "engine/io/files.h"
#include "engine/io/json.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/option_parsers.h"

namespace engine::models::cosyvoice3 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelPrefix = "llm.model.";
constexpr const char* kSidecars[] = {"speech_embedding", "llm_decoder"};

// The outcome of resolving the option's path. The directory is kept beside the checkpoint because
// the native layout reads its config and sidecar files from there.
struct AdapterLocation {
    fs::path directory;
    fs::path checkpoint;
    bool native = false;
};

// Tells the layouts apart by the files present. When both config files exist, the checkpoint's
// name decides: a lora_weights file means native, anything else PEFT. With config.json alone the
// layout is native whatever the checkpoint is called.
AdapterLocation locate_adapter(const fs::path& path) {
    const bool is_directory = io::is_existing_directory(path);
    AdapterLocation location;
    location.directory = is_directory ? path : path.parent_path();
    const bool has_config = io::is_existing_file(location.directory / "config.json");
    const bool has_peft_config = io::is_existing_file(location.directory / "adapter_config.json");
    // A path to a file is taken as the checkpoint itself, and only its neighbours are inspected. A
    // file named other than lora_weights, beside both configs, is therefore read as PEFT.
    if (!is_directory) {
        location.native = has_config && (path.stem() == "lora_weights" || !has_peft_config);
        location.checkpoint = path;
        return location;
    }
    const std::optional<fs::path> lora_weights = assets::find_tensor_file(location.directory, "lora_weights");
    location.native = has_config && (lora_weights.has_value() || !has_peft_config);
    // A native directory without lora_weights ends in the error below; it does not fall back to
    // adapter_model.
    const std::optional<fs::path> checkpoint =
        location.native ? lora_weights : assets::find_tensor_file(location.directory, "adapter_model");
    if (!checkpoint) {
        throw std::runtime_error("CosyVoice3 adapter checkpoint is missing in " + location.directory.string());
    }
    location.checkpoint = *checkpoint;
    return location;
}

// The native scale is computed from the configured rank, so factors of another rank would be
// merged at the wrong strength. An update that is not low-rank is refused as well.
void require_configured_rank(const assets::WeightAdapter& adapter, std::int64_t lora_r) {
    for (const auto& [target, update] : adapter.updates) {
        const auto* low_rank = std::get_if<assets::LowRankWeightUpdate>(&update.update);
        if (low_rank == nullptr || low_rank->rank != lora_r) {
            throw std::runtime_error("CosyVoice3 LoRA factors do not match configured lora_r=" +
                                     std::to_string(lora_r) + ": " + target);
        }
    }
}

// Both sidecars are mandatory for a native adapter. Their tensors replace base tensors outright,
// so neither strength nor scale touches them.
void add_sidecar_replacements(const fs::path& directory, const assets::TensorSource& base,
                              assets::WeightAdapter& adapter) {
    for (const char* sidecar : kSidecars) {
        const std::optional<fs::path> file = assets::find_tensor_file(directory, sidecar);
        if (!file) throw std::runtime_error(std::string("CosyVoice3 adapter is missing ") + sidecar);
        const assets::TensorSourcePtr source = assets::open_tensor_source(*file);
        for (const assets::TensorMetadata& tensor : source->tensors()) {
            const std::string base_name = std::string(sidecar) + "." + tensor.name;
            // The shape is checked against the base before the data is read, so a sidecar for
            // another vocabulary size or width, or one naming a tensor the base lacks, stops here.
            assets::require_tensor_shape(base, base_name, tensor.shape);
            assets::WeightReplacement replacement{tensor.shape, source->require_f32(tensor.name, tensor.shape)};
            // emplace leaves an existing entry alone and reports false, so a second replacement of
            // the same tensor is an error, not a silent override.
            if (!adapter.replacements.emplace(base_name, std::move(replacement)).second) {
                throw std::runtime_error("CosyVoice3 adapter supplies duplicate replacement: " + base_name);
            }
        }
    }
}

}  // namespace

std::shared_ptr<const CosyVoice3Assets> require_assets(std::shared_ptr<const CosyVoice3Assets> assets,
                                                       const runtime::SessionOptions& options) {
    if (!assets) throw std::runtime_error("CosyVoice3 session requires assets");
    const std::optional<std::string> lora = runtime::find_option(options.options, {"cosyvoice3.lora"});
    if (!lora) return assets;

    const AdapterLocation location = locate_adapter(fs::path(*lora));
    const float strength =
        runtime::parse_finite_float_option(options.options, {"cosyvoice3.lora_scale"}).value_or(1.0f);
    // The scale starts unset, leaving a PEFT checkpoint to supply it through its metadata; only
    // the native branch fills it in.
    assets::WeightAdapterReadOptions read_options{.strength = strength, .scale = std::nullopt,
                                                  .require_scale_metadata = true};
    std::int64_t lora_r = 0;
    if (location.native) {
        const io::json::Value config = io::json::parse_file(location.directory / "config.json");
        const io::json::Value& settings = config.require("config");
        lora_r = settings.require("lora_r").as_i64();
        // Checked before the division below, which a rank of 0 would break. For example,
        // lora_alpha 32 with lora_r 16 gives a scale of 2.
        if (lora_r < 1) throw std::runtime_error("CosyVoice3 LoRA rank must be positive");
        read_options.scale = settings.require("lora_alpha").as_f32() / static_cast<float>(lora_r);
    }

    assets::WeightAdapter adapter = assets::read_weight_adapter(location.checkpoint, read_options);
    if (location.native) require_configured_rank(adapter, lora_r);
    const assets::TensorSource& base = *assets->llm_weights;
    adapter = assets::bind_weight_adapter(base, std::move(adapter), assets::whole_tensor_bindings(base, kModelPrefix),
                                          assets::WeightMergeMode::delta_f32);
    // Added after binding because the sidecar names already are full base names, such as
    // "llm_decoder.weight", and need no prefix matching.
    if (location.native) add_sidecar_replacements(location.directory, base, adapter);

    auto adapted = std::make_shared<CosyVoice3Assets>(*assets);
    // Wraps the source of the original assets and is stored in the copy only, so other sessions on
    // the same model keep reading unadapted weights.
    adapted->llm_weights =
        assets::make_weight_adapter_source(assets->llm_weights, std::move(adapter), "cosyvoice3.lora", false);
    return adapted;
}

}  // namespace engine::models::cosyvoice3
