/*
 * Makes altered copies of a GGUF package by editing its metadata only. The constructor loads the
 * metadata and keeps the original names, ranks and shapes; each write method puts changed arrays
 * into that one in-memory context, writes it out through write_metadata, and then sets the
 * original arrays again. Since the context is shared, writes on one mutator must not overlap, even
 * though the methods are const. Tensor bytes are not copied: the copies have the right length but
 * a zero-filled data section.
 */
#include "tests/support/model_writers/gguf_package_mutation.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/assets/gguf_container_format.h"
#include "gguf.h"

namespace model_writers {

namespace {

namespace fs = std::filesystem;
namespace key = engine::assets::gguf_key;

// Lets unique_ptr release the context through gguf_free, which the library requires instead of
// delete.
struct GgufFree {
    void operator()(gguf_context* context) const { gguf_free(context); }
};

// Copies a metadata array into a vector, so the values outlive a later gguf_set_arr_data on the
// same key, which replaces the stored array. T must be the C++ type that matches the type
// argument, as the cast below cannot check it.
template <typename T>
std::vector<T> array_of(const gguf_context* gguf, const char* name, gguf_type type) {
    const std::int64_t id = gguf_find_key(gguf, name);
    // The id test has to come first: the type queries need a valid key index.
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != type) {
        throw std::runtime_error(std::string("GGUF key is missing or not an array of the expected type: ") + name);
    }
    const auto* values = static_cast<const T*>(gguf_get_arr_data(gguf, id));
    return std::vector<T>(values, values + gguf_get_arr_n(gguf, id));
}

}  // namespace

// Returns the changed shape, or an empty vector when the mutation does not apply to this shape.
std::vector<std::int64_t> mutated_shape(std::vector<std::int64_t> shape, ShapeMutation mutation) {
    switch (mutation) {
        case ShapeMutation::swapped: {
            // Swaps the first dim with the nearest one that differs from it, so the result is
            // never equal to the input: {4, 4, 3} becomes {3, 4, 4}, while {5, 5} has nothing to
            // swap and yields an empty vector.
            for (std::size_t k = 1; k < shape.size(); ++k) {
                if (shape[k] != shape[0]) {
                    std::swap(shape[0], shape[k]);
                    return shape;
                }
            }
            return {};
        }
        case ShapeMutation::off_by_one:
            if (shape.empty()) return {};
            ++shape[0];
            return shape;
        case ShapeMutation::inner_rank:
            // A shape already at the maximum rank has no room for another dim. Below it, {4, 8}
            // becomes {4, 8, 1} here and {1, 4, 8} for outer_rank; the element count stays the
            // same.
            if (shape.size() >= engine::assets::k_gguf_max_rank) return {};
            shape.push_back(1);
            return shape;
        case ShapeMutation::outer_rank:
            if (shape.size() >= engine::assets::k_gguf_max_rank) return {};
            shape.insert(shape.begin(), 1);
            return shape;
    }
    return {};
}

const char* shape_mutation_name(ShapeMutation mutation) {
    switch (mutation) {
        case ShapeMutation::swapped: return "swapped";
        case ShapeMutation::off_by_one: return "off_by_one";
        case ShapeMutation::inner_rank: return "inner_rank";
        case ShapeMutation::outer_rank: return "outer_rank";
    }
    return "?";
}

// What the mutator remembers of the original. names, ranks and shapes run in parallel by index,
// and data_bytes is the size of everything after the metadata.
struct GgufPackageMutator::Layout {
    std::unique_ptr<gguf_context, GgufFree> gguf;
    std::uint64_t data_bytes = 0;
    std::vector<std::string> names;
    std::vector<std::int32_t> ranks;
    std::vector<std::vector<std::int64_t>> shapes;
};

