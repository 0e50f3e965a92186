/*
 * Loads a voice model through a registry and answers questions about it. Loading fills a handle
 * with shares of the registry and the loaded model, plus the request that was used. Capability and
 * metadata queries read the loaded model, whereas option queries go back to the registry with the
 * stored request and keep the resulting inspection in the handle. Queries that return a plain
 * value turn exceptions into zero or an empty text, while calls that return a status translate
 * them into the thread's last error.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/capi/vocalith_handles.h"

using namespace engine::capi;

namespace {

// Inspects on first use and returns a reference into the inspection stored in the handle, so the
// list lives as long as the handle. If the inspection throws, the optional stays empty and the
// next call tries again. The inspection comes before the scope check, so even an unknown scope
// triggers it.
const std::vector<rt::CliOptionInfo>& options_for(vocalith_model& model, vocalith_option_scope scope) {
    if (!model.inspection) model.inspection = model.registry->inspect(model.request);
    const rt::ModelCliInterface& cli = model.inspection->cli;
    // The unsigned cast sends negative scopes to the default branch as well: -1 becomes a huge
    // value, not a match for 0, 1 or 2.
    switch (static_cast<unsigned>(scope)) {
    case 0:
        return cli.request_options;
    case 1:
        return cli.session_options;
    case 2:
        return cli.load_options;
    default:
        throw std::invalid_argument("unknown option scope");
    }
}

// A capability flag of the loaded model; 0 for null or when the model cannot say.
template <typename Read>
int capability_flag(const vocalith_model* model, Read&& read) noexcept {
    if (model == nullptr) return 0;
    try {
        return read(model->model->capabilities()) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" {

// ---- Models -------------------------------------------------------------------------------

vocalith_status vocalith_model_load(vocalith_registry* registry, const char* model_path,
                                    const vocalith_load_settings* settings, const vocalith_options* options,
                                    vocalith_model** out_model) {
    if (registry == nullptr || model_path == nullptr || out_model == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "registry, model_path and out_model must be non-null");
    }
    *out_model = nullptr;
    // The output is already null here, so a failed load leaves no stale handle behind. Exceptions
    // become VOCALITH_LOAD_FAILED, except that out-of-memory and invalid-argument ones keep their
    // own status.
    return guarded(VOCALITH_LOAD_FAILED, [&] {
        // Refused before anything is allocated for the model.
        const char* hint = settings == nullptr ? nullptr : settings->family;
        if (hint != nullptr && !registry->registry->supports_family(hint)) {
            return fail(VOCALITH_UNSUPPORTED_FAMILY, ("unsupported family: " + std::string(hint)).c_str());
        }
        // Owned by the smart pointer until release at the end, so an exception on the way frees
        // the half-filled handle.
        auto handle = std::make_unique<vocalith_model>();
        handle->registry = registry->registry;
        rt::ModelLoadRequest& request = handle->request;
        request.model_path = model_path;
        if (settings != nullptr) {
            if (settings->family != nullptr) request.family = settings->family;
            if (settings->config != nullptr) request.config = settings->config;
            if (settings->weights != nullptr) request.weight = settings->weights;
            if (settings->model_spec_override != nullptr) request.spec_override = settings->model_spec_override;
        }
        request.options = copy_options(options);
        // Must exist before the load, because it gathers the files opened while it is in scope;
        // the handle then keeps only weak references, which do not hold those files open.
        engine::io::FileSealScope opened;
        handle->model = handle->registry->load(request);
        handle->files_to_seal = opened.take();
        *out_model = handle.release();
        return VOCALITH_OK;
    });
}

void vocalith_model_free(vocalith_model* model) {
    delete model;
}

const char* vocalith_model_family(const vocalith_model* model) {
    if (model == nullptr) return k_empty;
    try {
        return model->model->metadata().family.c_str();
    } catch (...) {
        return k_empty;
    }
}

const char* vocalith_model_description(const vocalith_model* model) {
    if (model == nullptr) return k_empty;
    try {
        return model->model->metadata().description.c_str();
    } catch (...) {
        return k_empty;
    }
}

int vocalith_model_supports(const vocalith_model* model, const char* task, const char* mode) {
    if (model == nullptr || task == nullptr || mode == nullptr) return 0;
    try {
        const rt::VoiceTaskKind kind = rt::parse_voice_task_kind(task);
        const rt::RunMode run_mode = rt::parse_run_mode(mode);
        for (const rt::TaskCapability& capability : model->model->capabilities().tasks) {
            // Keeps searching after a task matches without the wanted mode, so a task listed
            // twice, once with offline and once with streaming, supports both.
            if (capability.task != kind) continue;
            for (const rt::RunMode offered : capability.modes) {
                if (offered == run_mode) return 1;
            }
        }
    } catch (...) {
    }
    return 0;
}

int vocalith_model_supports_timestamps(const vocalith_model* model) {
    return capability_flag(model, [](const rt::CapabilitySet& set) { return set.supports_timestamps; });
}

int vocalith_model_supports_speaker_reference(const vocalith_model* model) {
    return capability_flag(model, [](const rt::CapabilitySet& set) { return set.supports_speaker_reference; });
}

int vocalith_model_supports_style_condition(const vocalith_model* model) {
    return capability_flag(model, [](const rt::CapabilitySet& set) { return set.supports_style_condition; });
}

size_t vocalith_model_language_count(const vocalith_model* model) {
    if (model == nullptr) return 0;
    try {
        return model->model->capabilities().languages.size();
    } catch (...) {
        return 0;
    }
}

vocalith_status vocalith_model_language(const vocalith_model* model, size_t index, const char** out_language) {
    if (model == nullptr || out_language == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "model and out_language must be non-null");
    }
    // Not run through guarded, so a successful call leaves the thread's earlier last error in
    // place.
    try {
        const std::vector<std::string>& languages = model->model->capabilities().languages;
        if (index >= languages.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "language index out of range");
        *out_language = languages[index].c_str();
        return VOCALITH_OK;
    } catch (...) {
        return translate_current_exception(VOCALITH_RUNTIME_ERROR);
    }
}

// A count of 0 can mean an empty list or a failure, and the last error is not set here. Calling
// vocalith_model_option with index 0 tells them apart: it reports either the index or the
// underlying error.
size_t vocalith_model_option_count(vocalith_model* model, vocalith_option_scope scope) {
    if (model == nullptr) return 0;
    try {
        return options_for(*model, scope).size();
    } catch (...) {
        return 0;
    }
}

vocalith_status vocalith_model_option(vocalith_model* model, vocalith_option_scope scope, size_t index,
                                      const char** out_name, const char** out_type, const char** out_description,
                                      const char** out_default, const char** out_min, const char** out_max,
                                      int* out_required) {
    if (model == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "model must be non-null");
    return guarded([&] {
        const std::vector<rt::CliOptionInfo>& list = options_for(*model, scope);
        if (index >= list.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "option index out of range");
        const rt::CliOptionInfo& option = list[index];
        // An absent default or bound reads as an empty text, the same as one that is present but
        // empty.
        const auto text_or_empty = [](const std::optional<std::string>& text) {
            return text ? text->c_str() : k_empty;
        };
        if (out_name != nullptr) *out_name = option.name.c_str();
        if (out_type != nullptr) *out_type = option.type.c_str();
        if (out_description != nullptr) *out_description = option.description.c_str();
        if (out_default != nullptr) *out_default = text_or_empty(option.default_value);
        if (out_min != nullptr) *out_min = text_or_empty(option.min_value);
        if (out_max != nullptr) *out_max = text_or_empty(option.max_value);
        if (out_required != nullptr) *out_required = option.required ? 1 : 0;
        return VOCALITH_OK;
    });
}

}  // extern "C"
