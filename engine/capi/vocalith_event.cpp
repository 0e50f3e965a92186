/*
 * Releases stream events and reads what they carry, without copying: the accessors treat a null
 * event as empty, except the indexed voice activity read, which reports it as an invalid argument.
 */
#include "engine/capi/vocalith_handles.h"

using namespace engine::capi;

extern "C" {

// ---- Events -------------------------------------------------------------------------------

void vocalith_event_free(vocalith_event* event) {
    delete event;
}

int vocalith_event_is_final(const vocalith_event* event) {
    return event != nullptr && event->final ? 1 : 0;
}

// Lends the address of a member inside the event; that member is built with owned set to false,
// since its storage goes with the event.
const vocalith_result* vocalith_event_as_result(const vocalith_event* event) {
    return event == nullptr ? nullptr : &event->part;
}

size_t vocalith_event_voice_activity_count(const vocalith_event* event) {
    return event == nullptr ? 0 : event->voice_activity.size();
}

vocalith_status vocalith_event_voice_activity(const vocalith_event* event, size_t index, int* out_kind,
                                              int64_t* out_position, float* out_probability) {
    if (event == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "event must be non-null");
    // With two entries index 1 passes and 2 is refused; an empty list refuses 0. No output is
    // written then.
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