GgufPackageMutator::GgufPackageMutator(const fs::path& original) : layout_(std::make_unique<Layout>()) {
    gguf_init_params params{};
    // Only the metadata is wanted, so no tensor data is loaded.
    params.no_alloc = true;
    layout_->gguf.reset(gguf_init_from_file(original.c_str(), params));
    if (!layout_->gguf) throw std::runtime_error("cannot read GGUF: " + original.string());
    const gguf_context* gguf = layout_->gguf.get();
    layout_->data_bytes = fs::file_size(original) - gguf_get_data_offset(gguf);

    const std::int64_t names_id = gguf_find_key(gguf, key::tensor_names);
    if (names_id < 0) throw std::runtime_error("GGUF has no logical tensor names: " + original.string());
    for (std::size_t i = 0; i < gguf_get_arr_n(gguf, names_id); ++i) {
        layout_->names.emplace_back(gguf_get_arr_str(gguf, names_id, i));
    }
    layout_->ranks = array_of<std::int32_t>(gguf, key::tensor_ranks, GGUF_TYPE_INT32);
    const std::vector<std::int64_t> dims = array_of<std::int64_t>(gguf, key::tensor_shapes, GGUF_TYPE_INT64);
    std::size_t used = 0;
    // The shapes are stored as one flat list that the ranks cut up: ranks {2, 3} with dims {4, 8,
    // 32, 1, 7} give {4, 8} and {32, 1, 7}. The ranks must not add up to more than the number of
    // dims.
    for (const std::int32_t rank : layout_->ranks) {
        const auto begin = dims.begin() + static_cast<std::ptrdiff_t>(used);
        layout_->shapes.emplace_back(begin, begin + rank);
        used += static_cast<std::size_t>(rank);
    }
}

// Defined here because unique_ptr needs the complete Layout type to destroy it.
GgufPackageMutator::~GgufPackageMutator() = default;

// Tries each kind on each tensor, in file order and then in the order of kinds; combinations that
// do not apply are left out.
std::vector<ShapeMutant> GgufPackageMutator::mutants(const std::vector<ShapeMutation>& kinds) const {
    std::vector<ShapeMutant> result;
    for (std::size_t i = 0; i < layout_->names.size(); ++i) {
        for (const ShapeMutation kind : kinds) {
            std::vector<std::int64_t> shape = mutated_shape(layout_->shapes[i], kind);
            if (shape.empty()) continue;
            // True when the mutated shape maps to the same ggml dims as the original, so that the
            // two differ only in the recorded shape. Computed before shape is moved from below.
            const bool kept = engine::assets::gguf_ggml_dims(layout_->names[i], shape) ==
                              engine::assets::gguf_ggml_dims(layout_->names[i], layout_->shapes[i]);
            result.push_back({layout_->names[i], kind, std::move(shape), kept});
        }
    }
    return result;
}

// Rewrites the recorded rank and shape arrays in full, with the mutant's shape in place of its
// tensor's own. ggml's own tensor entries stay as they were, so the record and the stored tensor
// can disagree.
void GgufPackageMutator::write(const ShapeMutant& mutant, const fs::path& target) const {
    std::vector<std::int32_t> ranks;
    std::vector<std::int64_t> dims;
    for (std::size_t i = 0; i < layout_->names.size(); ++i) {
        const std::vector<std::int64_t>& shape = layout_->names[i] == mutant.tensor ? mutant.shape : layout_->shapes[i];
        ranks.push_back(static_cast<std::int32_t>(shape.size()));
        dims.insert(dims.end(), shape.begin(), shape.end());
    }
    gguf_context* gguf = layout_->gguf.get();
    gguf_set_arr_data(gguf, key::tensor_ranks, GGUF_TYPE_INT32, ranks.data(), ranks.size());
    gguf_set_arr_data(gguf, key::tensor_shapes, GGUF_TYPE_INT64, dims.data(), dims.size());
    write_metadata(target);
    // The original layout again, for the next mutant.
    dims.clear();
    for (const std::vector<std::int64_t>& shape : layout_->shapes) dims.insert(dims.end(), shape.begin(), shape.end());
    gguf_set_arr_data(gguf, key::tensor_ranks, GGUF_TYPE_INT32, layout_->ranks.data(), layout_->ranks.size());
    gguf_set_arr_data(gguf, key::tensor_shapes, GGUF_TYPE_INT64, dims.data(), dims.size());
}

// Changes the logical name list only; the tensor keeps its position, rank and shape.
void GgufPackageMutator::write_renamed(const std::string& tensor, const std::string& name,
                                       const fs::path& target) const {
    if (std::find(layout_->names.begin(), layout_->names.end(), tensor) == layout_->names.end()) {
        throw std::runtime_error("GGUF holds no tensor " + tensor);
    }
    const auto set_names = [&](const std::string& from, const std::string& to) {
        std::vector<const char*> names;
        // The pointers refer to strings in the layout and to the argument, which stay alive until
        // the library has copied them.
        for (const std::string& logical : layout_->names) names.push_back(logical == from ? to.c_str() : logical.c_str());
        gguf_set_arr_str(layout_->gguf.get(), key::tensor_names, names.data(), names.size());
    };
    set_names(tensor, name);
    write_metadata(target);
    // With both arguments equal the substitution changes nothing, which puts the original names
    // back.
    set_names("", "");
}

