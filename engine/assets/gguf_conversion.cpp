/*
 * Turns one or more weight sources into a single GGUF container, in two phases. Planning joins the
 * inputs into one source of prefixed names, wraps it for weight-norm folding and the adapter,
 * filters the tensor list and picks a type for each tensor kept. These choices go into a gguf
 * header built from tensor descriptions that carry no data. Writing then puts that header on disk
 * and appends the tensor bytes one tensor at a time, at the offsets the header has already fixed.
 * So the bytes produced must match the planned type and shape exactly, and tensors must keep the
 * same order throughout. The set of adapter-changed names is filled in planning and read again
 * when bytes are fetched.
 */
#include "engine/assets/gguf_conversion.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/assets/bnb_nf4_weight.h"
#include "engine/assets/composite_tensor_source.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/assets/tensor_conversion.h"
#include "engine/assets/tensor_name_pattern.h"
#include "engine/assets/weight_adapter_bindings.h"
#include "engine/assets/weight_adapter_source.h"
#include "engine/assets/weight_norm_folding.h"
#include "engine/core/ggml_handles.h"
#include "engine/io/files.h"
#include "gguf.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

// Floor for the ggml context, 1,048,576 bytes, so that a source with few tensors still gets a
// context of reasonable size.
constexpr std::size_t k_min_metadata_context_bytes = std::size_t{1} << 20;
// Headroom for each tensor on top of ggml_tensor_overhead().
constexpr std::size_t k_metadata_bytes_per_tensor = 256;

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(std::move(message));
}

