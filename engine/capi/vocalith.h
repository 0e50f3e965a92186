#ifndef VOCALITH_H
#define VOCALITH_H

/*
 * The engine's C interface: opaque handles over the model runtime's registry, models,
 * sessions, requests and results. Valid C99 and C++.
 *
 * Every function that can fail returns a vocalith_status; a non-zero status leaves a text in
 * the calling thread's last error (vocalith_last_error). Inputs are copied before a call
 * returns. Texts and buffers handed out belong to the handle they came from and stay valid
 * until that handle is released. Every free function accepts NULL.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(VOCALITH_BUILDING_LIBRARY)
#define VOCALITH_API __attribute__((visibility("default")))
#else
#define VOCALITH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vocalith_status {
    VOCALITH_OK = 0,
    VOCALITH_INVALID_ARGUMENT = 1,
    VOCALITH_UNSUPPORTED_FAMILY = 2,
    VOCALITH_LOAD_FAILED = 3,
    VOCALITH_RUNTIME_ERROR = 4,
    VOCALITH_OUT_OF_MEMORY = 5,
    VOCALITH_INDEX_OUT_OF_RANGE = 6,
    VOCALITH_NOT_AVAILABLE = 7,
    /* Keep the enumeration int-sized: any int a caller passes is a value of the type. */
    VOCALITH_STATUS_RANGE_MIN = -2147483647 - 1,
    VOCALITH_STATUS_RANGE_MAX = 2147483647
} vocalith_status;

/* The whole last error of a call that failed (VOCALITH_RUNTIME_ERROR from a session's work)
 * because bytes of the model file it needed differ from those the model was loaded with: the
 * file was written after the model's first session was created. Only loading the model again
 * helps; changes to the file that leave its bytes alone (times, mode, links, its name) never
 * cause it. */
#define VOCALITH_MODEL_FILE_CHANGED "the model file changed since it was loaded; load the model again"

typedef enum vocalith_log_level {
    VOCALITH_LOG_NONE = 0,
    VOCALITH_LOG_DEBUG = 1,
    VOCALITH_LOG_INFO = 2,
    VOCALITH_LOG_WARNING = 3,
    VOCALITH_LOG_ERROR = 4,
    VOCALITH_LOG_CONTINUATION = 5, /* continues the previous message of the tensor library */
    VOCALITH_LOG_RANGE_MIN = -2147483647 - 1,
    VOCALITH_LOG_RANGE_MAX = 2147483647
} vocalith_log_level;

typedef enum vocalith_option_scope {
    VOCALITH_OPTION_SCOPE_REQUEST = 0,
    VOCALITH_OPTION_SCOPE_SESSION = 1,
    VOCALITH_OPTION_SCOPE_LOAD = 2,
    VOCALITH_OPTION_SCOPE_RANGE_MIN = -2147483647 - 1,
    VOCALITH_OPTION_SCOPE_RANGE_MAX = 2147483647
} vocalith_option_scope;

typedef struct vocalith_options vocalith_options;
typedef struct vocalith_registry vocalith_registry;
typedef struct vocalith_model vocalith_model;
typedef struct vocalith_session vocalith_session;
typedef struct vocalith_request vocalith_request;
typedef struct vocalith_result vocalith_result;
typedef struct vocalith_event vocalith_event;

/* Each member may be NULL; a NULL member leaves that part of the load request unset. */
typedef struct vocalith_load_settings {
    const char* family;              /* family hint */
    const char* config;              /* configuration asset to select */
    const char* weights;             /* weight asset to select */
    const char* model_spec_override; /* a specification path, or "embedded" */
} vocalith_load_settings;

typedef struct vocalith_session_settings {
    const char* backend; /* "cpu", "cuda", "hip", "rocm", "vulkan", "metal", "best", "webgpu", "sycl"; NULL: cpu */
    int device;
    int threads; /* at least 1 */
} vocalith_session_settings;

/* The message is valid only during the call; the callback may run on several threads at once. */
typedef void (*vocalith_log_callback)(vocalith_log_level level, const char* message, void* user);

/* Non-zero when the work of the call in progress is no longer wanted. */
typedef int (*vocalith_cancel_callback)(void* user);

/* Versions, status texts, last error. */
VOCALITH_API int vocalith_abi_version(void);
VOCALITH_API const char* vocalith_build_version(void);
VOCALITH_API const char* vocalith_status_string(vocalith_status status);
/* Never NULL; valid until this thread's next call that sets or clears it. */
VOCALITH_API const char* vocalith_last_error(void);

/* Logging: one callback for the engine's and the tensor library's messages; NULL removes it. */
VOCALITH_API void vocalith_log_set(vocalith_log_callback callback, void* user);

/* Option maps. */
VOCALITH_API vocalith_options* vocalith_options_create(void);
VOCALITH_API vocalith_status vocalith_options_set(vocalith_options* options, const char* key, const char* value);
VOCALITH_API void vocalith_options_free(vocalith_options* options);

