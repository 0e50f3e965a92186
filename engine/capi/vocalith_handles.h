#pragma once

// Private to the C interface: the handle types behind vocalith.h's opaque names, and the status,
// last-error and guard helpers that every family's entry points share.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capi/vocalith.h"
#include "engine/core/cancellation.h"
#include "engine/io/binary_blob.h"
#include "engine/io/file_seal_scope.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/loaded_voice_model.h"
#include "engine/runtime/model_registry.h"
#include "engine/options/option_map.h"
#include "engine/runtime/task_request.h"
#include "engine/runtime/task_result.h"
#include "engine/runtime/voice_task_session.h"

namespace rt = engine::runtime;

// Handles. Members that must outlive others come first: a session's engine session is
// released before its share of the loaded model, and a model before its registry.

struct vocalith_options {
    rt::OptionMap values;
};

struct vocalith_registry {
    std::shared_ptr<const rt::ModelRegistry> registry;
    std::vector<std::string> families;
};

struct vocalith_model {
    std::shared_ptr<const rt::ModelRegistry> registry;
    std::shared_ptr<const rt::ILoadedVoiceModel> model;
    rt::ModelLoadRequest request;
    std::optional<rt::ModelInspection> inspection;
    // The files the load opened to read weights from, sealed once the first session is built:
    // building reads most of them, unchecked, and every read after that is checked.
    std::vector<std::weak_ptr<const engine::io::OpenFile>> files_to_seal;
};

struct vocalith_session {
    std::shared_ptr<const rt::ModelRegistry> registry;
    std::shared_ptr<const rt::ILoadedVoiceModel> model;
    std::unique_ptr<rt::IVoiceTaskSession> session;
    // The session's interfaces, found once so a call does no lookup.
    rt::IOfflineVoiceTaskSession* offline = nullptr;
    rt::IStreamingVoiceTaskSession* streaming = nullptr;
    rt::RunMode mode = rt::RunMode::offline;
    std::string family;
    vocalith_cancel_callback cancel = nullptr;
    void* cancel_user = nullptr;
};

struct vocalith_request {
    rt::TaskRequest request;
};

struct vocalith_result {
    rt::TaskResult result;
    bool owned = true;
};

struct vocalith_event {
    vocalith_result part{{}, false};
    std::vector<rt::VoiceActivityEvent> voice_activity;
    bool final = false;
};

namespace engine::capi {

inline constexpr const char* k_empty = "";

// Sets the calling thread's last error and returns the status. Never throws: a text that cannot
// be copied leaves the last error empty rather than stale.
vocalith_status fail(vocalith_status status, const char* text) noexcept;
void clear_last_error() noexcept;
// Translates the exception in flight, most specific first.
vocalith_status translate_current_exception(vocalith_status other_failure) noexcept;

// Clears the last error, runs the work and translates whatever leaves it. The work returns
// its own status for the failures it detects itself.
template <typename Work>
vocalith_status guarded(vocalith_status other_failure, Work&& work) noexcept {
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
    if (session.cancel == nullptr) return guarded(std::forward<Work>(work));
    return guarded([&] {
        const engine::core::CancelScope scope(
            [cancel = session.cancel, user = session.cancel_user] { return cancel(user) != 0; });
        try {
            return work();
        } catch (...) {
            if (scope.cancelled()) throw engine::core::CancelledError();
            throw;
        }
    });
}

// Request and option reading shared by the families: a null request reads as an empty one.
rt::OptionMap copy_options(const vocalith_options* options);
const rt::TaskRequest& task_request_of(const vocalith_request* request);
rt::AudioBuffer make_audio_buffer(const float* samples, std::size_t frames, int sample_rate, int channels);

}  // namespace engine::capi
