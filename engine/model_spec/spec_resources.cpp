/*
 * Turns a model path and a specification into concrete file paths, either gathered in a bundle or
 * returned as a list. Both routes start in require_selected_source, which parses the document,
 * picks the entry of "sources" whose format fits the model path and resolves that entry's named
 * roots. Its resource maps are then walked, required ones before optional ones, and each
 * "root:rest" reference is joined to its root. A GGUF may have its roots in an unpacked folder, so
 * the lease on that folder travels with the selection and is handed on to the bundle. Errors are
 * rethrown with the description of the document in use.
 */
#include "engine/model_spec/spec_resources.h"

#include "engine/assets/model_directory.h"
#include "engine/io/files.h"
#include "engine/io/json.h"
#include "engine/model_spec/spec_checks.h"
#include "engine/model_spec/spec_lookup.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace engine::model_spec {
namespace {

namespace fs = std::filesystem;
using io::json::Value;
using RootMap = std::unordered_map<std::string, fs::path>;

// The source chosen for a model path, with its roots resolved.
struct SelectedSource {
    // The directory that relative root locations were resolved against: the prepared one for a
    // GGUF, the model's own for safetensors.
    fs::path root;
    // Held while the root is an unpacked folder of embedded files.
    std::shared_ptr<const assets::SidecarFolderLease> root_lease;
    // A copy, because the parsed document is local to require_selected_source and gone once that
    // returns.
    Value source;
    // Root name to weakly canonical path. Each one existed when it was resolved, and it may be a
    // single file rather than a directory.
    RootMap roots;
    std::string description;
    std::string format;
};

fs::path resolve_model_root(const fs::path& model_path) {
    if (io::is_existing_directory(model_path)) {
        return fs::weakly_canonical(model_path);
    }
    if (io::is_existing_file(model_path)) {
        // Made absolute first, since the parent of a bare "model.gguf" would otherwise be an empty
        // path.
        return fs::weakly_canonical(fs::absolute(model_path).parent_path());
    }
    throw std::runtime_error("model path does not exist: " + model_path.string());
}

const std::string& require_source_format(const Value& source) {
    return source.require("format").as_string();
}

// A specification read from beside a model or from inside its GGUF is outside input: a path
// it names must stay below the directory it is relative to.
bool stays_inside(const fs::path& relative) {
    // Joining a base with a path that has a root would drop the base, so "/data/x" is refused
    // before any joining.
    if (relative.has_root_path()) {
        return false;
    }
    // Normalizing folds inner dots first: "a/../b" becomes "b" and passes, while "a/../../b"
    // becomes "../b" and is refused. Only a whole leading ".." component counts, so a file named
    // "..data" passes. An empty path names the base itself, and testing for it first keeps begin()
    // from being dereferenced on nothing.
    const fs::path normal = relative.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

RootMap resolve_source_roots(const fs::path& base, const Value& source, const std::optional<fs::path>& gguf_path) {
    RootMap roots;
    for (const auto& [name, value] : source.require("roots").as_object()) {
        const std::string& location = value.as_string();
        fs::path root;
        // This exact location stands for the GGUF file itself. It skips the stays_inside test
        // because the path comes from the model path, not from the document.
        if (location == "$gguf") {
            if (!gguf_path) {
                throw std::runtime_error("model source requires a GGUF root: " + name);
            }
            root = *gguf_path;
        } else {
            if (!stays_inside(location)) {
                throw std::runtime_error("invalid model resource root: " + name + "=" + location);
            }
            root = base / location;
        }
        // Checked for each declared root, even one that no resource refers to, so a single missing
        // root fails the whole selection.
        if (!io::is_existing_directory(root) && !io::is_existing_file(root)) {
            throw std::runtime_error("missing model root: " + name + "=" + root.string());
        }
        roots.emplace(name, fs::weakly_canonical(root));
    }
    return roots;
}

fs::path resolve_resource_ref(const RootMap& roots, const std::string& reference) {
    // The first colon splits the reference: "weights:a:b.bin" gives root "weights" and rest
    // "a:b.bin". Whether the result exists is left to the callers, as they treat required and
    // optional resources differently.
    const std::size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::runtime_error("invalid model resource reference: " + reference);
    }
    const std::string root_name = reference.substr(0, colon);
    const std::string rest = reference.substr(colon + 1);
    const auto root = roots.find(root_name);
    if (root == roots.end()) {
        throw std::runtime_error("unknown model resource root: " + root_name);
    }
    // "weights:" means the root itself, which is how a root that is a file, such as "$gguf", gets
    // named. Joining an empty rest instead would add a trailing separator to the path.
    if (rest.empty()) {
        return root->second;
    }
    if (!stays_inside(rest)) {
        throw std::runtime_error("invalid model resource reference: " + reference);
    }
    return root->second / rest;
}

// A plain reference, or an object with "source" and an optional name "prefix".
fs::path resolve_tensor_source_ref(const RootMap& roots, const Value& value, std::string& prefix) {
    // Callers reuse one string for a whole map, so without this a plain reference would inherit
    // the prefix of the entry before it.
    prefix.clear();
    if (value.is_string()) {
        return resolve_resource_ref(roots, value.as_string());
    }
    const Value* source = value.find("source");
    if (source == nullptr) {
        throw std::runtime_error("model tensor source object requires source");
    }
    if (const Value* name_prefix = value.find("prefix")) {
        prefix = name_prefix->as_string();
    }
    return resolve_resource_ref(roots, source->as_string());
}

// The source whose format fits what lies at the model path.
SelectedSource require_selected_source(const fs::path& model_path, const fs::path& spec_path) {
    const fs::path model_root = resolve_model_root(model_path);
    SelectedSource selected;
    selected.description = detail::model_spec_description(spec_path);
    Value spec;
    try {
        spec = detail::parse_model_spec(spec_path, true);
    } catch (const std::exception& error) {
        throw std::runtime_error("failed to parse " + selected.description + ": " + error.what());
    }

    // Safetensors is the fallback when no GGUF is found. A directory with several GGUF files and
    // no clear choice, say "a.gguf" and "b.gguf", throws instead of quietly falling back.
    std::string wanted = "safetensors";
    if (detail::is_gguf_file(model_path) || assets::find_directory_gguf(model_path)) {
        wanted = "gguf";
    } else if (const auto files = assets::directory_gguf_files(model_path); files.size() >= 2) {
        throw std::runtime_error(detail::ambiguous_directory_gguf_message(model_path, files));
    }
    const Value* source = nullptr;
    // The first source with the wanted format wins; later ones of the same format are ignored.
    for (const Value& candidate : spec.require("sources").as_array()) {
        if (require_source_format(candidate) == wanted) {
            source = &candidate;
            break;
        }
    }
    if (source == nullptr) {
        throw std::runtime_error("no " + wanted + " model source in " + selected.description);
    }

    const bool gguf = wanted == "gguf";
    try {
        if (gguf) {
            assets::PreparedModelDirectory prepared = assets::prepare_model_directory(model_path, "model.gguf");
            // The roots must be resolved before the next statement moves the directory out of
            // prepared.
            selected.roots = resolve_source_roots(prepared.model_directory, *source, prepared.gguf_file);
            selected.root = std::move(prepared.model_directory);
            selected.root_lease = std::move(prepared.folder_lease);
        } else {
            // Without a GGUF path, a safetensors source that declares a "$gguf" root fails here.
            selected.roots = resolve_source_roots(model_root, *source, std::nullopt);
            selected.root = model_root;
        }
    } catch (const std::exception& error) {
        throw std::runtime_error("failed to select " + std::string(gguf ? "GGUF" : "safetensors") + " source from " +
                                 selected.description + ": " + error.what());
    }
    selected.source = *source;
    selected.format = std::move(wanted);
    return selected;
}

void add_files(assets::ResourceBundle& bundle, const SelectedSource& selected, const std::string& key,
               bool required) {
    const Value* files = present_member(selected.source, key);
    if (files == nullptr) {
        return;
    }
    for (const auto& [id, reference] : files->as_object()) {
        const fs::path path = resolve_resource_ref(selected.roots, reference.as_string());
        // A directory does not count as an existing file. A missing optional file is skipped
        // without a message.
        if (io::is_existing_file(path)) {
            bundle.add_file(id, path);
        } else if (required) {
            throw std::runtime_error("missing model package file '" + id + "': " + path.string());
        }
    }
}

void add_tensor_sources(assets::ResourceBundle& bundle, const SelectedSource& selected, const std::string& key,
                        bool required) {
    const Value* tensors = present_member(selected.source, key);
    if (tensors == nullptr) {
        return;
    }
    std::string prefix;
    for (const auto& [id, value] : tensors->as_object()) {
        const fs::path path = resolve_tensor_source_ref(selected.roots, value, prefix);
        if (io::is_existing_file(path)) {
            bundle.add_tensor_source(id, path, prefix);
        } else if (required) {
            throw std::runtime_error("missing model tensor source '" + id + "': " + path.string());
        }
    }
}

// Here required means "list it even if it is missing", so a caller can see what a model still
// lacks; optional entries appear only when they exist.
std::vector<assets::ResourceFile> resources_from_resource_map(const RootMap& roots, const Value* object,
                                                              bool required) {
    std::vector<assets::ResourceFile> resources;
    if (object == nullptr || object->is_null()) {
        return resources;
    }
    const Value::Object& members = object->as_object();
    resources.reserve(members.size());
    std::string prefix;
    for (const auto& [id, value] : members) {
        // The prefix is parsed along with the reference but dropped, as the listing holds only an
        // id and a path.
        const fs::path path = resolve_tensor_source_ref(roots, value, prefix);
        if (required || io::is_existing_file(path)) {
            resources.push_back({id, fs::weakly_canonical(path)});
        }
    }
    return resources;
}

}  // namespace