std::vector<std::string> GgufPackageMutator::embedded_files() const {
    const gguf_context* gguf = layout_->gguf.get();
    const std::int64_t id = gguf_find_key(gguf, key::embedded_files_names);
    std::vector<std::string> names;
    // Testing id in the condition makes a package without embedded files return an empty list
    // instead of failing.
    for (std::size_t i = 0; id >= 0 && i < gguf_get_arr_n(gguf, id); ++i) {
        names.emplace_back(gguf_get_arr_str(gguf, id, i));
    }
    return names;
}

// Replaces the contents of one embedded file and keeps the order of the files, so the name list
// needs no change. The new contents may have a different length.
void GgufPackageMutator::write_with_file(const std::string& name, const std::string& contents,
                                         const fs::path& target) const {
    gguf_context* gguf = layout_->gguf.get();
    const std::vector<std::string> names = embedded_files();
    const std::vector<std::uint64_t> offsets =
        array_of<std::uint64_t>(gguf, key::embedded_files_offsets, GGUF_TYPE_UINT64);
    const std::vector<std::uint8_t> data = array_of<std::uint8_t>(gguf, key::embedded_files_data, GGUF_TYPE_UINT8);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        throw std::runtime_error("GGUF embeds no file " + name);
    }
    // There is one more offset than there are files: file i occupies the bytes from offsets[i] up
    // to offsets[i + 1]. With offsets {0, 3, 5}, replacing the first file by 10 bytes gives {0,
    // 10, 12}.
    std::vector<std::uint64_t> new_offsets{0};
    std::vector<std::uint8_t> new_data;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            new_data.insert(new_data.end(), contents.begin(), contents.end());
        } else {
            new_data.insert(new_data.end(), data.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                            data.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
        }
        new_offsets.push_back(new_data.size());
    }
    gguf_set_arr_data(gguf, key::embedded_files_offsets, GGUF_TYPE_UINT64, new_offsets.data(), new_offsets.size());
    gguf_set_arr_data(gguf, key::embedded_files_data, GGUF_TYPE_UINT8, new_data.data(), new_data.size());
    write_metadata(target);
    gguf_set_arr_data(gguf, key::embedded_files_offsets, GGUF_TYPE_UINT64, offsets.data(), offsets.size());
    gguf_set_arr_data(gguf, key::embedded_files_data, GGUF_TYPE_UINT8, data.data(), data.size());
}

// Writes the context as it stands, so callers set their changed arrays before this and restore
// them after.
void GgufPackageMutator::write_metadata(const fs::path& target) const {
    const gguf_context* gguf = layout_->gguf.get();
    if (!gguf_write_to_file(gguf, target.c_str(), true)) {
        throw std::runtime_error("cannot write GGUF: " + target.string());
    }
    // Extends the file to the length its tensor entries call for, using the metadata size of this
    // copy, which may differ from the original's. The added bytes read as zero.
    fs::resize_file(target, gguf_get_meta_size(gguf) + layout_->data_bytes);
}

// Writes three broken copies next to each other and returns them with a description; a stem of
// "out/m" gives "out/m-cut.gguf" and so on. The original is only read.
std::vector<DamagedPackage> write_damaged_packages(const fs::path& original, const fs::path& stem) {
    const auto named = [&](const char* kind) { return fs::path(stem.string() + "-" + kind + ".gguf"); };
    std::vector<DamagedPackage> copies{{"cut short", named("cut")},
                                       {"a tensor recorded with its dims swapped", named("swapped")},
                                       {"a tensor missing", named("missing")}};
    fs::copy_file(original, copies[0].path, fs::copy_options::overwrite_existing);
    // Half the original length, so the end of the file is lost while the beginning stays intact.
    fs::resize_file(copies[0].path, fs::file_size(original) / 2);
    const GgufPackageMutator mutator(original);
    const std::vector<ShapeMutant> swaps = mutator.mutants({ShapeMutation::swapped});
    // The swapped copy needs a tensor whose dims are not all equal, and the renamed copy below
    // uses the same tensor.
    if (swaps.empty()) {
        throw std::runtime_error("GGUF holds no tensor with two unequal dims: " + original.string());
    }
    mutator.write(swaps.front(), copies[1].path);
    // Renaming is enough to make the tensor missing for a lookup by its logical name, without
    // removing its entry.
    mutator.write_renamed(swaps.front().tensor, swaps.front().tensor + ".renamed", copies[2].path);
    return copies;
}

}  // namespace model_writers
