/*
 * Presents part of a packed tensor source as a source of its own. make_prefixed_tensor_source
 * cleans the prefix and scans the source's tensors once to build a table from local to full names.
 * The view then translates each requested name through that table, forwards the call to the shared
 * source, and puts the local name back on results that carry one.
 */
#include "engine/assets/prefixed_tensor_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

// Turns "\vae\decoder/" into "vae/decoder"; slashes inside the prefix stay as they are. A prefix
// made of slashes only ends up empty and throws.
std::string normalise_prefix(std::string_view prefix) {
    std::string normal(prefix);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    normal.erase(0, normal.find_first_not_of('/'));
    // On an empty string find_last_not_of returns npos, and npos + 1 wraps to 0, so this erases
    // nothing and the check below sees the empty result.
    normal.erase(normal.find_last_not_of('/') + 1);
    if (normal.empty()) {
        throw std::runtime_error("packed tensor source prefix is empty");
    }
    return normal;
}

// Immutable after construction: names_ never changes, so lookups need no lock here. It shares
// ownership of the source and thereby keeps it alive.
class PrefixedTensorSourceView final : public TensorSource {
public:
    PrefixedTensorSourceView(TensorSourcePtr source, std::string prefix,
                             std::unordered_map<std::string, std::string> names)
        : source_(std::move(source)), prefix_(std::move(prefix)), names_(std::move(names)) {}

    using TensorSource::require_f32;

    const fs::path& source_path() const override { return source_->source_path(); }

    bool has_tensor(std::string_view name) const override { return names_.contains(std::string(name)); }

    TensorMetadata require_metadata(std::string_view name) const override {
        TensorMetadata metadata = source_->require_metadata(require_name(name));
        // The source answers with the full name; callers of the view expect the name they asked
        // for.
        metadata.name = name;
        return metadata;
    }

    std::vector<TensorMetadata> tensors() const override {
        return metadata_of_names(*this, names_);
    }

    // The release goes to the whole wrapped source, which other views may share.
    void release_storage() const override { source_->release_storage(); }

    RawTensorData require_tensor_data(std::string_view name) const override {
        RawTensorData raw = source_->require_tensor_data(require_name(name));
        raw.name = name;
        return raw;
    }

    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        return source_->require_f32(require_name(name), expected_shape);
    }

    // Only a name absent from the table gives nullopt. A tensor that is present goes through
    // require_f32, so the expected shape is still passed on for it.
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        const auto found = names_.find(std::string(name));
        if (found == names_.end()) {
            return std::nullopt;
        }
        return source_->require_f32(found->second, expected_shape);
    }

    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& shape) const override {
        source_->set_backend_tensor(tensor, require_name(name), storage, shape);
    }

    void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                const std::vector<std::int64_t>& shape) const override {
        source_->set_backend_tensor(tensor, require_name(name), TensorStorageType::f32, shape);
    }

    std::int64_t require_i64_scalar(std::string_view name) const override {
        return source_->require_i64_scalar(require_name(name));
    }

private:
    // Returns a reference into names_, valid as long as the view. The error gives the prefix and
    // the local name, which together make up the full name that was looked for.
    const std::string& require_name(std::string_view name) const {
        const auto found = names_.find(std::string(name));
        if (found == names_.end()) {
            throw std::runtime_error("missing tensor in namespace " + prefix_ + ": " + std::string(name));
        }
        return found->second;
    }

    TensorSourcePtr source_;
    std::string prefix_;
    // Local name to the full name in the source.
    std::unordered_map<std::string, std::string> names_;
};

}  // namespace

TensorSourcePtr make_prefixed_tensor_source(TensorSourcePtr source, std::string_view prefix) {
    if (!source) {
        throw std::runtime_error("prefixed tensor source requires a source");
    }
    if (prefix.empty()) {
        return source;
    }
    std::string normal = normalise_prefix(prefix);
    // The trailing slash keeps neighbours apart: prefix "vae" takes "vae/conv.weight" but not
    // "vae2/conv.weight".
    const std::string lead = normal + "/";
    std::unordered_map<std::string, std::string> names;
    for (TensorMetadata& record : source->tensors()) {
        if (record.name.starts_with(lead)) {
            // "vae/decoder/conv.weight" under "vae" becomes "decoder/conv.weight". The local name
            // must be cut out before record.name is moved into the table.
            std::string local = record.name.substr(lead.size());
            names.emplace(std::move(local), std::move(record.name));
        }
    }
    // A prefix that matches nothing fails here, at opening, and not at the first tensor lookup.
    if (names.empty()) {
        throw std::runtime_error("packed GGUF namespace does not exist: " + normal);
    }
    return std::make_shared<const PrefixedTensorSourceView>(std::move(source), std::move(normal), std::move(names));
}

}  // namespace engine::assets
