#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/assets/gguf_sidecar_collection.h"
#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/assets/weight_adapter.h"

// Conversion of weight files (anything open_tensor_source opens) into the engine's GGUF
// container: joined under namespaces, filtered, converted or quantised per tensor, with
// weight-norm pairs folded, an adapter merged, bitsandbytes NF4 weights re-quantised, and
// the model's side files and specification embedded. The container appears at the output
// path complete, by one rename of a finished temporary file, or not at all.

namespace engine::assets {

// One weight input and its namespace inside a packed container (empty: none).
struct TensorSourceInput {
    std::filesystem::path path;
    std::string prefix;
};

// A storage type for the tensors whose names match the pattern: "P*" matches names that
// begin with P, any other pattern one name, an empty pattern none.
struct GgufTensorTypeOverride {
    std::string pattern;
    TensorStorageType type = TensorStorageType::native;
};

struct GgufConversionOptions {
    // What bitsandbytes NF4 weights become (a row-wise quantised type); absent: NF4 weights
    // are not recognised and their U8 tensors end the conversion.
    std::optional<TensorStorageType> bnb_nf4_type;
    // Tensors whose names begin with any of these are left out.
    std::vector<std::string> exclude_prefixes;
    // The first matching override wins.
    std::vector<GgufTensorTypeOverride> tensor_type_overrides;
    // Non-empty: the source is read through weight-norm folding with these patterns.
    std::vector<std::string> weight_norm_patterns;
    // Merged into the weights, each tensor bound to its own name.
    std::shared_ptr<WeightAdapter> adapter;
    // Absent: the mode of the adapter's first update.
    std::optional<WeightMergeMode> adapter_merge_mode;
};

// weight_type native keeps stored types (overrides aside); overwrite allows replacing an
// existing output; embed_sidecars false makes a container of tensors only; an empty
// sidecar_root means the first input's directory.
void convert_tensor_sources_to_gguf(const std::vector<TensorSourceInput>& inputs, const std::filesystem::path& output,
                                    TensorStorageType weight_type, bool overwrite, bool embed_sidecars,
                                    const std::filesystem::path& sidecar_root,
                                    const std::vector<GgufEmbeddedFileInput>& embedded_files,
                                    const std::optional<GgufEmbeddedModelSpec>& model_spec,
                                    GgufConversionOptions options);

// The same over sources that are already open, one per input in order (generated weights
// need no file); each input's path then only names it in the container's header.
void convert_tensor_sources_to_gguf(const std::vector<TensorSourceInput>& inputs,
                                    const std::vector<TensorSourcePtr>& sources, const std::filesystem::path& output,
                                    TensorStorageType weight_type, bool overwrite, bool embed_sidecars,
                                    const std::filesystem::path& sidecar_root,
                                    const std::vector<GgufEmbeddedFileInput>& embedded_files,
                                    const std::optional<GgufEmbeddedModelSpec>& model_spec,
                                    GgufConversionOptions options);

// One input without a namespace, its directory as the model root, nothing listed, no
// specification and default options.
void convert_tensor_source_to_gguf(const std::filesystem::path& input, const std::filesystem::path& output,
                                   TensorStorageType weight_type, bool overwrite, bool embed_sidecars);

}  // namespace engine::assets
