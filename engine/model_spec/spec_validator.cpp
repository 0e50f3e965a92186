/*
 * Checks a parsed specification field by field, against fixed name lists and against names
 * declared elsewhere in the same document. The presence of "schema_version" decides the depth:
 * with it the full set of sections is checked, without it just the family and the sources. Both
 * kinds share the source checks, so the resource loader can expect the same layout from either. In
 * a full document the order matters, because names collected from tasks, options and packages are
 * needed to check later sections. A label is extended at each level, so a message can point at the
 * exact field.
 */
#include "engine/model_spec/spec_validator.h"

#include "engine/model_spec/dependency_declaration.h"
#include "engine/model_spec/option_declaration.h"
#include "engine/model_spec/package_declaration.h"
#include "engine/model_spec/task_capabilities.h"

#include <array>
#include <string>

namespace engine::model_spec {
namespace {

using io::json::Value;

// Like the other lists here, a function-local static: built on the first call, then shared by
// reference for the rest of the program. A new category is accepted once it is added here.
const NameSet& categories() {
    static const NameSet names{"asr",         "tts",             "voice_conversion", "audio_generation",
                               "audio_tools", "speech_analysis", "community"};
    return names;
}

// "experimental" is more than a label: validate_v1 tells the package check when a document has
// this status.
const NameSet& statuses() {
    static const NameSet names{"supported", "community", "experimental", "wip", "unsupported"};
    return names;
}

const NameSet& run_modes() {
    static const NameSet names{"offline", "streaming"};
    return names;
}

// For "runtime.tags" only. The tags under "ui" have their own list and spelling, so "gguf" belongs
// here and "GGUF" there.
const NameSet& runtime_tags() {
    static const NameSet names{"gguf", "stream", "server", "cuda", "vulkan", "metal", "cpu"};
    return names;
}

// Shown to people as written; one of them holds a space.
const NameSet& ui_tags() {
    static const NameSet names{"ASR",   "TTS", "Clone", "VC",     "Align", "VAD",       "Diar",     "Codec", "Sep",
                               "Music", "SFX", "Edit",  "Design", "MIDI",  "Wake Word", "Classify", "GGUF",  "Stream"};
    return names;
}

// The keys of a source that hold resources. Each may be absent, and a source key outside this list
// is not reported.
constexpr std::array<std::string_view, 4> resource_kinds{"files", "optional_files", "tensors", "optional_tensors"};

// The root of "root:rest": the text before the first colon, which must not be the first
// character; the rest may be empty.
std::string reference_root(const std::string& reference, std::string_view path) {
    // The same rule the loader applies when it resolves a reference: "weights:model.bin" and
    // "weights:" both give "weights", while "model.bin" and ":model.bin" are refused.
    const auto colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) {
        fail(path, "invalid resource reference '" + reference + "'");
    }
    return reference.substr(0, colon);
}

void validate_sources(const Value& document, std::string_view label) {
    const std::string path = member_path(label, "sources");
    const Value& sources = require_spec_field(document, "sources", label);
    require_spec_array(sources, path);
    const auto& elements = sources.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // Sources are checked one at a time, so two with the same format pass; the loader then
        // uses the first that matches.
        validate_legacy_source(elements[i], element_path(path, i));
    }
}

void validate_ui(const Value& document, const NameSet& package_ids, std::string_view label) {
    const std::string path = member_path(label, "ui");
    const Value& ui = require_spec_field(document, "ui", label);
    require_spec_object(ui, path);

    const std::string recommended_path = member_path(path, "recommended_package");
    // Required as soon as the document declares a package. With no packages it may be left out,
    // and giving one fails, since no id can match an empty set.
    if (const Value* recommended = ui.find("recommended_package")) {
        const std::string& id = require_spec_string(*recommended, recommended_path);
        if (package_ids.count(id) == 0) {
            fail(recommended_path, "unknown package '" + id + "'");
        }
    } else if (!package_ids.empty()) {
        fail(recommended_path, "missing required field");
    }
    // May be absent, but an explicit null is refused just like a string.
    if (const Value* min_vram = ui.find("min_vram_gb"); min_vram != nullptr && !min_vram->is_number()) {
        fail(member_path(path, "min_vram_gb"), "expected number");
    }
    validate_string_array(require_spec_field(ui, "tags", path), &ui_tags(), member_path(path, "tags"), "UI tag");
    // No list is passed for the docs, as their paths are free text, unlike the tags above.
    validate_string_array(require_spec_field(ui, "docs", path), nullptr, member_path(path, "docs"), "doc path");
    validate_optional_spec_string(ui, "summary", path);
}

}  // namespace

// Wider than what the resource loader selects: it looks only for "gguf" or "safetensors", so a
// source marked "onnx" passes validation but is not picked there.
const NameSet& source_formats() {
    static const NameSet names{"safetensors", "gguf", "onnx", "ggml", "pytorch", "rknn"};
    return names;
}