// Lets unique_ptr release the context through gguf_free, so a throw at any later step does not
// leak it.
struct GgufDeleter {
    void operator()(gguf_context* gguf) const { gguf_free(gguf); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

// The types the caller asked for, as ggml types.
struct RequestedTypes {
    TensorStorageType weight_storage = TensorStorageType::native;
    std::optional<ggml_type> weight;  // absent for native
    // Set together with nf4: the same choice, once as storage type and once as ggml type. Code
    // that has tested nf4 may therefore dereference both.
    std::optional<TensorStorageType> nf4_storage;
    std::optional<ggml_type> nf4;
};

// One stored tensor, in file order.
struct OutputTensor {
    TensorMetadata metadata;
    std::string gguf_name;
    ggml_type type = GGML_TYPE_F32;
    // Native means the bytes are stored as the source holds them; any other value makes
    // tensor_bytes ask the source for a conversion.
    TensorStorageType storage = TensorStorageType::native;
    bool nf4 = false;
};

// The two fields must agree: type sizes the tensor in the header, while storage decides which
// bytes are fetched for it.
struct TypeChoice {
    ggml_type type = GGML_TYPE_F32;
    TensorStorageType storage = TensorStorageType::native;
};

bool is_float(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

// Length of the last dimension, the run that quantized blocks are cut from. A scalar has an empty
// shape and counts as a row of one element.
std::int64_t row_length(const TensorMetadata& metadata) {
    return metadata.shape.empty() ? 1 : metadata.shape.back();
}

// Validates the requested types once, before any tensor is looked at. Types that need an
// importance matrix, such as IQ2_XXS, are refused because this conversion has none to give to the
// quantizer.
RequestedTypes requested_types(TensorStorageType weight_type, const std::optional<TensorStorageType>& nf4_type) {
    RequestedTypes requested{weight_type, std::nullopt, nf4_type, std::nullopt};
    if (weight_type != TensorStorageType::native) {
        requested.weight = ggml_type_for_tensor_storage(weight_type);
        if (ggml_is_quantized(*requested.weight) && ggml_quantize_requires_imatrix(*requested.weight)) {
            fail("requested GGUF quantization requires an importance matrix");
        }
    }
    if (nf4_type) {
        // GGML_TYPE_COUNT stands for "no usable type" when native is asked for. It has to be
        // tested first below, since the ggml queries accept real types only.
        const ggml_type nf4 = *nf4_type == TensorStorageType::native ? GGML_TYPE_COUNT : ggml_type_for_tensor_storage(*nf4_type);
        if (nf4 == GGML_TYPE_COUNT || !ggml_is_quantized(nf4) || ggml_quantize_requires_imatrix(nf4)) {
            fail("BNB NF4 GGUF conversion currently requires a row-wise quantized target type");
        }
        requested.nf4 = nf4;
    }
    return requested;
}

// Returns the sources in input order; join_inputs relies on inputs[i] and sources[i] belonging
// together.
std::vector<TensorSourcePtr> open_inputs(const std::vector<TensorSourceInput>& inputs) {
    std::vector<TensorSourcePtr> sources;
    for (const TensorSourceInput& input : inputs) {
        if (!io::is_existing_file(input.path)) {
            fail("input tensor source does not exist: " + input.path.string());
        }
        sources.push_back(open_tensor_source(input.path, TensorSourceOptions{}));
    }
    return sources;
}

fs::path model_root(const fs::path& sidecar_root, const fs::path& first_input) {
    fs::path root = sidecar_root.empty() ? first_input.parent_path() : sidecar_root;
    if (root.empty()) {
        root = ".";  // an input named without a directory lies in the current one
    }
    // Resolving the path also turns "." into the directory's full path, whose last component
    // set_header_keys stores as the model name.
    root = fs::weakly_canonical(root);
    if (!io::is_existing_directory(root)) {
        fail("GGUF sidecar root is not a directory: " + root.string());
    }
    return root;
}

// Every input under its namespace, names routed to the input that holds them.
TensorSourcePtr join_inputs(const fs::path& root, const std::vector<TensorSourceInput>& inputs,
                            const std::vector<TensorSourcePtr>& sources) {
    std::vector<CompositeTensorSource::Component> components;
    std::unordered_map<std::string, CompositeTensorSource::Route> routes;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The prefix is normalised once per input, so that the component and the tensor names are
        // built from the same text.
        const std::string prefix = normalize_packed_tensor_prefix(inputs[i].prefix);
        components.push_back({prefix, sources[i]});
        for (const TensorMetadata& metadata : sources[i]->tensors()) {
            std::string name = packed_tensor_name(prefix, metadata.name);
            // A route maps the packed name back to the input's index and the tensor's own name
            // there. emplace does not overwrite, so a second tensor with the same packed name is
            // reported instead of hiding the first.
            if (!routes.emplace(name, CompositeTensorSource::Route{i, metadata.name}).second) {
                fail("duplicate packed GGUF tensor name: " + name);
            }
        }
    }
    return std::make_shared<const CompositeTensorSource>(root, std::move(components), std::move(routes));
}

// The source with the adapter merged in; `changed` receives the adapted tensor names.
TensorSourcePtr apply_adapter(TensorSourcePtr source, const GgufConversionOptions& options,
                              std::unordered_set<std::string>& changed) {
    const WeightAdapter& adapter = *options.adapter;
    // The mode is the caller's if given, else that of the first update. The default remains only
    // for an adapter without updates, one that holds replacements alone, for example.
    WeightMergeMode mode = WeightMergeMode::delta_f32;
    if (options.adapter_merge_mode) {
        mode = *options.adapter_merge_mode;
    } else if (!adapter.updates.empty()) {
        mode = adapter.updates.begin()->second.merge_mode;
    }
    WeightAdapterBindings bindings;
    for (const TensorMetadata& metadata : source->tensors()) {
        // Each name is bound to itself, so adapter targets have to use the names of the joined
        // source, prefixes included.
        bindings.add(metadata.name, metadata.name);
    }
    for (const auto& [target, update] : adapter.updates) {
        // The whole adapter is bound with a single mode, so one update that differs ends the
        // conversion. This also catches a caller's explicit mode that disagrees with the updates.
        if (update.merge_mode != mode) {
            fail("GGUF conversion requires one adapter merge policy");
        }
    }
    WeightAdapter bound = bind_weight_adapter(*source, adapter, bindings, mode);
    // The names have to be collected before bound is moved into the new source below. tensor_bytes
    // uses them to choose how a tensor is read.
    for (const auto& [name, update] : bound.updates) {
        changed.insert(name);
    }
    for (const auto& [name, replacement] : bound.replacements) {
        changed.insert(name);
    }
    return make_weight_adapter_source(std::move(source), std::move(bound), "gguf.lora", false);
}

bool is_kept(const TensorMetadata& metadata, const std::vector<std::string>& exclude_prefixes) {
    // One zero dimension means no elements, so {0, 4096} is dropped. A scalar's empty shape
    // contains no zero and is kept.
    if (std::find(metadata.shape.begin(), metadata.shape.end(), 0) != metadata.shape.end()) {
        return false;
    }
    return std::none_of(exclude_prefixes.begin(), exclude_prefixes.end(), [&](const std::string& prefix) {
        // Every string starts with the empty string, so without the first test one empty prefix
        // would exclude all tensors.
        return !prefix.empty() && metadata.name.starts_with(prefix);
    });
}

// Filters the list only: the source still holds the excluded tensors. The result is never empty,
// and an empty source and an empty selection fail with different messages.
std::vector<TensorMetadata> kept_tensors(const TensorSource& source, const GgufConversionOptions& options) {
    const std::vector<TensorMetadata> listed = source.tensors();
    if (listed.empty()) {
        fail("cannot convert an empty tensor source to GGUF");
    }
    std::vector<TensorMetadata> kept;
    for (const TensorMetadata& metadata : listed) {
        if (is_kept(metadata, options.exclude_prefixes)) {
            kept.push_back(metadata);
        }
    }
    if (kept.empty()) {
        fail("cannot convert a tensor source with only zero-element tensors to GGUF");
    }
    return kept;
}

// Takes the list by value so that its entries can be rewritten and moved. Without an NF4 target it
// passes through unchanged, and NF4 parts are then treated like other tensors.
std::vector<TensorMetadata> storable_tensors(const TensorSource& source, std::vector<TensorMetadata> kept,
                                             const RequestedTypes& requested) {
    if (!requested.nf4) {
        return kept;
    }
    // NF4 weights stand in the list as what they become; their parts disappear.
    std::vector<TensorMetadata> storable;
    for (TensorMetadata& metadata : kept) {
        if (is_bnb_nf4_auxiliary_tensor(source, metadata.name)) {
            continue;
        }
        if (lower_ascii(metadata.dtype) == "u8" && has_bnb_nf4_quant_state(source, metadata.name)) {
            // The U8 tensor holds packed codes, so its own shape is not that of the weight. The
            // shape from the quant state replaces it here, and the type choice, the header and the
            // encoder all work from that one.
            metadata.shape = read_bnb_nf4_quant_state(source, metadata.name).shape;
            metadata.dtype = lower_ascii(ggml_type_name(*requested.nf4));
        }
        storable.push_back(std::move(metadata));
    }
    if (storable.empty()) {
        fail("cannot convert a tensor source with no storable tensors to GGUF");
    }
    return storable;
}

// Returns a pointer into the overrides vector, or null when nothing matches. The pointer is valid
// only while that vector lives unchanged.
const GgufTensorTypeOverride* matching_override(const std::vector<GgufTensorTypeOverride>& overrides,
                                                const std::string& name) {
    for (const GgufTensorTypeOverride& entry : overrides) {
        if (tensor_name_matches_pattern(entry.pattern, name)) {
            return &entry;
        }
    }
    return nullptr;
}

// Decides in a fixed order: a matching override, then the stored type if the weight is NF4 or
// native was requested, then the requested type where the tensor can take it. An override that
// cannot be honoured is an error, while a general request that does not fit falls back quietly to
// another type.
TypeChoice choose_type(const TensorMetadata& metadata, bool nf4, const RequestedTypes& requested,
                       const std::vector<GgufTensorTypeOverride>& overrides) {
    // An NF4 weight counts as already being of its target type, so "as stored" means the NF4
    // target for it.
    const ggml_type stored = nf4 ? *requested.nf4 : ggml_type_for_tensor_dtype(metadata.dtype);
    const TypeChoice as_stored = nf4 ? TypeChoice{*requested.nf4, *requested.nf4_storage}
                                     : TypeChoice{stored, TensorStorageType::native};
    // Integer and other non-float tensors are not convertible and keep their type under a general
    // request. Tensors that are already quantized do count as convertible.
    const bool convertible = is_float(stored) || ggml_is_quantized(stored);
    const bool weight = metadata.name.ends_with(".weight");
    const std::string lower = lower_ascii(metadata.name);
    // Matched anywhere in the lowercased name, so "model.embed_tokens.weight" is special.
    const bool special = lower.find("embed") != std::string::npos || lower.find("codebook") != std::string::npos;
    const std::size_t rank = metadata.shape.size();

    if (const GgufTensorTypeOverride* entry = matching_override(overrides, metadata.name)) {
        if (entry->type == TensorStorageType::native) {
            return as_stored;
        }
        const ggml_type target = ggml_type_for_tensor_storage(entry->type);
        if (ggml_is_quantized(target)) {
            // Rank 3 is accepted for quantization only through an override, and only for names
            // such as "layers.0.mlp.experts.up.weight".
            const bool expert_weight = rank == 3 && weight && lower.find(".mlp.experts.") != std::string::npos;
            if (!convertible || !(rank == 2 || expert_weight) || row_length(metadata) % ggml_blck_size(target) != 0) {
                fail("GGUF tensor type override cannot quantize tensor: " + metadata.name);
            }
        }
        // For an NF4 weight the override has only been checked: the weight still gets the common
        // NF4 target, because its bytes are made by the separate decode and encode route.
        return nf4 ? as_stored : TypeChoice{target, entry->type};
    }
    if (nf4 || !requested.weight) {
        return as_stored;
    }
    const ggml_type target = *requested.weight;
    if (!ggml_is_quantized(target)) {
        // An unquantized target such as F16 has no block size to fit, so it applies to any
        // convertible tensor, embeddings included. Scalars keep their stored type.
        return convertible && rank >= 1 ? TypeChoice{target, requested.weight_storage} : as_stored;
    }
    // With Q8_0, whose blocks hold 32 values, a {1000, 4096} weight passes because 4096 % 32 is 0.
    // A {4096, 100} weight leaves a remainder of 4 and keeps its stored type, as does a rank 1
    // norm weight.
    if (convertible && weight && rank == 2 && !special && row_length(metadata) % ggml_blck_size(target) == 0) {
        return TypeChoice{target, requested.weight_storage};
    }
    if (convertible && special) {
        // When a quantized type is requested, embeddings and codebooks become F16, whatever their
        // rank and even if they are stored as F32 or in a quantized type.
        return TypeChoice{GGML_TYPE_F16, TensorStorageType::f16};
    }
    return as_stored;
}

// An NF4 weight is re-quantised whole; refuse a shape no row-wise type can hold before any
// file is written, with the words the encoder would use.
void check_requantisable(const OutputTensor& tensor) {
    const std::vector<std::int64_t>& shape = tensor.metadata.shape;
    if (shape.size() < 2) {
        fail("quantized tensor must have rank >= 2: " + tensor.metadata.name);
    }
    if (shape.back() % ggml_blck_size(tensor.type) != 0) {
        fail("quantized tensor row size is not divisible by block size: " + tensor.metadata.name);
    }
}

// The pointers borrow from texts, which must outlive them and stay unmodified. Passing a temporary
// would leave them dangling.
std::vector<const char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const std::string& text : texts) {
        pointers.push_back(text.c_str());
    }
    return pointers;
}