/* Registry. */
VOCALITH_API vocalith_status vocalith_registry_create(const char* config_path, vocalith_registry** out_registry);
VOCALITH_API void vocalith_registry_free(vocalith_registry* registry);
VOCALITH_API size_t vocalith_registry_family_count(const vocalith_registry* registry);
VOCALITH_API vocalith_status vocalith_registry_family(const vocalith_registry* registry, size_t index,
                                                      const char** out_family);

/* Models. */
VOCALITH_API vocalith_status vocalith_model_load(vocalith_registry* registry, const char* model_path,
                                                 const vocalith_load_settings* settings,
                                                 const vocalith_options* options, vocalith_model** out_model);
VOCALITH_API void vocalith_model_free(vocalith_model* model);
VOCALITH_API const char* vocalith_model_family(const vocalith_model* model);
VOCALITH_API const char* vocalith_model_description(const vocalith_model* model);
VOCALITH_API int vocalith_model_supports(const vocalith_model* model, const char* task, const char* mode);
VOCALITH_API int vocalith_model_supports_timestamps(const vocalith_model* model);
VOCALITH_API int vocalith_model_supports_speaker_reference(const vocalith_model* model);
VOCALITH_API int vocalith_model_supports_style_condition(const vocalith_model* model);
VOCALITH_API size_t vocalith_model_language_count(const vocalith_model* model);
VOCALITH_API vocalith_status vocalith_model_language(const vocalith_model* model, size_t index,
                                                     const char** out_language);
/* The first option call inspects the model and keeps the inspection; not thread-safe per model. */
VOCALITH_API size_t vocalith_model_option_count(vocalith_model* model, vocalith_option_scope scope);
VOCALITH_API vocalith_status vocalith_model_option(vocalith_model* model, vocalith_option_scope scope, size_t index,
                                                   const char** out_name, const char** out_type,
                                                   const char** out_description, const char** out_default,
                                                   const char** out_min, const char** out_max, int* out_required);

/* Sessions. */
VOCALITH_API vocalith_status vocalith_session_create(vocalith_model* model, const char* task, const char* mode,
                                                     const vocalith_session_settings* settings,
                                                     const vocalith_options* options,
                                                     vocalith_session** out_session);
VOCALITH_API vocalith_status vocalith_session_create_with_impl(vocalith_model* model, const char* task,
                                                               const char* mode,
                                                               const vocalith_session_settings* settings,
                                                               const char* implementation,
                                                               const vocalith_options* options,
                                                               vocalith_session** out_session);
VOCALITH_API void vocalith_session_free(vocalith_session* session);
VOCALITH_API const char* vocalith_session_family(const vocalith_session* session);
VOCALITH_API vocalith_status vocalith_session_prepare(vocalith_session* session, const vocalith_request* request);
VOCALITH_API vocalith_status vocalith_session_run(vocalith_session* session, const vocalith_request* request,
                                                  vocalith_result** out_result);
/* Asked on the calling thread between the decode steps and graph computes of this session's
 * prepare, run and stream calls. Once it returns non-zero the call stops early and returns
 * VOCALITH_RUNTIME_ERROR with the last error "cancelled"; it is not asked again during that
 * call. It may be asked often, so it should be cheap. NULL removes it; the user pointer stays
 * the caller's and must outlive the calls that may ask. Leaves the last error as it was. */
VOCALITH_API vocalith_status vocalith_session_set_cancel(vocalith_session* session, vocalith_cancel_callback callback,
                                                         void* user);

/* Task vocabulary. */
VOCALITH_API size_t vocalith_task_count(void);
VOCALITH_API const char* vocalith_task_name(size_t index);
VOCALITH_API const char* vocalith_task_from_spec_name(const char* name);

/* Requests. */
VOCALITH_API vocalith_request* vocalith_request_create(void);
VOCALITH_API void vocalith_request_free(vocalith_request* request);
VOCALITH_API vocalith_status vocalith_request_set_text(vocalith_request* request, const char* text,
                                                       const char* language);
VOCALITH_API vocalith_status vocalith_request_set_text_language(vocalith_request* request, const char* language);
VOCALITH_API vocalith_status vocalith_request_set_audio(vocalith_request* request, const float* samples,
                                                        size_t frames, int sample_rate, int channels);
VOCALITH_API vocalith_status vocalith_request_set_voice_audio(vocalith_request* request, const float* samples,
                                                              size_t frames, int sample_rate, int channels);
VOCALITH_API vocalith_status vocalith_request_set_voice_id(vocalith_request* request, const char* cached_voice_id);
VOCALITH_API vocalith_status vocalith_request_set_style_language(vocalith_request* request, const char* language);
VOCALITH_API vocalith_status vocalith_request_set_emotion(vocalith_request* request, const char* emotion);
VOCALITH_API vocalith_status vocalith_request_set_speaking_rate(vocalith_request* request, float value);
VOCALITH_API vocalith_status vocalith_request_set_pitch_shift(vocalith_request* request, float value);
VOCALITH_API vocalith_status vocalith_request_set_energy_scale(vocalith_request* request, float value);
VOCALITH_API vocalith_status vocalith_request_set_style_tag(vocalith_request* request, const char* key,
                                                            const char* value);
