/*
 * Prepares the names, shapes and side files that go into a GGUF container and writes them as
 * metadata keys. Names are normalised or replaced by aliases where GGUF could not hold them, while
 * the logical names and shapes are stored separately in arrays. The three key writers validate
 * their input before setting the first key, so a throw from those checks leaves the context
 * unchanged.
 */
#include "engine/assets/gguf_container_format.h"

#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "gguf.h"

namespace engine::assets {

std::string safe_embedded_file_name(std::string_view name) {
    // Normalising comes first so that inner ".." parts cancel out: "a/../b" becomes "b" and
    // passes, while "a/../../x" becomes "../x" and is caught by its first element. The emptiness
    // tests must precede the dereference of begin().
    const std::filesystem::path normal = std::filesystem::path(name).lexically_normal();
    if (name.empty() || normal.empty() || normal.has_root_directory() || *normal.begin() == "..") {
        throw std::runtime_error("GGUF contains an unsafe embedded sidecar name: " + std::string(name));
    }
    return normal.generic_string();
}

std::string normalize_packed_tensor_prefix(std::string_view name_space) {
    std::string prefix(name_space);
    for (char& c : prefix) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::size_t first = prefix.find_first_not_of('/');
    // Nothing but slashes, or nothing at all, counts as no prefix. Otherwise "\voices\en\" has
    // become "/voices/en/" and is trimmed to "voices/en".
    if (first == std::string::npos) {
        return {};
    }
    prefix = prefix.substr(first, prefix.find_last_not_of('/') - first + 1);
    // This is a substring test, so a name such as "a..b" is refused along with real parent steps.
    if (prefix == "." || prefix.find("..") != std::string::npos) {
        throw std::runtime_error("invalid packed GGUF tensor prefix: " + prefix);
    }
    return prefix;
}

std::string packed_tensor_name(std::string_view normalized_prefix, std::string_view name) {
    if (normalized_prefix.empty()) {
        return std::string(name);
    }
    std::string full(normalized_prefix);
    full += '/';
    full += name;
    return full;
}

std::vector<std::string> gguf_tensor_names(const std::vector<std::string>& logical_names) {
    std::vector<std::string> stored;
    stored.reserve(logical_names.size());
    std::unordered_set<std::string> used;
    for (std::size_t position = 0; position < logical_names.size(); ++position) {
        const std::string& logical = logical_names[position];
        // The names "a", "a" are stored as "a" and "_vocalith.1": the second is taken, so its
        // position supplies the alias.
        if (logical.size() <= k_gguf_max_tensor_name_length && !used.contains(logical)) {
            stored.push_back(logical);
        } else {
            std::string alias = std::string(k_gguf_tensor_alias_prefix) + std::to_string(position);
            if (used.contains(alias)) {
                throw std::runtime_error("failed to create a unique GGUF tensor alias");
            }
            stored.push_back(std::move(alias));
        }
        // Aliases are recorded as well, so a later logical name that equals one is given its own
        // alias instead of colliding.
        used.insert(stored.back());
    }
    return stored;
}

std::array<std::int64_t, 4> gguf_ggml_dims(std::string_view name, const std::vector<std::int64_t>& shape) {
    // Also protects the fixed array of four below from being written past its end.
    if (shape.size() > k_gguf_max_rank) {
        throw std::runtime_error("GGUF supports tensor ranks from 0 to 4: " + std::string(name));
    }
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Reverses the order: [2, 3, 4] becomes {4, 3, 2, 1}. A scalar skips the loop and stays
        // {1, 1, 1, 1}.
        ne[i] = shape[shape.size() - 1 - i];
    }
    return ne;
}

void set_gguf_tensor_layout(gguf_context* gguf, const std::vector<std::string>& logical_names,
                            const std::vector<std::vector<std::int64_t>>& shapes) {
    if (logical_names.size() != shapes.size()) {
        throw std::invalid_argument("GGUF tensor layout needs one shape per tensor name");
    }
    std::vector<std::int32_t> ranks;
    std::vector<std::int64_t> dims;
    ranks.reserve(shapes.size());
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        // Only a packed container can bring two tensors under one name; readers refuse it.
        if (!seen.insert(logical_names[i]).second) {
            throw std::runtime_error("duplicate packed GGUF tensor name: " + logical_names[i]);
        }
        // Called only for its rank check; the reversed dimensions are discarded, since the key
        // keeps the logical order.
        gguf_ggml_dims(logical_names[i], shapes[i]);
        ranks.push_back(static_cast<std::int32_t>(shapes[i].size()));
        // Shapes are laid end to end and the ranks tell where to cut: [2, 3] and [5] give dims 2,
        // 3, 5 with ranks 2, 1. A scalar adds rank 0 and no dims.
        dims.insert(dims.end(), shapes[i].begin(), shapes[i].end());
    }
    std::vector<const char*> names;
    names.reserve(logical_names.size());
    for (const std::string& logical : logical_names) {
        names.push_back(logical.c_str());
    }
    gguf_set_arr_str(gguf, gguf_key::tensor_names, names.data(), names.size());
    gguf_set_arr_data(gguf, gguf_key::tensor_ranks, GGUF_TYPE_INT32, ranks.data(), ranks.size());
    gguf_set_arr_data(gguf, gguf_key::tensor_shapes, GGUF_TYPE_INT64, dims.data(), dims.size());
}

void set_gguf_embedded_model_spec(gguf_context* gguf, std::string_view family, std::string_view json) {
    // The reader refuses an empty family or text, so such a container could never load.
    if (family.empty() || json.empty()) {
        throw std::runtime_error("GGUF embedded model spec is empty");
    }
    gguf_set_val_u32(gguf, gguf_key::model_spec_version, k_gguf_model_spec_version);
    // The setters take C strings and a view need not end in a zero byte, hence the temporary
    // copies.
    gguf_set_val_str(gguf, gguf_key::model_spec_family, std::string(family).c_str());
    gguf_set_val_str(gguf, gguf_key::model_spec_json, std::string(json).c_str());
}

void set_gguf_embedded_files(gguf_context* gguf, const std::vector<GgufEmbeddedFile>& files) {
    if (files.empty()) {
        return;
    }
    std::vector<std::string> names;
    // One more offset than files: contents of 3 and 5 bytes give 0, 3, 8, so file i spans
    // offsets[i] up to offsets[i + 1]. An empty file repeats the previous offset.
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint8_t> data;
    for (const GgufEmbeddedFile& file : files) {
        names.push_back(safe_embedded_file_name(file.name));
        data.insert(data.end(), file.contents.begin(), file.contents.end());
        offsets.push_back(data.size());
    }
    // The pointers are taken only once names is complete, because growth of that vector could move
    // the strings and leave earlier pointers dangling.
    std::vector<const char*> name_pointers;
    for (const std::string& name : names) {
        name_pointers.push_back(name.c_str());
    }
    gguf_set_arr_str(gguf, gguf_key::embedded_files_names, name_pointers.data(), name_pointers.size());
    gguf_set_arr_data(gguf, gguf_key::embedded_files_offsets, GGUF_TYPE_UINT64, offsets.data(), offsets.size());
    gguf_set_arr_data(gguf, gguf_key::embedded_files_data, GGUF_TYPE_UINT8, data.data(), data.size());
}

}  // namespace engine::assets