// The path stored for an input: relative to the model root, else its file name, so that a
// container never carries the converting user's directory layout.
std::string stored_input_path(const fs::path& input, const fs::path& root) {
    // With the error_code overload a failed lookup does not throw and falls through to the file
    // name.
    std::error_code ec;
    const fs::path relative = fs::relative(input, root, ec);
    if (ec || relative.empty()) {
        return input.filename().generic_string();
    }
    return relative.generic_string();
}

// Needs at least one input, since it reads inputs.front(). The two source arrays are parallel:
// entry i of each describes input i.
void set_header_keys(gguf_context* gguf, const fs::path& root, const std::vector<TensorSourceInput>& inputs,
                     const RequestedTypes& requested, const std::optional<GgufEmbeddedModelSpec>& model_spec) {
    gguf_set_val_str(gguf, gguf_key::architecture, k_gguf_architecture);
    gguf_set_val_str(gguf, gguf_key::name, root.filename().string().c_str());
    gguf_set_val_str(gguf, gguf_key::tensor_name_format, k_gguf_tensor_name_format);
    const std::string source_format =
        inputs.size() > 1 ? std::string(k_gguf_packed_source_format) : lower_ascii(inputs.front().path.extension().string());
    gguf_set_val_str(gguf, gguf_key::source_format, source_format.c_str());
    const std::string weight_type = requested.weight ? lower_ascii(ggml_type_name(*requested.weight)) : "orig";
    gguf_set_val_str(gguf, gguf_key::weight_type, weight_type.c_str());
    if (requested.nf4) {
        gguf_set_val_str(gguf, gguf_key::bnb_nf4_type, ggml_type_name(*requested.nf4));
    }
    if (model_spec) {
        set_gguf_embedded_model_spec(gguf, model_spec->family, model_spec->json);
    }
    std::vector<std::string> names;
    std::vector<std::string> paths;
    for (const TensorSourceInput& input : inputs) {
        names.push_back(input.prefix);
        paths.push_back(stored_input_path(input.path, root));
    }
    std::vector<const char*> name_pointers = c_strings(names);
    std::vector<const char*> path_pointers = c_strings(paths);
    gguf_set_arr_str(gguf, gguf_key::tensor_sources_names, name_pointers.data(), name_pointers.size());
    gguf_set_arr_str(gguf, gguf_key::tensor_sources_paths, path_pointers.data(), path_pointers.size());
}