VOCALITH_API vocalith_status vocalith_request_add_artifact(vocalith_request* request, int kind, const char* id,
                                                           const void* payload, size_t payload_bytes,
                                                           size_t* out_index);
VOCALITH_API vocalith_status vocalith_request_set_artifact_meta(vocalith_request* request, size_t index,
                                                                const char* key, const char* value);
VOCALITH_API vocalith_status vocalith_request_set_option(vocalith_request* request, const char* key,
                                                         const char* value);
VOCALITH_API vocalith_status vocalith_request_set_option_array(vocalith_request* request, const char* key,
                                                               const char* const* values, size_t count);

/* Results: every pointer handed out stays valid until the result (or its event) is released. */
VOCALITH_API void vocalith_result_free(vocalith_result* result);
VOCALITH_API vocalith_status vocalith_result_audio(const vocalith_result* result, const float** out_samples,
                                                   size_t* out_frames, int* out_sample_rate, int* out_channels);
VOCALITH_API vocalith_status vocalith_result_text(const vocalith_result* result, const char** out_text,
                                                  const char** out_language);
VOCALITH_API size_t vocalith_result_segment_count(const vocalith_result* result);
VOCALITH_API vocalith_status vocalith_result_segment(const vocalith_result* result, size_t index, int64_t* out_start,
                                                     int64_t* out_end, float* out_score, const char** out_text);
VOCALITH_API size_t vocalith_result_speaker_turn_count(const vocalith_result* result);
VOCALITH_API vocalith_status vocalith_result_speaker_turn(const vocalith_result* result, size_t index,
                                                          int64_t* out_start, int64_t* out_end,
                                                          const char** out_speaker, float* out_score,
                                                          const char** out_text);
VOCALITH_API size_t vocalith_result_word_count(const vocalith_result* result);
VOCALITH_API vocalith_status vocalith_result_word(const vocalith_result* result, size_t index, const char** out_text,
                                                  int64_t* out_start, int64_t* out_end, float* out_score);
VOCALITH_API size_t vocalith_result_named_audio_count(const vocalith_result* result);
VOCALITH_API vocalith_status vocalith_result_named_audio(const vocalith_result* result, size_t index,
                                                         const char** out_name, const float** out_samples,
                                                         size_t* out_frames, int* out_sample_rate,
                                                         int* out_channels);
/* The primary artifact, when present, is number 0; the further ones follow. */
VOCALITH_API size_t vocalith_result_artifact_count(const vocalith_result* result);
VOCALITH_API vocalith_status vocalith_result_artifact(const vocalith_result* result, size_t index, int* out_kind,
                                                      const char** out_id, const void** out_data,
                                                      size_t* out_size);
VOCALITH_API size_t vocalith_result_artifact_meta_count(const vocalith_result* result, size_t artifact_index);
VOCALITH_API vocalith_status vocalith_result_artifact_meta(const vocalith_result* result, size_t artifact_index,
                                                           size_t entry_index, const char** out_key,
                                                           const char** out_value);

/* Streams. */
VOCALITH_API vocalith_status vocalith_stream_policy(vocalith_session* session, int* out_flag1, int* out_flag2,
                                                    int64_t* out_chunk_frames, double* out_real);
VOCALITH_API vocalith_status vocalith_stream_start(vocalith_session* session, const vocalith_request* request);
VOCALITH_API vocalith_status vocalith_stream_push(vocalith_session* session, const float* samples, size_t frames,
                                                  int sample_rate, int channels, int64_t start_frame,
                                                  vocalith_event** out_event);
VOCALITH_API vocalith_status vocalith_stream_next_event(vocalith_session* session, vocalith_event** out_event);
VOCALITH_API vocalith_status vocalith_stream_finish(vocalith_session* session, vocalith_result** out_result);
VOCALITH_API vocalith_status vocalith_stream_reset(vocalith_session* session);

/* Events. */
VOCALITH_API void vocalith_event_free(vocalith_event* event);
VOCALITH_API int vocalith_event_is_final(const vocalith_event* event);
/* Released with the event; vocalith_result_free does nothing for it. */
VOCALITH_API const vocalith_result* vocalith_event_as_result(const vocalith_event* event);
VOCALITH_API size_t vocalith_event_voice_activity_count(const vocalith_event* event);
VOCALITH_API vocalith_status vocalith_event_voice_activity(const vocalith_event* event, size_t index, int* out_kind,
                                                           int64_t* out_position, float* out_probability);

#ifdef __cplusplus
}
#endif

#endif /* VOCALITH_H */
