/*
 * Creates sessions on a loaded model, runs them offline and lists the task names callers can use.
 * Creation turns the names and settings into engine types, asks the model for a session and
 * records which execution interfaces it offers. The mode and interface pointers stored then decide
 * what the run and stream calls may do later. Prepare and run go through session_guarded, while
 * the plain getters and the cancel setter stay outside it.
 */
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/capi/vocalith_handles.h"
#include "engine/core/backend_config.h"
#include "engine/runtime/session_options.h"
#include "engine/model_spec/task_kind.h"

using namespace engine::capi;

namespace {

// Back-end names as callers spell them (exact case); "rocm" is the other name of HIP.
struct BackendName {
    const char* name;
    engine::core::BackendType type;
};

// The lookup below takes names from this table alone, so a new back end can't be chosen by callers
// until it has a row here.
constexpr BackendName k_backend_names[] = {
    {"cpu", engine::core::BackendType::cpu},       {"cuda", engine::core::BackendType::cuda},
    {"hip", engine::core::BackendType::hip},       {"rocm", engine::core::BackendType::hip},
    {"vulkan", engine::core::BackendType::vulkan}, {"metal", engine::core::BackendType::metal},
    {"best", engine::core::BackendType::best},     {"webgpu", engine::core::BackendType::webgpu},
    {"sycl", engine::core::BackendType::sycl},
};

// Compares exactly, so "cuda" matches and "CUDA" throws. It must be called inside a guard.
engine::core::BackendType backend_type(const std::string& name) {
    for (const BackendName& row : k_backend_names) {
        if (name == row.name) return row.type;
    }
    throw std::invalid_argument("unsupported backend: " + name);
}

}  // namespace

extern "C" {

// ---- Sessions -----------------------------------------------------------------------------

vocalith_status vocalith_session_create(vocalith_model* model, const char* task, const char* mode,
                                        const vocalith_session_settings* settings, const vocalith_options* options,
                                        vocalith_session** out_session) {
    // Passes a null implementation, which the longer form stores as an empty string.
    return vocalith_session_create_with_impl(model, task, mode, settings, nullptr, options, out_session);
}

vocalith_status vocalith_session_create_with_impl(vocalith_model* model, const char* task, const char* mode,
                                                  const vocalith_session_settings* settings,
                                                  const char* implementation, const vocalith_options* options,
                                                  vocalith_session** out_session) {
    // Settings, implementation and options are absent from this check because each may be null and
    // then has a default below.
    if (model == nullptr || task == nullptr || mode == nullptr || out_session == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "model, task, mode and out_session must be non-null");
    }
    *out_session = nullptr;
    return guarded([&] {
        rt::TaskSpec spec;
        spec.task = rt::parse_voice_task_kind(task);
        spec.mode = rt::parse_run_mode(mode);
        rt::SessionOptions session_options;
        session_options.backend.type = engine::core::BackendType::cpu;
        session_options.backend.device = 0;
        session_options.backend.threads = 1;
        // Without settings the session uses the CPU, device 0 and one thread. With settings, a
        // null backend keeps the CPU, but threads must be filled in: a struct set to all zeros is
        // refused because 0 threads is not positive.
        if (settings != nullptr) {
            if (settings->backend != nullptr) session_options.backend.type = backend_type(settings->backend);
            if (settings->threads <= 0) throw std::invalid_argument("threads must be positive");
            session_options.backend.device = settings->device;
            session_options.backend.threads = settings->threads;
        }
        session_options.backend.implementation = implementation == nullptr ? "" : implementation;
        session_options.options = copy_options(options);

        // The unique_ptr owns the half-built handle until release, so an exception in any step
        // below destroys it and the caller's pointer stays null.
        auto handle = std::make_unique<vocalith_session>();
        // The handle gets the registry and model itself, so later session calls need no
        // vocalith_model argument.
        handle->registry = model->registry;
        handle->model = model->model;
        handle->mode = spec.mode;
        // Must be in place before create_task_session and be taken after it, so that it spans the
        // whole creation.
        engine::io::FileSealScope opened;
        handle->session = handle->model->create_task_session(spec, session_options);
        // Checked here because the steps below and every later call use the session without
        // testing it again.
        if (!handle->session) throw std::runtime_error("model created no session");
        // From here on the model's files are judged by their bytes as they are now.
        engine::io::seal_all(model->files_to_seal);
        engine::io::seal_all(opened.take());
        // A cast gives null when the session lacks that interface. That is no error yet; it shows
        // when a run or stream call needs it. Both pointers borrow from handle->session and are
        // valid only as long as it lives.
        handle->offline = dynamic_cast<rt::IOfflineVoiceTaskSession*>(handle->session.get());
        handle->streaming = dynamic_cast<rt::IStreamingVoiceTaskSession*>(handle->session.get());
        // Stored as a string in the handle so that vocalith_session_family can return a pointer
        // that lasts until the session is freed.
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

// A null request prepares with the empty request.
vocalith_status vocalith_session_prepare(vocalith_session* session, const vocalith_request* request) {
    if (session == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "session must be non-null");
    return session_guarded(*session, [&] {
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
    // Tests the mode the caller asked for, before any engine work. Whether the model's session can
    // run offline at all is a separate question, answered inside the guard.
    if (session->mode == rt::RunMode::streaming) {
        return fail(VOCALITH_NOT_AVAILABLE, "session was created in streaming mode");
    }
    return session_guarded(*session, [&] {
        const rt::TaskRequest& task_request = task_request_of(request);
        // A run prepares by itself from the same request, so calling vocalith_session_prepare
        // first is optional.
        session->session->prepare(rt::build_preparation_request(task_request));
        auto result = std::make_unique<vocalith_result>();
        if (session->offline == nullptr) throw std::runtime_error("session does not support offline execution");
        // If the run throws, the unique_ptr frees the result and the caller's pointer stays null.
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
    session->cancel = callback;
    // Removing the callback also drops the user pointer, so no stale pointer is kept. The session
    // doesn't own it: the caller must keep it valid while the callback is set.
    session->cancel_user = callback == nullptr ? nullptr : user;
    return VOCALITH_OK;
}

// ---- Task vocabulary ----------------------------------------------------------------------

size_t vocalith_task_count(void) {
    std::size_t count = 0;
    // Called for the count it writes through its argument; the returned rows are not needed here.
    rt::task_vocabulary(count);
    return count;
}

const char* vocalith_task_name(size_t index) {
    std::size_t count = 0;
    const rt::TaskVocabularyEntry* rows = rt::task_vocabulary(count);
    // Null past the end lets a caller loop until null without asking for the count first.
    return index < count ? rows[index].token : nullptr;
}

const char* vocalith_task_from_spec_name(const char* name) {
    if (name == nullptr) return nullptr;
    // A name without a task token gives an empty view, which the caller sees as null, the same
    // answer as for a null name.
    const std::string_view token = rt::task_token_for_spec_name(name);
    // The token views a constant, NUL-terminated row text.
    return token.empty() ? nullptr : token.data();
}

}  // extern "C"