// Produces the bytes for one tensor by one of three routes, and the result must have the size that
// the header gives for tensor.type.
std::vector<std::uint8_t> tensor_bytes(const TensorSource& source, const OutputTensor& tensor,
                                       const std::unordered_set<std::string>& changed) {
    const std::string& name = tensor.metadata.name;
    if (tensor.nf4) {
        // The weight is expanded to 32-bit floats as a whole and then encoded, so for a moment
        // memory holds both forms of it.
        const std::vector<float> values = decode_bnb_nf4_weight(source, name);
        return encode_f32_tensor_data(name, values, shape_from_dims(tensor.metadata.shape), tensor.type);
    }
    // An adapter-changed tensor takes this route even when its storage is native; only tensors
    // that are neither converted nor changed are read as plain stored data below.
    if (tensor.storage != TensorStorageType::native || changed.contains(name)) {
        return source.require_tensor(name, tensor.storage, tensor.metadata.shape).data;
    }
    return source.require_tensor_data(name).data;
}

// Removes the temporary file on every path but success.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!committed_) {
            // The error_code overload keeps the destructor from throwing. It may run while another
            // exception unwinds, where a second one would end the program.
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    // Two copies would each try to delete the same path, one of them possibly after the other was
    // committed.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const fs::path& path() const { return path_; }
    void commit() { committed_ = true; }

