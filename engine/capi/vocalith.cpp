/*
 * Implements a C interface over the engine's C++ runtime. A registry loads models, a model creates
 * sessions, and a session turns requests into results or stream events; these reach the caller as
 * opaque handles, released by their own free functions. Calls into models and sessions run inside
 * guarded or a similar catch, which turns exceptions into a status and a per-thread error text, or
 * into a neutral answer. Result and event getters lend pointers into their handle, which end with
 * it. Output handles are set to null before the work and filled only once it has succeeded.
 */
#include "engine/capi/vocalith.h"

#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/capi/additional_loaders.h"
#include "engine/core/backend_config.h"
#include "engine/core/cancellation.h"
#include "engine/debug/logging.h"
#include "engine/runtime/default_loaders.h"
#include "engine/runtime/invalid_request_error.h"
#include "engine/runtime/loaded_voice_model.h"
#include "engine/runtime/model_registry.h"
#include "engine/runtime/session_options.h"
#include "engine/runtime/task_kind.h"
#include "engine/runtime/task_request.h"
#include "engine/runtime/task_result.h"
#include "engine/runtime/voice_task_session.h"

namespace rt = engine::runtime;

// Handles. Members that must outlive others come first: a session's engine session is
// released before its share of the loaded model, and a model before its registry.

struct vocalith_options {
    // Built up by vocalith_options_set and copied by model loading and session creation, so the
    // caller may change or free the options handle afterwards.
    rt::OptionMap values;
};

struct vocalith_registry {
    // Shared with the models loaded from it and with their sessions, so freeing the registry
    // handle does not take the registry from under them.
    std::shared_ptr<const rt::ModelRegistry> registry;
    // Copied once at creation, so the pointers vocalith_registry_family gives out stay put until
    // the handle is freed.
    std::vector<std::string> families;
};

struct vocalith_model {
    std::shared_ptr<const rt::ModelRegistry> registry;
    std::shared_ptr<const rt::ILoadedVoiceModel> model;
    // Kept after loading because options_for passes the same request to inspect later.
    rt::ModelLoadRequest request;
    // Empty until options are first asked for; then kept, since vocalith_model_option hands out
    // pointers into it.
    std::optional<rt::ModelInspection> inspection;
};

// Holds shares of the model and the registry beside the engine session, so it can outlive the
// handles it was made from.
struct vocalith_session {
    std::shared_ptr<const rt::ModelRegistry> registry;
    std::shared_ptr<const rt::ILoadedVoiceModel> model;
    std::unique_ptr<rt::IVoiceTaskSession> session;
    // The session's interfaces, found once so a call does no lookup.
    rt::IOfflineVoiceTaskSession* offline = nullptr;
    rt::IStreamingVoiceTaskSession* streaming = nullptr;
    // The mode asked for at creation. It decides which calls are allowed, separately from which
    // interfaces the session object turns out to have.
    rt::RunMode mode = rt::RunMode::offline;
    // A copy, so vocalith_session_family can return its text without calling the engine.
    std::string family;
    // Null means no cancel check, and session_guarded then installs no scope.
    vocalith_cancel_callback cancel = nullptr;
    void* cancel_user = nullptr;
};

// Filled piece by piece by the setters and only read by prepare, run and stream start, so one
// request can serve several runs.
struct vocalith_request {
    rt::TaskRequest request;
};

struct vocalith_result {
    rt::TaskResult result;
    // Results made by a run or a finished stream belong to the caller and keep this true; the one
    // inside an event has it false.
    bool owned = true;
};

// A stream event presented as a partial result plus voice activity, so the ordinary result getters
// can read its audio, text, words and the rest.
struct vocalith_event {
    vocalith_result part{{}, false};
    std::vector<rt::VoiceActivityEvent> voice_activity;
    bool final = false;
};

