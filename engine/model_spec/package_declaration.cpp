/*
 * Validates the packages array of a model specification and the download descriptors inside it.
 * validate_packages walks the array once, checking each package's own members first and then the
 * rules that span packages: unique ids and a single default. It hands each download it finds to
 * validate_download, where the kind selects which further members are required. The first
 * violation throws with the path of the offending member, so the returned id set describes a fully
 * checked array.
 */
#include "engine/model_spec/package_declaration.h"

#include "engine/model_spec/spec_validator.h"

namespace engine::model_spec {
namespace {

using io::json::Value;

// Absent is fine and so is an empty array, but a present member of any other kind fails, null
// included.
void validate_optional_string_array(const Value& object, std::string_view name, std::string_view path) {
    if (const Value* member = object.find(std::string(name))) {
        validate_string_array(*member, nullptr, member_path(path, name), name);
    }
}

}  // namespace

// Compared exactly, case included: "q8_0" is accepted and "Q8_0" is not.
const NameSet& package_precisions() {
    static const NameSet precisions{"native", "orig",    "f32",    "f16",     "bf16",   "q8_0",
                                    "q6_k",   "q5_k_m",  "q5_k_s", "q4_k_m",  "q4_k_s", "q4_k",
                                    "q4_0",   "q3_k_m",  "q3_k_s", "q2_k",    "q3_k",   "iq2_xxs",
                                    "iq2_xs", "iq2_s",   "iq3_xxs", "iq3_s",  "iq4_nl", "iq4_xs"};
    return precisions;
}

// validate_download has a branch for each of these except "unsupported", which its final else
// handles; a kind added here needs a branch there too.
const NameSet& download_kinds() {
    static const NameSet kinds{"huggingface_snapshot", "modelscope_snapshot", "local_snapshot", "converter",
                               "unsupported"};
    return kinds;
}

NameSet validate_packages(const Value& packages, std::string_view path, bool has_default_download,
                          bool experimental) {
    require_spec_array(packages, path);
    const auto& elements = packages.as_array();
    if (elements.empty()) {
        // Returns before the default rule at the end of the function, which an empty array could
        // not meet.
        if (!experimental) {
            fail(path, "packages must not be empty unless status is experimental");
        }
        return {};
    }
    NameSet ids;
    bool seen_default = false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Value& package = elements[i];
        const std::string at = element_path(path, i);
        require_spec_object(package, at);
        const std::string& id = require_spec_string_member(package, "id", at);
        require_spec_string_member(package, "display_name", at);
        validate_enum(require_spec_string_member(package, "format", at), source_formats(), member_path(at, "format"),
                      "format");
        validate_enum(require_spec_string_member(package, "precision", at), package_precisions(),
                      member_path(at, "precision"), "precision");
        require_spec_string_member(package, "target_directory", at);

        const std::string files_path = member_path(at, "files");
        const Value& files = require_spec_field(package, "files", at);
        validate_string_array(files, nullptr, files_path, "file");
        // validate_string_array accepts an empty array, so emptiness is refused separately.
        if (files.as_array().empty()) {
            fail(files_path, "files must not be empty");
        }

        const std::string default_path = member_path(at, "default");
        // The pointer is kept for the count of defaults below, where an absent member and an
        // explicit false mean the same.
        const Value* is_default = package.find("default");
        if (is_default != nullptr) {
            require_spec_bool(*is_default, default_path);
        }

        const std::string download_path = member_path(at, "download");
        // A package's own descriptor is validated even when the document has a default one; the
        // default only excuses its absence.
        if (const Value* download = package.find("download")) {
            validate_download(*download, download_path);
        } else if (!has_default_download) {
            fail(download_path, "missing package download and package_defaults.download");
        }

        validate_optional_spec_string(package, "strip_prefix", at);
        validate_optional_spec_string(package, "description", at);

        // insert reports false when the id is already in the set. With ids "a", "b", "a" the error
        // lands on element 2, the later occurrence.
        if (!ids.insert(id).second) {
            fail(member_path(at, "id"), "duplicate package id '" + id + "'");
        }
        // as_bool is valid here because the kind was checked above. The second package marked true
        // is the one reported.
        if (is_default != nullptr && is_default->as_bool()) {
            if (seen_default) {
                fail(default_path, "only one package can be default");
            }
            seen_default = true;
        }
    }
    // Holds for a single package too: it must carry "default": true and is not taken as the
    // default by being alone.
    if (!seen_default) {
        fail(path, "one package must be marked default");
    }
    return ids;
}

// Also works on a descriptor outside the packages array, as it needs nothing but the value and its
// path.
void validate_download(const Value& descriptor, std::string_view path) {
    require_spec_object(descriptor, path);
    const std::string& kind = require_spec_string_member(descriptor, "kind", path);
    validate_enum(kind, download_kinds(), member_path(path, "kind"), "download kind");

    // Both hub kinds share one layout: only repo is required, and the other members are checked
    // when present.
    if (kind == "huggingface_snapshot" || kind == "modelscope_snapshot") {
        require_spec_string_member(descriptor, "repo", path);
        validate_optional_spec_string(descriptor, "revision", path);
        validate_optional_string_array(descriptor, "include", path);
        validate_optional_string_array(descriptor, "exclude", path);
        validate_optional_spec_string(descriptor, "strip_prefix", path);
        if (const Value* gated = descriptor.find("gated")) {
            require_spec_bool(*gated, member_path(path, "gated"));
        }
    } else if (kind == "local_snapshot") {
        require_spec_string_member(descriptor, "path", path);
        validate_optional_string_array(descriptor, "include", path);
    } else if (kind == "converter") {
        require_spec_string_member(descriptor, "converter", path);
        require_spec_string_member(descriptor, "description", path);
    } else {
        require_spec_string_member(descriptor, "reason", path);
    }
}

}  // namespace engine::model_spec