private:
    fs::path path_;
    bool committed_ = false;
};

void write_container(gguf_context* gguf, const std::vector<OutputTensor>& tensors, const fs::path& output,
                     const TensorSource& source, const std::unordered_set<std::string>& changed) {
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }
    // Appending to the full name turns "model.gguf" into "model.gguf.tmp" in the same directory,
    // which keeps the final rename within one directory.
    const fs::path temporary_path = fs::path(output.native() + ".tmp");
    // A leftover from an interrupted run is removed first. The guard is created before the first
    // write, so a partly written header is cleaned up too.
    fs::remove(temporary_path);
    TemporaryFile temporary(temporary_path);
    // The last argument asks for metadata only. The file then ends where the data section begins,
    // which is the point that tensor offsets are counted from.
    if (!gguf_write_to_file(gguf, temporary.path().c_str(), true)) {
        fail("failed to write GGUF metadata: " + temporary.path().string());
    }
    // Append mode keeps the header just written; a plain output stream would truncate it. The
    // stream is declared after the guard and so is closed before the guard deletes the file.
    std::ofstream out(temporary.path(), std::ios::binary | std::ios::app);
    if (!out) {
        fail("failed to append GGUF tensor data");
    }
    std::uint64_t written = 0;
    std::vector<char> zeros;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const std::string& name = tensors[i].metadata.name;
        const auto id = static_cast<std::int64_t>(i);
        // Position i serves as the tensor id because the caller added the tensors to the header in
        // this same order.
        const std::uint64_t offset = gguf_get_tensor_offset(gguf, id);
        // Both values are unsigned, so without this test the gap computed below would wrap round
        // to a huge number.
        if (offset < written) {
            fail("GGUF tensor offsets are not monotonic");
        }
        // Fills the alignment gap before the tensor. With an alignment of 32, a first tensor of
        // 100 bytes is followed by one at offset 128, so 28 zeros are written. The buffer only
        // grows and is reused for later gaps.
        zeros.resize(std::max<std::size_t>(zeros.size(), offset - written));
        out.write(zeros.data(), static_cast<std::streamsize>(offset - written));
        const std::vector<std::uint8_t> bytes = tensor_bytes(source, tensors[i], changed);
        const std::uint64_t size = gguf_get_tensor_size(gguf, id);
        // The header is already on disk, so a tensor of another length would shift those after it
        // away from their recorded offsets.
        if (bytes.size() != size) {
            fail("GGUF converted tensor byte size mismatch: " + name);
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            fail("failed to write GGUF tensor: " + name);
        }
        written = offset + size;
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show up on close. It
    // must be checked before the rename publishes the file.
    out.close();
    if (out.fail()) {
        fail("failed to finalize GGUF tensor data");
    }
    // One rename replaces an existing output: there is never a moment without a complete file.
    fs::rename(temporary.path(), output);
    // Comes after the rename: if that throws, the guard still removes the temporary file.
    temporary.commit();
}

}  // namespace