assets::ResourceBundle load_resource_bundle(const fs::path& model_path, const fs::path& spec_path) {
    // Kept outside the try block because selection errors already name the document and would
    // otherwise be wrapped twice.
    const SelectedSource selected = require_selected_source(model_path, spec_path);
    try {
        assets::ResourceBundle bundle(selected.root);
        // The selection is destroyed on return, so the bundle has to take over the lease for its
        // paths to stay usable.
        bundle.hold_folder(selected.root_lease);
        add_files(bundle, selected, "files", true);
        add_files(bundle, selected, "optional_files", false);
        add_tensor_sources(bundle, selected, "tensors", true);
        add_tensor_sources(bundle, selected, "optional_tensors", false);
        // The root may be the folder of unpacked sidecar files; model-relative paths still mean
        // the model's own directory.
        bundle.set_model_directory(resolve_model_root(model_path));
        return bundle;
    } catch (const std::exception& error) {
        throw std::runtime_error("failed to load model resources using " + selected.description + " source '" +
                                 selected.format + "': " + error.what());
    }
}

assets::ResourceBundle load_resource_bundle_for_family(const fs::path& model_path, std::string_view family) {
    // The scope must cover the load as well as the lookup: the lookup may return
    // "@gguf/<family>.json", which is read back through the thread's active GGUF. Passing the
    // current override along keeps it in force while the model path changes.
    const ScopedSpecOverride scope(detail::active_spec_override(), model_path);
    return load_resource_bundle(model_path, default_package_spec_path(family));
}

std::vector<assets::ResourceFile> discover_resources(const fs::path& model_path, const fs::path& spec_path,
                                                     ResourceKind kind) {
    const SelectedSource selected = require_selected_source(model_path, spec_path);
    const bool files = kind == ResourceKind::files;
    try {
        std::vector<assets::ResourceFile> resources =
            resources_from_resource_map(selected.roots, selected.source.find(files ? "files" : "tensors"), true);
        std::vector<assets::ResourceFile> optional = resources_from_resource_map(
            selected.roots, selected.source.find(files ? "optional_files" : "optional_tensors"), false);
        // Appended after the required entries, so the list keeps required resources first.
        resources.insert(resources.end(), std::make_move_iterator(optional.begin()),
                         std::make_move_iterator(optional.end()));
        return resources;
    } catch (const std::exception& error) {
        throw std::runtime_error("failed to discover model resources using " + selected.description + " source '" +
                                 selected.format + "': " + error.what());
    }
}

}  // namespace engine::model_spec