void validate_spec(const Value& document, std::string_view label) {
    require_spec_object(document, label);
    // The key's presence alone decides, so an explicit null counts as a wrong version and not as a
    // legacy document. The type is tested before the conversion, which lets a string such as "1"
    // get the plain "expected 1" message.
    if (const Value* version = document.find("schema_version")) {
        // A fractional number is refused by the integer conversion itself, with its own text.
        if (!version->is_number() || version->as_i64() != 1) {
            fail(member_path(label, "schema_version"), "expected 1");
        }
        validate_v1(document, label);
        return;
    }
    // Legacy documents carry no version and need only what finding the files takes; other members
    // are not looked at.
    require_spec_string_member(document, "family", label);
    validate_sources(document, label);
}

void validate_v1(const Value& document, std::string_view label) {
    // A reference into the document, kept because the options and dependencies checks below need
    // the family as well.
    const std::string& family = require_spec_string_member(document, "family", label);
    require_spec_string_member(document, "display_name", label);
    validate_enum(require_spec_string_member(document, "category", label), categories(),
                  member_path(label, "category"), "category");
    const std::string& status = require_spec_string_member(document, "status", label);
    validate_enum(status, statuses(), member_path(label, "status"), "status");

    // The set is kept, unlike those for modes and languages, because the capabilities are checked
    // against the tasks declared here.
    const NameSet document_tasks = validate_nonempty_string_set(require_spec_field(document, "tasks", label),
                                                                &tasks(), member_path(label, "tasks"), "task");
    validate_nonempty_string_set(require_spec_field(document, "modes", label), &run_modes(),
                                 member_path(label, "modes"), "mode");
    // Languages have no fixed list, so none is passed.
    validate_nonempty_string_set(require_spec_field(document, "languages", label), nullptr,
                                 member_path(label, "languages"), "language");

    const std::string runtime_path = member_path(label, "runtime");
    const Value& runtime = require_spec_field(document, "runtime", label);
    require_spec_object(runtime, runtime_path);
    validate_string_array(require_spec_field(runtime, "tags", runtime_path), &runtime_tags(),
                          member_path(runtime_path, "tags"), "runtime tag");

    validate_capabilities(require_spec_field(document, "capabilities", label), document_tasks,
                          member_path(label, "capabilities"));

    // Has to run before the dependencies are checked, since they are validated against the options
    // declared here.
    const DeclaredOptions declared =
        validate_options_section(require_spec_field(document, "options", label), family, member_path(label, "options"));

    // Stays false when "package_defaults" is absent or has no "download". The package check needs
    // to know whether the document supplies a shared download, so this is settled before any
    // package is looked at.
    bool has_default_download = false;
    if (const Value* defaults = document.find("package_defaults")) {
        has_default_download = defaults->find("download") != nullptr;
        const std::string defaults_path = member_path(label, "package_defaults");
        require_spec_object(*defaults, defaults_path);
        if (has_default_download) {
            validate_download(*defaults->find("download"), member_path(defaults_path, "download"));
        }
    }

    // Returns the declared package ids, which validate_ui needs to confirm the recommended
    // package; the user interface section therefore comes later.
    const NameSet package_ids = validate_packages(require_spec_field(document, "packages", label),
                                                  member_path(label, "packages"), has_default_download,
                                                  status == "experimental");
    validate_dependencies(require_spec_field(document, "dependencies", label), family, declared,
                          member_path(label, "dependencies"));
    validate_ui(document, package_ids, label);
    validate_sources(document, label);
}

// Checks one element of "sources", for current documents as well as legacy ones. It looks at shape
// and names only; whether the files exist is found out at load time.
void validate_legacy_source(const Value& source, std::string_view path) {
    require_spec_object(source, path);
    validate_enum(require_spec_string_member(source, "format", path), source_formats(), member_path(path, "format"),
                  "format");

    const std::string roots_path = member_path(path, "roots");
    const Value& roots = require_spec_field(source, "roots", path);
    require_spec_object(roots, roots_path);
    // Only the name and the string are checked here. Whether a location stays below its base and
    // exists depends on the model path, so the loader decides that.
    for (const auto& [root, location] : roots.as_object()) {
        if (root.empty()) {
            fail(roots_path, "root id must not be empty");
        }
        require_spec_string(location, member_path(roots_path, root));
    }

    for (std::string_view kind : resource_kinds) {
        const Value* resources = source.find(std::string(kind));
        if (resources == nullptr) {
            continue;
        }
        const std::string kind_path = member_path(path, kind);
        require_spec_object(*resources, kind_path);
        for (const auto& [id, reference] : resources->as_object()) {
            if (id.empty()) {
                fail(kind_path, "resource id must not be empty");
            }
            const std::string at = member_path(kind_path, id);
            std::string root;
            // Both forms are accepted for all four kinds: a plain "root:rest" string, or an object
            // whose "source" holds one. Only the object form can carry a "prefix".
            if (reference.is_string()) {
                root = reference_root(reference.as_string(), at);
            } else if (reference.is_object()) {
                const std::string source_path = member_path(at, "source");
                root = reference_root(require_spec_string_member(reference, "source", at), source_path);
                validate_optional_spec_string(reference, "prefix", at);
            } else {
                fail(at, "expected object");
            }
            // The root must be declared in this same source, as roots are not shared between
            // sources. With only "weights" declared, "config:a.json" fails here with "unknown root
            // 'config'", before any file is looked for.
            if (roots.find(root) == nullptr) {
                fail(at, "unknown root '" + root + "'");
            }
        }
    }
}

}  // namespace engine::model_spec