void convert_tensor_sources_to_gguf(const std::vector<TensorSourceInput>& inputs, const fs::path& output,
                                    TensorStorageType weight_type, bool overwrite, bool embed_sidecars,
                                    const fs::path& sidecar_root,
                                    const std::vector<GgufEmbeddedFileInput>& embedded_files,
                                    const std::optional<GgufEmbeddedModelSpec>& model_spec,
                                    GgufConversionOptions options) {
    if (inputs.empty()) {
        fail("GGUF conversion requires at least one tensor source");
    }
    // Checked before the inputs are opened, so a refused output costs no loading. The overload
    // below tests it again because it can also be called directly.
    if (io::is_existing_file(output) && !overwrite) {
        fail("GGUF output already exists: " + output.string());
    }
    convert_tensor_sources_to_gguf(inputs, open_inputs(inputs), output, weight_type, overwrite, embed_sidecars,
                                   sidecar_root, embedded_files, model_spec, std::move(options));
}

void convert_tensor_sources_to_gguf(const std::vector<TensorSourceInput>& inputs,
                                    const std::vector<TensorSourcePtr>& sources, const fs::path& output,
                                    TensorStorageType weight_type, bool overwrite, bool embed_sidecars,
                                    const fs::path& sidecar_root,
                                    const std::vector<GgufEmbeddedFileInput>& embedded_files,
                                    const std::optional<GgufEmbeddedModelSpec>& model_spec,
                                    GgufConversionOptions options) {
    if (inputs.empty() || sources.size() != inputs.size()) {
        fail("GGUF conversion requires one tensor source per input");
    }
    if (io::is_existing_file(output) && !overwrite) {
        fail("GGUF output already exists: " + output.string());
    }
    const fs::path root = model_root(sidecar_root, inputs.front().path);

    // The order of the layers matters. Joining comes first, so fold patterns, adapter targets,
    // exclusions and overrides all refer to prefixed names; folding comes before the adapter,
    // which therefore binds to the folded tensors.
    TensorSourcePtr source = join_inputs(root, inputs, sources);
    if (!options.weight_norm_patterns.empty()) {
        source = make_weight_norm_folded_tensor_source(std::move(source), options.weight_norm_patterns);
    }
    std::unordered_set<std::string> changed;
    if (options.adapter) {
        source = apply_adapter(std::move(source), options, changed);
    }
    std::vector<TensorMetadata> listed = kept_tensors(*source, options);
    const RequestedTypes requested = requested_types(weight_type, options.bnb_nf4_type);
    const std::vector<TensorMetadata> kept = storable_tensors(*source, std::move(listed), requested);

    const std::size_t context_bytes =
        std::max(kept.size() * (ggml_tensor_overhead() + k_metadata_bytes_per_tensor), k_min_metadata_context_bytes);
    // The last field is no_alloc: the context holds tensor descriptions only, and the weights are
    // never loaded into it.
    core::GgmlContextPtr context(ggml_init({context_bytes, nullptr, true}));
    if (!context) {
        fail("failed to allocate GGUF tensor metadata context");
    }
    GgufPtr gguf(gguf_init_empty());
    if (!gguf) {
        fail("failed to allocate GGUF context");
    }
    set_header_keys(gguf.get(), root, inputs, requested, model_spec);
    if (embed_sidecars) {
        set_gguf_embedded_files(gguf.get(), collect_gguf_sidecars(root, output, embedded_files));
    }

    // These three vectors are parallel and follow the order of kept. gguf_tensor_names needs the
    // complete list of names, hence a first loop to plan and a second to describe.
    std::vector<OutputTensor> tensors;
    std::vector<std::string> logical_names;
    std::vector<std::vector<std::int64_t>> shapes;
    for (const TensorMetadata& metadata : kept) {
        // Also guards the later steps, which have just four dimension slots.
        if (metadata.shape.size() > k_gguf_max_rank) {
            fail("GGUF supports tensor ranks from 0 to 4: " + metadata.name);
        }
        // Without an NF4 target the source is not asked at all, and choose_type may dereference
        // requested.nf4 only because this flag implies it is set.
        const bool nf4 = requested.nf4 && has_bnb_nf4_quant_state(*source, metadata.name);
        const TypeChoice choice = choose_type(metadata, nf4, requested, options.tensor_type_overrides);
        tensors.push_back(OutputTensor{metadata, {}, choice.type, choice.storage, nf4});
        if (nf4) {
            check_requantisable(tensors.back());
        }
        logical_names.push_back(metadata.name);
        shapes.push_back(metadata.shape);
    }
    const std::vector<std::string> gguf_names = gguf_tensor_names(logical_names);
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        OutputTensor& tensor = tensors[i];
        tensor.gguf_name = gguf_names[i];
        const std::array<std::int64_t, 4> ne = gguf_ggml_dims(tensor.metadata.name, tensor.metadata.shape);
        // ggml has no rank 0 tensors, so a scalar is described with one dimension.
        const int dims = std::max<int>(1, static_cast<int>(tensor.metadata.shape.size()));
        ggml_tensor* description = ggml_new_tensor(context.get(), tensor.type, dims, ne.data());
        if (description == nullptr) {
            fail("failed to create GGUF tensor metadata: " + tensor.metadata.name);
        }
        ggml_set_name(description, tensor.gguf_name.c_str());
        // gguf sets each offset from the size and padding of the tensors added before, so the
        // order of these calls fixes the file layout that write_container follows.
        gguf_add_tensor(gguf.get(), description);
    }
    // Has to precede write_container, which serialises the header before anything else; keys set
    // later would not reach the file.
    set_gguf_tensor_layout(gguf.get(), logical_names, shapes);
    write_container(gguf.get(), tensors, output, *source, changed);
}

void convert_tensor_source_to_gguf(const fs::path& input, const fs::path& output, TensorStorageType weight_type,
                                   bool overwrite, bool embed_sidecars) {
    // For a bare file name parent_path() is empty, which model_root resolves to the current
    // directory.
    convert_tensor_sources_to_gguf({TensorSourceInput{input, ""}}, output, weight_type, overwrite, embed_sidecars,
                                   input.parent_path(), {}, std::nullopt, GgufConversionOptions{});
}

}  // namespace engine::assets