namespace {

constexpr const char* k_empty = "";

// Status texts by value.
constexpr const char* k_status_texts[] = {
    "ok",           "invalid argument", "unsupported family", "load failed",
    "runtime error", "out of memory",   "index out of range", "not available",
};

// One text per thread, so a failure on one thread never overwrites the text another thread is
// about to read.
thread_local std::string g_last_error;

// Never throws: a text that cannot be copied leaves the last error empty rather than stale.
vocalith_status fail(vocalith_status status, const char* text) noexcept {
    try {
        g_last_error = text;
    } catch (...) {
        g_last_error.clear();
    }
    return status;
}

void clear_last_error() noexcept {
    g_last_error.clear();
}

// Translates the exception in flight, most specific first.
vocalith_status translate_current_exception(vocalith_status other_failure) noexcept {
    try {
        // Rethrowing lets one list of handlers serve several callers. It needs an exception in
        // flight, so this function may be called only from a catch block; anywhere else the
        // program would terminate.
        throw;
    } catch (const std::bad_alloc& error) {
        // bad_alloc and invalid_argument also derive from std::exception, so their handlers must
        // come before the general one or their own statuses would be lost.
        return fail(VOCALITH_OUT_OF_MEMORY, error.what());
    } catch (const std::invalid_argument& error) {
        return fail(VOCALITH_INVALID_ARGUMENT, error.what());
    } catch (const rt::InvalidRequestError& error) {
        return fail(VOCALITH_INVALID_ARGUMENT, error.what());
    } catch (const std::exception& error) {
        return fail(other_failure, error.what());
    } catch (...) {
        return fail(other_failure, "unknown error");
    }
}

// Clears the last error, runs the work and translates whatever leaves it. The work returns
// its own status for the failures it detects itself.
template <typename Work>
vocalith_status guarded(vocalith_status other_failure, Work&& work) noexcept {
    // Cleared before the work and not after it, so a text set by fail inside the work survives,
    // while a plain success leaves the text empty.
    clear_last_error();
    try {
        return work();
    } catch (...) {
        return translate_current_exception(other_failure);
    }
}

template <typename Work>
vocalith_status guarded(Work&& work) noexcept {
    return guarded(VOCALITH_RUNTIME_ERROR, std::forward<Work>(work));
}

// guarded, with the session's cancel check installed for the work's thread; a failure that
// follows a cancellation is reported as the cancellation, whatever gave up first.
template <typename Work>
vocalith_status session_guarded(const vocalith_session& session, Work&& work) noexcept {
    // Without a callback there is nothing to poll, so the scope and its closure are skipped.
    if (session.cancel == nullptr) return guarded(std::forward<Work>(work));
    return guarded([&] {
        // The callback and its user pointer are copied into the closure, so the call in progress
        // does not look at the session's fields again.
        const engine::core::CancelScope scope(
            [cancel = session.cancel, user = session.cancel_user] { return cancel(user) != 0; });
        try {
            return work();
        } catch (...) {
            // The scope is still alive here, so it can be asked whether the check fired. An engine
            // step that was interrupted may have thrown some other error first; that error is
            // replaced. Work that finishes in spite of a cancellation still returns its own
            // status.
            if (scope.cancelled()) throw engine::core::CancelledError();
            throw;
        }
    });
}

// A null handle counts as no options. Returning a copy keeps the engine's map independent of the
// caller's handle.
rt::OptionMap copy_options(const vocalith_options* options) {
    return options == nullptr ? rt::OptionMap{} : options->values;
}

// A null request stands for an empty one. The static object gives the returned reference something
// that lives on after the call.
const rt::TaskRequest& task_request_of(const vocalith_request* request) {
    static const rt::TaskRequest empty;
    return request == nullptr ? empty : request->request;
}

rt::AudioBuffer make_audio_buffer(const float* samples, std::size_t frames, int sample_rate, int channels) {
    // These checks throw invalid_argument, which guarded reports as VOCALITH_INVALID_ARGUMENT with
    // the text given here. Zero frames are accepted, even with a null pointer, and give an empty
    // buffer that still carries its rate and channel count.
    if (sample_rate <= 0) throw std::invalid_argument("sample_rate must be positive");
    if (channels <= 0) throw std::invalid_argument("channels must be positive");
    if (samples == nullptr && frames > 0) throw std::invalid_argument("samples is null but frames > 0");
    const auto channel_count = static_cast<std::uint64_t>(channels);
    // Dividing the limit avoids the very overflow being tested for. With 2 channels, 2^63 frames
    // would multiply to 2^64 and wrap to 0; the quotient is 2^63 - 1, so they are refused.
    if (frames > std::numeric_limits<std::uint64_t>::max() / channel_count) {
        throw std::invalid_argument("frames * channels overflows");
    }
    rt::AudioBuffer buffer;
    buffer.sample_rate = sample_rate;
    buffer.channels = channels;
    // The samples are copied, so the caller may reuse its array once the call returns.
    if (frames > 0) buffer.samples.assign(samples, samples + frames * channel_count);
    return buffer;
}

// Back-end names as callers spell them (exact case); "rocm" is the other name of HIP.
struct BackendName {
    const char* name;
    engine::core::BackendType type;
};

constexpr BackendName k_backend_names[] = {
    {"cpu", engine::core::BackendType::cpu},       {"cuda", engine::core::BackendType::cuda},
    {"hip", engine::core::BackendType::hip},       {"rocm", engine::core::BackendType::hip},
    {"vulkan", engine::core::BackendType::vulkan}, {"metal", engine::core::BackendType::metal},
    {"best", engine::core::BackendType::best},     {"webgpu", engine::core::BackendType::webgpu},
    {"sycl", engine::core::BackendType::sycl},
};

// A linear search over the table by exact match: "rocm" yields hip, while "CUDA" matches no row
// and throws, which reaches the caller as an invalid argument.
engine::core::BackendType backend_type(const std::string& name) {
    for (const BackendName& row : k_backend_names) {
        if (name == row.name) return row.type;
    }
    throw std::invalid_argument("unsupported backend: " + name);
}

const std::vector<rt::CliOptionInfo>& options_for(vocalith_model& model, vocalith_option_scope scope) {
    // The inspection runs when options are first asked for, not at load time. If inspect throws,
    // the member stays empty and the next call tries again.
    if (!model.inspection) model.inspection = model.registry->inspect(model.request);
    const rt::ModelCliInterface& cli = model.inspection->cli;
    // The cast turns a negative scope into a huge number, so the one default case rejects it
    // together with values above 2.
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

// This and the two helpers below create an optional part on first use and keep it afterwards.
// Setters can therefore come in any order and add to one another: after an emotion has been set, a
// speaking rate lands in the same style.
rt::VoiceCondition& voice_of(rt::TaskRequest& request) {
    if (!request.voice) request.voice.emplace();
    return *request.voice;
}

// Going through voice_of fills the outer level first, so a reference and a style can sit side by
// side in one voice condition.
rt::VoiceReference& reference_of(rt::TaskRequest& request) {
    rt::VoiceCondition& voice = voice_of(request);
    if (!voice.reference) voice.reference.emplace();
    return *voice.reference;
}

rt::StyleCondition& style_of(rt::TaskRequest& request) {
    rt::VoiceCondition& voice = voice_of(request);
    if (!voice.style) voice.style.emplace();
    return *voice.style;
}

// The style setters share everything but the field they replace.
template <typename Change>
vocalith_status change_style(vocalith_request* request, const char* null_text, bool arguments_present,
                             Change&& change) noexcept {
    // Checked before the change runs, because the callers' lambdas assign from the C strings
    // directly. The caller works out arguments_present, and null_text names the arguments that its
    // setter needs.
    if (request == nullptr || !arguments_present) return fail(VOCALITH_INVALID_ARGUMENT, null_text);
    return guarded([&] {
        change(style_of(request->request));
        return VOCALITH_OK;
    });
}

void write_audio(const rt::AudioBuffer& audio, const float** out_samples, std::size_t* out_frames,
                 int* out_sample_rate, int* out_channels) {
    // Null out pointers are skipped, so a caller may ask for the sample rate alone. The sample
    // pointer is borrowed from the buffer and stays valid only while the result or event holding
    // it exists.
    if (out_samples != nullptr) *out_samples = audio.samples.data();
    if (out_frames != nullptr) *out_frames = audio.frame_count();
    if (out_sample_rate != nullptr) *out_sample_rate = audio.sample_rate;
    if (out_channels != nullptr) *out_channels = audio.channels;
}

// The result's artifacts as one list: the primary one first when present.
const rt::VoiceArtifact* artifact_at(const rt::TaskResult& result, std::size_t index) {
    if (result.artifact) {
        if (index == 0) return &*result.artifact;
        // With a primary artifact and two others, index 0 is the primary, 1 and 2 become 0 and 1
        // in the list, and 3 becomes 2, which is past the end and gives null.
        --index;
    }
    return index < result.artifacts.size() ? &result.artifacts[index] : nullptr;
}

// A capability flag of the loaded model; 0 for null or when the model cannot say.
template <typename Read>
int capability_flag(const vocalith_model* model, Read&& read) noexcept {
    // Neither the null answer nor the caught exception touches the last error, so these queries
    // can be made between a failed call and reading its text.
    if (model == nullptr) return 0;
    try {
        return read(model->model->capabilities()) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Every stream call but the policy starts the same way after its null check and out-parameter.
vocalith_status require_streaming_mode(const vocalith_session& session) noexcept {
    if (session.mode != rt::RunMode::streaming) {
        return fail(VOCALITH_NOT_AVAILABLE, "session was not created in streaming mode");
    }
    return VOCALITH_OK;
}

rt::IStreamingVoiceTaskSession& streaming_of(const vocalith_session& session) {
    // Unlike the mode check, this throws, so a streaming session whose object lacks the interface
    // yields VOCALITH_RUNTIME_ERROR instead of VOCALITH_NOT_AVAILABLE.
    if (session.streaming == nullptr) throw std::runtime_error("session does not support streaming execution");
    return *session.streaming;
}

// Runs a stream call's own step: the mode check, then the guard and the interface check.
template <typename Step>
vocalith_status stream_call(vocalith_session& session, Step&& step) noexcept {
    // Tested outside the guard, so a session in another mode is turned away before the cancel
    // check is installed or the engine is reached.
    if (const vocalith_status status = require_streaming_mode(session); status != VOCALITH_OK) return status;
    return session_guarded(session, [&] {
        // A step signals failure by throwing; returning normally counts as success.
        step(streaming_of(session));
        return VOCALITH_OK;
    });
}

std::unique_ptr<vocalith_event> wrap_event(rt::StreamEvent&& event) {
    auto handle = std::make_unique<vocalith_event>();
    handle->final = event.final;
    handle->voice_activity = event.voice_activity;
    // The event's payload moves into the embedded result. Its primary artifact is not filled, so
    // for an event artifact index 0 is the first entry of the list.
    rt::TaskResult& part = handle->part.result;
    part.audio = std::move(event.audio);
    part.named_audio = std::move(event.named_audio);
    part.transcript = std::move(event.transcript);
    part.speaker_turns = std::move(event.speaker_turns);
    part.words = std::move(event.words);
    part.artifacts = std::move(event.artifacts);
    // Entries that carry a segment also appear in the partial result's segment list. Three
    // entries, one of them with a segment, give three voice activity items and one segment.
    for (const rt::VoiceActivityEvent& entry : handle->voice_activity) {
        if (entry.segment) part.segments.push_back(*entry.segment);
    }
    return handle;
}

// The logging bridge: one callback for both sources, swapped under one mutex and called
// outside it.
std::mutex g_log_mutex;
// Read and written together with g_log_user under g_log_mutex, so a callback is never called with
// another callback's user pointer.
vocalith_log_callback g_log_callback = nullptr;
void* g_log_user = nullptr;

void deliver(vocalith_log_level level, const char* text) noexcept {
    vocalith_log_callback callback = nullptr;
    void* user = nullptr;
    {
        // The lock covers only the copy. std::mutex is not recursive, so a callback that itself
        // calls vocalith_log_set would deadlock if it were run with the lock held.
        std::lock_guard lock(g_log_mutex);
        callback = g_log_callback;
        user = g_log_user;
    }
    if (callback != nullptr) callback(level, text, user);
}

void ggml_log_adapter(ggml_log_level level, const char* text, void*) {
    // Levels 1 to 5 pass through by number; anything else becomes VOCALITH_LOG_NONE, so the
    // callback sees no level outside that set.
    const int value = static_cast<int>(level);
    deliver(value >= 1 && value <= 5 ? static_cast<vocalith_log_level>(value) : VOCALITH_LOG_NONE, text);
}

void engine_log_adapter(engine::debug::LogLevel level, const char* text, void*) {
    // The engine's levels start at 0, one below the numbers used here, so 0 to 3 become 1 to 4;
    // for example, 2 is delivered as 3.
    const int value = static_cast<int>(level);
    deliver(value >= 0 && value <= 3 ? static_cast<vocalith_log_level>(value + 1) : VOCALITH_LOG_NONE, text);
}

}  // namespace

extern "C" {

// ---- Versions, status texts, last error -------------------------------------------------

int vocalith_abi_version(void) {
    return 0x300;
}

const char* vocalith_build_version(void) {
    return "0.9.5";
}

const char* vocalith_status_string(vocalith_status status) {
    // A C caller can pass any integer, so both ends are checked before indexing: 7 gives "not
    // available", while 8 and -1 give "unknown status". A new status needs its text at the
    // matching position in the table.
    const auto value = static_cast<int>(status);
    if (value < 0 || value >= static_cast<int>(std::size(k_status_texts))) return "unknown status";
    return k_status_texts[value];
}

const char* vocalith_last_error(void) {
    // The pointer leads into the calling thread's string and lasts until the next call on that
    // thread that sets or clears it, so the text must be copied to be kept. It is never null.
    return g_last_error.c_str();
}

// ---- Logging ------------------------------------------------------------------------------

void vocalith_log_set(vocalith_log_callback callback, void* user) {
    // Held while the two loggers are switched as well, so two concurrent calls cannot store one
    // callback and leave the loggers set up for the other.
    std::lock_guard lock(g_log_mutex);
    g_log_callback = callback;
    g_log_user = user;
    try {
        if (callback != nullptr) {
            ggml_log_set(ggml_log_adapter, nullptr);
            engine::debug::set_log_callback(engine_log_adapter, nullptr);
        } else {
            // A null callback puts ggml back on its default output.
            ggml_log_set(nullptr, nullptr);
            engine::debug::set_log_callback(nullptr, nullptr);
        }
    } catch (...) {
        // Re-pointing the engine's logger only takes its lock; nothing is left to undo.
    }
}

// ---- Option maps --------------------------------------------------------------------------

vocalith_options* vocalith_options_create(void) {
    // The nothrow form gives the C caller null when the handle cannot be allocated; no error text
    // is set in that case.
    return new (std::nothrow) vocalith_options();
}

vocalith_status vocalith_options_set(vocalith_options* options, const char* key, const char* value) {
    if (options == nullptr || key == nullptr || value == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "options, key and value must be non-null");
    }
    return guarded([&] {
        // Setting a key again replaces its value, so the last call wins.
        options->values.insert_or_assign(key, value);
        return VOCALITH_OK;
    });
}

void vocalith_options_free(vocalith_options* options) {
    delete options;
}

// ---- Registry -----------------------------------------------------------------------------

vocalith_status vocalith_registry_create(const char* config_path, vocalith_registry** out_registry) {
    // Without a place for the handle nothing can be returned, so this is refused before the list
    // of loaders is put together.
    if (out_registry == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "out_registry must be non-null");
    *out_registry = nullptr;
    return guarded([&] {
        // Offered loaders come first and stand in for the program's loader of the same family, so a
        // family hint reaches them even once that family is built in.
        rt::LoaderList available = engine::capi::additional_loaders();
        for (auto& loader : rt::default_loaders()) {
            // The search also covers the program's loaders already appended, so if two of those
            // share a family, only the first is kept.
            const bool replaced = std::any_of(available.begin(), available.end(), [&](const auto& offered) {
                return offered->family() == loader->family();
            });
            if (!replaced) available.push_back(std::move(loader));
        }
        // A null config_path stays nullopt and is passed on that way, distinct from a path that is
        // present but empty.
        std::optional<std::filesystem::path> path;
        if (config_path != nullptr) path = config_path;
        // Held by a unique_ptr until it is complete, so a throw while the registry is being built
        // frees the handle and leaves the caller with null.
        auto handle = std::make_unique<vocalith_registry>();
        handle->registry = std::make_shared<const rt::ModelRegistry>(rt::make_default_registry(path, available));
        handle->families = handle->registry->families();
        *out_registry = handle.release();
        return VOCALITH_OK;
    });
}

void vocalith_registry_free(vocalith_registry* registry) {
    delete registry;
}

size_t vocalith_registry_family_count(const vocalith_registry* registry) {
    return registry == nullptr ? 0 : registry->families.size();
}

vocalith_status vocalith_registry_family(const vocalith_registry* registry, size_t index, const char** out_family) {
    if (registry == nullptr || out_family == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "registry and out_family must be non-null");
    }
    // Plain lookups like this one do not go through guarded: a success leaves an earlier error
    // text in place, and only a failure replaces it.
    if (index >= registry->families.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "family index out of range");
    *out_family = registry->families[index].c_str();
    return VOCALITH_OK;
}

// ---- Models -------------------------------------------------------------------------------

vocalith_status vocalith_model_load(vocalith_registry* registry, const char* model_path,
                                    const vocalith_load_settings* settings, const vocalith_options* options,
                                    vocalith_model** out_model) {
    if (registry == nullptr || model_path == nullptr || out_model == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "registry, model_path and out_model must be non-null");
    }
    *out_model = nullptr;
    // Failures without a status of their own are reported as load failures here, while bad
    // arguments and lack of memory keep their specific status.
    return guarded(VOCALITH_LOAD_FAILED, [&] {
        // Refused before anything is allocated for the model.
        const char* hint = settings == nullptr ? nullptr : settings->family;
        // Only a given hint is checked; without one request.family stays unset. The message below
        // is a temporary string, which works because fail copies it before returning.
        if (hint != nullptr && !registry->registry->supports_family(hint)) {
            return fail(VOCALITH_UNSUPPORTED_FAMILY, ("unsupported family: " + std::string(hint)).c_str());
        }
        auto handle = std::make_unique<vocalith_model>();
        handle->registry = registry->registry;
        rt::ModelLoadRequest& request = handle->request;
        request.model_path = model_path;
        if (settings != nullptr) {
            // Null fields are skipped, which leaves the request's own defaults in place, so a
            // caller may fill in just the settings it needs.
            if (settings->family != nullptr) request.family = settings->family;
            if (settings->config != nullptr) request.config = settings->config;
            if (settings->weights != nullptr) request.weight = settings->weights;
            if (settings->model_spec_override != nullptr) request.spec_override = settings->model_spec_override;
        }
        request.options = copy_options(options);
        handle->model = handle->registry->load(request);
        *out_model = handle.release();
        return VOCALITH_OK;
    });
}

void vocalith_model_free(vocalith_model* model) {
    // Sessions hold their own shares of the model and the registry, so a model handle may be freed
    // while its sessions are still in use.
    delete model;
}

const char* vocalith_model_family(const vocalith_model* model) {
    if (model == nullptr) return k_empty;
    // An engine failure is answered with an empty string, so the caller gets a non-null pointer
    // either way, and the last error is left alone.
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
        // If a name makes its parser throw, the answer is 0, the same as for a pair the model does
        // not offer; no error text tells the two apart.
        const rt::VoiceTaskKind kind = rt::parse_voice_task_kind(task);
        const rt::RunMode run_mode = rt::parse_run_mode(mode);
        for (const rt::TaskCapability& capability : model->model->capabilities().tasks) {
            // The search goes on after an entry that lacks the mode, so a task may be spread over
            // several entries: offline in one and streaming in another both count.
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
    try {
        // Has its own try block in place of guarded, so that a success leaves the last error
        // untouched, as vocalith_registry_family does. The exception path still records a text.
        const std::vector<std::string>& languages = model->model->capabilities().languages;
        if (index >= languages.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "language index out of range");
        *out_language = languages[index].c_str();
        return VOCALITH_OK;
    } catch (...) {
        return translate_current_exception(VOCALITH_RUNTIME_ERROR);
    }
}

size_t vocalith_model_option_count(vocalith_model* model, vocalith_option_scope scope) {
    if (model == nullptr) return 0;
    try {
        // The first call may run the inspection, which is why the model is not const here. An
        // answer of 0 can mean no options, an unknown scope or a failed inspection;
        // vocalith_model_option reports the reason.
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
        // Takes the optional by reference so that the returned pointer leads into the stored
        // option and not into a copy. An absent default or bound comes back as an empty string,
        // never as null.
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

// ---- Sessions -----------------------------------------------------------------------------

vocalith_status vocalith_session_create(vocalith_model* model, const char* task, const char* mode,
                                        const vocalith_session_settings* settings, const vocalith_options* options,
                                        vocalith_session** out_session) {
    // The shorter form passes no implementation name and otherwise shares the checks and defaults
    // of the longer one.
    return vocalith_session_create_with_impl(model, task, mode, settings, nullptr, options, out_session);
}

vocalith_status vocalith_session_create_with_impl(vocalith_model* model, const char* task, const char* mode,
                                                  const vocalith_session_settings* settings,
                                                  const char* implementation, const vocalith_options* options,
                                                  vocalith_session** out_session) {
    if (model == nullptr || task == nullptr || mode == nullptr || out_session == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "model, task, mode and out_session must be non-null");
    }
    *out_session = nullptr;
    return guarded([&] {
        // Names and settings are turned into engine types before the model is asked for anything,
        // so a misspelt backend is refused before a session is built.
        rt::TaskSpec spec;
        spec.task = rt::parse_voice_task_kind(task);
        spec.mode = rt::parse_run_mode(mode);
        rt::SessionOptions session_options;
        // These defaults hold when settings is null. With settings given, a null backend still
        // means cpu, but device and threads are taken from the settings as they are: a thread
        // count of 0 is refused, not replaced by 1.
        session_options.backend.type = engine::core::BackendType::cpu;
        session_options.backend.device = 0;
        session_options.backend.threads = 1;
        if (settings != nullptr) {
            if (settings->backend != nullptr) session_options.backend.type = backend_type(settings->backend);
            if (settings->threads <= 0) throw std::invalid_argument("threads must be positive");
            session_options.backend.device = settings->device;
            session_options.backend.threads = settings->threads;
        }
        session_options.backend.implementation = implementation == nullptr ? "" : implementation;
        session_options.options = copy_options(options);

        auto handle = std::make_unique<vocalith_session>();
        handle->registry = model->registry;
        handle->model = model->model;
        handle->mode = spec.mode;
        handle->session = handle->model->create_task_session(spec, session_options);
        // A null return becomes an error here because the lines below dereference the session.
        if (!handle->session) throw std::runtime_error("model created no session");
        // Either cast may give null without failing the creation; the run or stream call that
        // needs the absent interface reports it.
        handle->offline = dynamic_cast<rt::IOfflineVoiceTaskSession*>(handle->session.get());
        handle->streaming = dynamic_cast<rt::IStreamingVoiceTaskSession*>(handle->session.get());
        handle->family = handle->session->family();
        *out_session = handle.release();
        return VOCALITH_OK;
    });
}

void vocalith_session_free(vocalith_session* session) {
    delete session;
}

const char* vocalith_session_family(const vocalith_session* session) {
    return session == nullptr ? k_empty : session->family.c_str();
}

vocalith_status vocalith_session_prepare(vocalith_session* session, const vocalith_request* request) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    return session_guarded(*session, [&] {
        // Preparing ahead is optional: a run and a stream start both prepare again from the
        // request they are given.
        session->session->prepare(rt::build_preparation_request(task_request_of(request)));
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_session_run(vocalith_session* session, const vocalith_request* request,
                                     vocalith_result** out_result) {
    if (session == nullptr || out_result == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "session and out_result must be non-null");
    }
    *out_result = nullptr;
    // The output is already null at this point, so a refused call leaves the caller with null and
    // not with an old pointer.
    if (session->mode == rt::RunMode::streaming) {
        return fail(VOCALITH_NOT_AVAILABLE, "session was created in streaming mode");
    }
    return session_guarded(*session, [&] {
        const rt::TaskRequest& task_request = task_request_of(request);
        session->session->prepare(rt::build_preparation_request(task_request));
        auto result = std::make_unique<vocalith_result>();
        // Looked for only after preparing, so a preparation error is reported ahead of an absent
        // offline interface.
        if (session->offline == nullptr) throw std::runtime_error("session does not support offline execution");
        result->result = session->offline->run(task_request);
        *out_result = result.release();
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_session_set_cancel(vocalith_session* session, vocalith_cancel_callback callback,
                                            void* user) {
    // No engine work: like the getters it leaves the last error alone, so a caller may remove
    // the check between a failed run and reading that run's error.
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // Applies to the prepare, run and stream calls that start from now on. A null callback removes
    // the check, and the user pointer is dropped with it.
    session->cancel = callback;
    session->cancel_user = callback == nullptr ? nullptr : user;
    return VOCALITH_OK;
}

// ---- Task vocabulary ----------------------------------------------------------------------

size_t vocalith_task_count(void) {
    std::size_t count = 0;
    // Called only for the length, which comes back through the reference argument.
    rt::task_vocabulary(count);
    return count;
}

const char* vocalith_task_name(size_t index) {
    std::size_t count = 0;
    const rt::TaskVocabularyEntry* rows = rt::task_vocabulary(count);
    // An index past the end gives null without an error text, so a caller can also loop until it
    // meets null instead of asking for the count.
    return index < count ? rows[index].token : nullptr;
}

const char* vocalith_task_from_spec_name(const char* name) {
    if (name == nullptr) return nullptr;
    // An empty token is passed on as null, the same answer as for a null name; neither sets an
    // error text.
    const std::string_view token = rt::task_token_for_spec_name(name);
    // The token views a constant, NUL-terminated row text.
    return token.empty() ? nullptr : token.data();
}

// ---- Requests -----------------------------------------------------------------------------

vocalith_request* vocalith_request_create(void) {
    return new (std::nothrow) vocalith_request();
}

void vocalith_request_free(vocalith_request* request) {
    delete request;
}

vocalith_status vocalith_request_set_text(vocalith_request* request, const char* text, const char* language) {
    if (request == nullptr || text == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request and text must be non-null");
    }
    return guarded([&] {
        // The language goes to two places: the transcript and, when it is not empty, the
        // "language" option. After "en", a second call with a null language clears it in the
        // transcript but leaves the option at "en". The transcript is built before the request is
        // touched.
        rt::Transcript transcript{text, language == nullptr ? "" : language};
        if (language != nullptr && *language != '\0') request->request.options.insert_or_assign("language", language);
        request->request.text = std::move(transcript);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_text_language(vocalith_request* request, const char* language) {
    if (request == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request must be non-null");
    return guarded([&] {
        // Changes the transcript only, not the "language" option. If no text has been set, a
        // transcript is created to hold the language; passing null clears the language.
        std::string value = language == nullptr ? "" : language;
        if (!request->request.text) request->request.text.emplace();
        request->request.text->language = std::move(value);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_audio(vocalith_request* request, const float* samples, size_t frames,
                                           int sample_rate, int channels) {
    if (request == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request must be non-null");
    return guarded([&] {
        // The new buffer is built in full before the assignment, so refused arguments leave audio
        // set earlier in place.
        request->request.audio = make_audio_buffer(samples, frames, sample_rate, channels);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_voice_audio(vocalith_request* request, const float* samples, size_t frames,
                                                 int sample_rate, int channels) {
    if (request == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request must be non-null");
    return guarded([&] {
        rt::VoiceReference& reference = reference_of(request->request);
        // The audio sits beside cached_voice_id in the same reference; setting one does not clear
        // the other.
        reference.audio = make_audio_buffer(samples, frames, sample_rate, channels);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_voice_id(vocalith_request* request, const char* cached_voice_id) {
    if (request == nullptr || cached_voice_id == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request and cached_voice_id must be non-null");
    }
    return guarded([&] {
        reference_of(request->request).cached_voice_id = cached_voice_id;
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_style_language(vocalith_request* request, const char* language) {
    return change_style(request, "request and language must be non-null", language != nullptr,
                        [&](rt::StyleCondition& style) { style.language = language; });
}

vocalith_status vocalith_request_set_emotion(vocalith_request* request, const char* emotion) {
    return change_style(request, "request and emotion must be non-null", emotion != nullptr,
                        [&](rt::StyleCondition& style) { style.emotion = emotion; });
}

vocalith_status vocalith_request_set_speaking_rate(vocalith_request* request, float value) {
    // A float has no null form, so only the request can be missing. The value is stored as given,
    // and the rest of the style keeps what it had.
    return change_style(request, "request must be non-null", true,
                        [&](rt::StyleCondition& style) { style.speaking_rate = value; });
}

vocalith_status vocalith_request_set_pitch_shift(vocalith_request* request, float value) {
    return change_style(request, "request must be non-null", true,
                        [&](rt::StyleCondition& style) { style.pitch_shift = value; });
}

vocalith_status vocalith_request_set_energy_scale(vocalith_request* request, float value) {
    return change_style(request, "request must be non-null", true,
                        [&](rt::StyleCondition& style) { style.energy_scale = value; });
}

vocalith_status vocalith_request_set_style_tag(vocalith_request* request, const char* key, const char* value) {
    // Tags add up across calls, and repeating a key replaces just that tag, whereas the other
    // style setters each overwrite a single field.
    return change_style(request, "request, key and value must be non-null", key != nullptr && value != nullptr,
                        [&](rt::StyleCondition& style) { style.tags.insert_or_assign(key, value); });
}

vocalith_status vocalith_request_add_artifact(vocalith_request* request, int kind, const char* id, const void* payload,
                                              size_t payload_bytes, size_t* out_index) {
    if (request == nullptr || id == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request and id must be non-null");
    // A null payload with 0 bytes is allowed and gives an artifact without data, for example one
    // that carries only metadata.
    if (payload == nullptr && payload_bytes > 0) {
        return fail(VOCALITH_INVALID_ARGUMENT, "payload is null but payload_bytes > 0");
    }
    return guarded([&] {
        // Comparing as unsigned rejects negative kinds with the same test: with a 32-bit unsigned,
        // -1 becomes 4294967295.
        if (static_cast<unsigned>(kind) >= static_cast<unsigned>(rt::k_artifact_kind_count)) {
            throw std::invalid_argument("unknown artifact kind");
        }
        rt::VoiceArtifact artifact;
        artifact.kind = static_cast<rt::ArtifactKind>(kind);
        artifact.name = id;
        const auto* bytes = static_cast<const std::byte*>(payload);
        if (payload_bytes > 0) artifact.bytes.assign(bytes, bytes + payload_bytes);
        std::vector<rt::VoiceArtifact>& artifacts = request->request.artifacts;
        artifacts.push_back(std::move(artifact));
        // This is the index vocalith_request_set_artifact_meta expects. It stays valid for the
        // life of the request, because artifacts are only appended and none is removed.
        if (out_index != nullptr) *out_index = artifacts.size() - 1;
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_artifact_meta(vocalith_request* request, size_t index, const char* key,
                                                   const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    // The index counts the request's own list, unlike the result getters, where a primary artifact
    // may come first.
    if (index >= request->request.artifacts.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact index out of range");
    }
    return guarded([&] {
        request->request.artifacts[index].metadata.insert_or_assign(key, value);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_option(vocalith_request* request, const char* key, const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    return guarded([&] {
        request->request.options.insert_or_assign(key, value);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_option_array(vocalith_request* request, const char* key,
                                                  const char* const* values, size_t count) {
    if (request == nullptr || key == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request and key must be non-null");
    }
    if (values == nullptr && count != 0) {
        return fail(VOCALITH_INVALID_ARGUMENT, "values must be non-null when count is not 0");
    }
    // The pointers are checked before the list is built, since constructing a std::string from
    // null is undefined behaviour. One null refuses the whole array, and the request stays
    // unchanged.
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "option array values must be non-null");
    }
    return guarded([&] {
        // A count of 0 stores an empty list under the key, replacing one set earlier; that differs
        // from leaving the key unset.
        std::vector<std::string> list(values, values + count);
        request->request.option_arrays.insert_or_assign(key, std::move(list));
        return VOCALITH_OK;
    });
}

// ---- Results ------------------------------------------------------------------------------

void vocalith_result_free(vocalith_result* result) {
    // The result inside an event is part of the event's own memory, so deleting it separately
    // would corrupt the heap; for that one the call does nothing.
    if (result != nullptr && result->owned) delete result;
}

vocalith_status vocalith_result_audio(const vocalith_result* result, const float** out_samples, size_t* out_frames,
                                      int* out_sample_rate, int* out_channels) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    // Absent output gets VOCALITH_NOT_AVAILABLE, so a caller can tell a result without audio from
    // one whose audio is empty, which succeeds.
    if (!result->result.audio) return fail(VOCALITH_NOT_AVAILABLE, "result carries no audio output");
    write_audio(*result->result.audio, out_samples, out_frames, out_sample_rate, out_channels);
    return VOCALITH_OK;
}

vocalith_status vocalith_result_text(const vocalith_result* result, const char** out_text, const char** out_language) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (!result->result.transcript) return fail(VOCALITH_NOT_AVAILABLE, "result carries no text output");
    if (out_text != nullptr) *out_text = result->result.transcript->text.c_str();
    if (out_language != nullptr) *out_language = result->result.transcript->language.c_str();
    return VOCALITH_OK;
}

size_t vocalith_result_segment_count(const vocalith_result* result) {
    // Null counts as an empty result, so a loop over the count needs no separate check.
    return result == nullptr ? 0 : result->result.segments.size();
}

vocalith_status vocalith_result_segment(const vocalith_result* result, size_t index, int64_t* out_start,
                                        int64_t* out_end, float* out_score, const char** out_text) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.segments.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "segment index out of range");
    }
    // The text comes from the segment's label and the score from its confidence. The string is
    // borrowed from the result, not copied.
    const rt::SpeechSegment& segment = result->result.segments[index];
    if (out_start != nullptr) *out_start = segment.start;
    if (out_end != nullptr) *out_end = segment.end;
    if (out_score != nullptr) *out_score = segment.confidence;
    if (out_text != nullptr) *out_text = segment.label.c_str();
    return VOCALITH_OK;
}

size_t vocalith_result_speaker_turn_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.speaker_turns.size();
}

vocalith_status vocalith_result_speaker_turn(const vocalith_result* result, size_t index, int64_t* out_start,
                                             int64_t* out_end, const char** out_speaker, float* out_score,
                                             const char** out_text) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.speaker_turns.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "speaker turn index out of range");
    }
    const rt::SpeakerTurn& turn = result->result.speaker_turns[index];
    if (out_start != nullptr) *out_start = turn.start;
    if (out_end != nullptr) *out_end = turn.end;
    if (out_speaker != nullptr) *out_speaker = turn.speaker.c_str();
    if (out_score != nullptr) *out_score = turn.confidence;
    if (out_text != nullptr) *out_text = turn.text.c_str();
    return VOCALITH_OK;
}

size_t vocalith_result_word_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.words.size();
}

vocalith_status vocalith_result_word(const vocalith_result* result, size_t index, const char** out_text,
                                     int64_t* out_start, int64_t* out_end, float* out_score) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.words.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "word index out of range");
    // The text is the first out parameter here, but the last one for segments and speaker turns.
    const rt::WordTiming& word = result->result.words[index];
    if (out_text != nullptr) *out_text = word.word.c_str();
    if (out_start != nullptr) *out_start = word.start;
    if (out_end != nullptr) *out_end = word.end;
    if (out_score != nullptr) *out_score = word.confidence;
    return VOCALITH_OK;
}

size_t vocalith_result_named_audio_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.named_audio.size();
}

vocalith_status vocalith_result_named_audio(const vocalith_result* result, size_t index, const char** out_name,
                                            const float** out_samples, size_t* out_frames, int* out_sample_rate,
                                            int* out_channels) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.named_audio.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "named audio index out of range");
    }
    // Named buffers are separate from the main audio: a result can have them while
    // vocalith_result_audio reports none.
    const rt::NamedAudioBuffer& named = result->result.named_audio[index];
    if (out_name != nullptr) *out_name = named.name.c_str();
    write_audio(named.audio, out_samples, out_frames, out_sample_rate, out_channels);
    return VOCALITH_OK;
}

size_t vocalith_result_artifact_count(const vocalith_result* result) {
    if (result == nullptr) return 0;
    // Must agree with artifact_at, which puts the primary artifact ahead of the list. A primary
    // and two others give 3, with valid indexes 0 to 2.
    return (result->result.artifact ? 1 : 0) + result->result.artifacts.size();
}

vocalith_status vocalith_result_artifact(const vocalith_result* result, size_t index, int* out_kind,
                                         const char** out_id, const void** out_data, size_t* out_size) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    const rt::VoiceArtifact* artifact = artifact_at(result->result, index);
    if (artifact == nullptr) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact index out of range");
    const auto kind = static_cast<std::int32_t>(artifact->kind);
    // Kinds outside 0 to 7 are folded into 8, so a C caller has a single value to handle for the
    // rest.
    if (out_kind != nullptr) *out_kind = kind >= 0 && kind <= 7 ? kind : 8;
    if (out_id != nullptr) *out_id = artifact->name.c_str();
    if (out_data != nullptr) *out_data = artifact->bytes.data();
    if (out_size != nullptr) *out_size = artifact->bytes.size();
    return VOCALITH_OK;
}

size_t vocalith_result_artifact_meta_count(const vocalith_result* result, size_t artifact_index) {
    if (result == nullptr) return 0;
    const rt::VoiceArtifact* artifact = artifact_at(result->result, artifact_index);
    // An artifact index past the end also gives 0; vocalith_result_artifact_meta tells the two
    // cases apart with separate messages.
    return artifact == nullptr ? 0 : artifact->metadata.size();
}

vocalith_status vocalith_result_artifact_meta(const vocalith_result* result, size_t artifact_index,
                                              size_t entry_index, const char** out_key, const char** out_value) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    const rt::VoiceArtifact* artifact = artifact_at(result->result, artifact_index);
    if (artifact == nullptr) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact index out of range");
    if (entry_index >= artifact->metadata.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact meta index out of range");
    }
    // The metadata is looked up by key, so an entry's position is reached by stepping from the
    // start. Positions follow the container's iteration order and hold as long as the result is
    // unchanged, which the getters ensure by taking it as const.
    auto entry = artifact->metadata.begin();
    std::advance(entry, static_cast<std::ptrdiff_t>(entry_index));
    if (out_key != nullptr) *out_key = entry->first.c_str();
    if (out_value != nullptr) *out_value = entry->second.c_str();
    return VOCALITH_OK;
}

// ---- Streams ------------------------------------------------------------------------------

vocalith_status vocalith_stream_policy(vocalith_session* session, int* out_flag1, int* out_flag2,
                                       int64_t* out_chunk_frames, double* out_real) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        // One snapshot of the policy supplies the values below, so they belong together even if
        // the engine's policy changes later.
        const rt::StreamingPolicy policy = streaming.streaming_policy();
        if (out_flag1 != nullptr) *out_flag1 = policy.accepts_audio ? 1 : 0;
        if (out_flag2 != nullptr) *out_flag2 = policy.reserved_flag ? 1 : 0;
        if (out_chunk_frames != nullptr) *out_chunk_frames = policy.chunk_samples;
        if (out_real != nullptr) *out_real = static_cast<double>(policy.reserved_count);
    });
}

vocalith_status vocalith_stream_start(vocalith_session* session, const vocalith_request* request) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // stream_call does not fit here: it looks for the streaming interface before its step runs,
    // and preparation has to come first. The mode check and the guard are therefore written out.
    if (const vocalith_status status = require_streaming_mode(*session); status != VOCALITH_OK) return status;
    return session_guarded(*session, [&] {
        const rt::TaskRequest& task_request = task_request_of(request);
        // Prepared before the streaming interface is looked for, as a run prepares first.
        session->session->prepare(rt::build_preparation_request(task_request));
        streaming_of(*session).start_stream(task_request);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_stream_push(vocalith_session* session, const float* samples, size_t frames, int sample_rate,
                                     int channels, int64_t start_frame, vocalith_event** out_event) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // The event is optional: with a null out_event the chunk is still processed, and the event it
    // yields is dropped.
    if (out_event != nullptr) *out_event = nullptr;
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        // Going through make_audio_buffer applies the same checks as for request audio. The
        // samples are then moved into the chunk, so they are copied only once on the way there.
        rt::AudioBuffer buffer = make_audio_buffer(samples, frames, sample_rate, channels);
        rt::AudioChunk chunk{buffer.sample_rate, buffer.channels, start_frame, std::move(buffer.samples)};
        rt::StreamEvent event = streaming.process_audio_chunk(chunk);
        if (out_event != nullptr) *out_event = wrap_event(std::move(event)).release();
    });
}

vocalith_status vocalith_stream_next_event(vocalith_session* session, vocalith_event** out_event) {
    if (session == nullptr || out_event == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "session and out_event must be non-null");
    }
    *out_event = nullptr;
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        std::optional<rt::StreamEvent> event = streaming.next_stream_event();
        // Having no event is a success with a null out_event, so a caller drains the stream by
        // calling until it gets null.
        if (event) *out_event = wrap_event(std::move(*event)).release();
    });
}

vocalith_status vocalith_stream_finish(vocalith_session* session, vocalith_result** out_result) {
    if (session == nullptr || out_result == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "session and out_result must be non-null");
    }
    *out_result = nullptr;
    return stream_call(*session, [&](rt::IStreamingVoiceTaskSession& streaming) {
        // Allocated before the stream is finished: if memory runs out here, finish_stream has not
        // been called yet and its result is not lost.
        auto result = std::make_unique<vocalith_result>();
        result->result = streaming.finish_stream();
        *out_result = result.release();
    });
}

vocalith_status vocalith_stream_reset(vocalith_session* session) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    // Only the engine's stream is reset; the mode and the cancel callback kept in the handle stay
    // as they are.
    return stream_call(*session, [](rt::IStreamingVoiceTaskSession& streaming) { streaming.reset(); });
}

// ---- Events -------------------------------------------------------------------------------

void vocalith_event_free(vocalith_event* event) {
    // Frees the embedded partial result too, so the pointer from vocalith_event_as_result, and
    // those its getters gave out, end here.
    delete event;
}

int vocalith_event_is_final(const vocalith_event* event) {
    return event != nullptr && event->final ? 1 : 0;
}

const vocalith_result* vocalith_event_as_result(const vocalith_event* event) {
    // A borrowed view into the event, meant for the result getters. The caller frees the event,
    // not this.
    return event == nullptr ? nullptr : &event->part;
}

size_t vocalith_event_voice_activity_count(const vocalith_event* event) {
    // Counts all entries, while the segment count of the event's result covers just those with a
    // segment, so an index into one list need not fit the other.
    return event == nullptr ? 0 : event->voice_activity.size();
}

vocalith_status vocalith_event_voice_activity(const vocalith_event* event, size_t index, int* out_kind,
                                              int64_t* out_position, float* out_probability) {
    if (event == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "event must be non-null");
    if (index >= event->voice_activity.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "voice activity index out of range");
    }
    const rt::VoiceActivityEvent& entry = event->voice_activity[index];
    if (out_kind != nullptr && entry.kind >= 0 && entry.kind <= 2) *out_kind = entry.kind;
    if (out_position != nullptr) *out_position = entry.position;
    if (out_probability != nullptr) *out_probability = entry.probability;
    return VOCALITH_OK;
}

}  // extern "C"
