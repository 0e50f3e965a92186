/*
 * Builds a task request through C setters and supplies two helpers that the session and stream
 * calls share, one for null requests and one for checked audio. Setters check pointers first and
 * then change the request inside guarded, so that a thrown error ends up as a status. The voice,
 * its reference and its style are optional parts that come into being when a setter first needs
 * them. Strings, samples and payloads are copied, so callers may release their own buffers after
 * the call.
 */
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/capi/vocalith_handles.h"

using namespace engine::capi;

namespace engine::capi {

// Returns a reference and not a copy, so the handle must outlive its use. For null it refers to
// one static empty request, which callers share and can't change through the const reference.
const rt::TaskRequest& task_request_of(const vocalith_request* request) {
    static const rt::TaskRequest empty;
    return request == nullptr ? empty : request->request;
}

// Copies frames * channels floats: 480 frames of 2 channels take 960 values. Zero frames are
// accepted, even with a null pointer, and give an empty buffer that still carries the rate and
// channel count. Errors are thrown, so callers run this inside a guard.
rt::AudioBuffer make_audio_buffer(const float* samples, std::size_t frames, int sample_rate, int channels) {
    if (sample_rate <= 0) throw std::invalid_argument("sample_rate must be positive");
    if (channels <= 0) throw std::invalid_argument("channels must be positive");
    if (samples == nullptr && frames > 0) throw std::invalid_argument("samples is null but frames > 0");
    const auto channel_count = static_cast<std::uint64_t>(channels);
    // Dividing the limit avoids doing the multiplication that could wrap. With 2 channels, 2^63
    // frames are refused, whereas the 64-bit product would have wrapped to 0 and looked like an
    // empty buffer.
    if (frames > std::numeric_limits<std::uint64_t>::max() / channel_count) {
        throw std::invalid_argument("frames * channels overflows");
    }
    rt::AudioBuffer buffer;
    buffer.sample_rate = sample_rate;
    buffer.channels = channels;
    if (frames > 0) buffer.samples.assign(samples, samples + frames * channel_count);
    return buffer;
}

}  // namespace engine::capi

namespace {

// Creates the voice on first use and returns the existing one afterwards, so separate setters add
// to the same voice and don't overwrite each other.
rt::VoiceCondition& voice_of(rt::TaskRequest& request) {
    if (!request.voice) request.voice.emplace();
    return *request.voice;
}

// Goes through voice_of, so a reference and a style set in either order end up side by side in one
// voice.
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
    // The caller works out arguments_present because the needed pointers differ per setter; the
    // numeric setters have none and pass true.
    if (request == nullptr || !arguments_present) return fail(VOCALITH_INVALID_ARGUMENT, null_text);
    return guarded([&] {
        // style_of runs after the checks, so a refused call doesn't leave an empty voice or style
        // behind in the request.
        change(style_of(request->request));
        return VOCALITH_OK;
    });
}

}  // namespace

extern "C" {

// ---- Requests -----------------------------------------------------------------------------

vocalith_request* vocalith_request_create(void) {
    // A failed allocation of the handle gives null here, not a status.
    return new (std::nothrow) vocalith_request();
}

void vocalith_request_free(vocalith_request* request) {
    delete request;
}

// A non-empty language is stored twice, in the transcript and as the "language" option. With a
// null or empty one the transcript's language becomes empty and the option stays as it was.
vocalith_status vocalith_request_set_text(vocalith_request* request, const char* text, const char* language) {
    if (request == nullptr || text == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request and text must be non-null");
    }
    return guarded([&] {
        // Built before the request is touched and moved in last, so running out of memory on the
        // way leaves the previous text in place.
        rt::Transcript transcript{text, language == nullptr ? "" : language};
        if (language != nullptr && *language != '\0') request->request.options.insert_or_assign("language", language);
        request->request.text = std::move(transcript);
        return VOCALITH_OK;
    });
}

// Changes the transcript's language alone and leaves the "language" option as it is. Null clears
// the language.
vocalith_status vocalith_request_set_text_language(vocalith_request* request, const char* language) {
    if (request == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request must be non-null");
    return guarded([&] {
        std::string value = language == nullptr ? "" : language;
        // Without earlier text this creates a transcript with empty text, so the request then
        // counts as having one.
        if (!request->request.text) request->request.text.emplace();
        request->request.text->language = std::move(value);
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_audio(vocalith_request* request, const float* samples, size_t frames,
                                           int sample_rate, int channels) {
    if (request == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request must be non-null");
    return guarded([&] {
        // The buffer is complete before it is assigned, so rejected arguments leave audio set
        // earlier unchanged.
        request->request.audio = make_audio_buffer(samples, frames, sample_rate, channels);
        return VOCALITH_OK;
    });
}

// Fills the sample inside the voice reference, which is separate from the request's main audio. A
// cached voice id set before stays next to it.
vocalith_status vocalith_request_set_voice_audio(vocalith_request* request, const float* samples, size_t frames,
                                                 int sample_rate, int channels) {
    if (request == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request must be non-null");
    return guarded([&] {
        rt::VoiceReference& reference = reference_of(request->request);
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

// This language belongs to the style; the transcript's language and the "language" option are not
// affected.
vocalith_status vocalith_request_set_style_language(vocalith_request* request, const char* language) {
    return change_style(request, "request and language must be non-null", language != nullptr,
                        [&](rt::StyleCondition& style) { style.language = language; });
}

vocalith_status vocalith_request_set_emotion(vocalith_request* request, const char* emotion) {
    return change_style(request, "request and emotion must be non-null", emotion != nullptr,
                        [&](rt::StyleCondition& style) { style.emotion = emotion; });
}

// Like the pitch and energy setters below, this stores the number as given, with no range check at
// this point.
vocalith_status vocalith_request_set_speaking_rate(vocalith_request* request, float value) {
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

// Tags add up over several calls, and a repeated key replaces its earlier value.
vocalith_status vocalith_request_set_style_tag(vocalith_request* request, const char* key, const char* value) {
    return change_style(request, "request, key and value must be non-null", key != nullptr && value != nullptr,
                        [&](rt::StyleCondition& style) { style.tags.insert_or_assign(key, value); });
}

// Appends, so two calls with the same id make two artifacts. The reported index is what
// vocalith_request_set_artifact_meta expects, and it stays valid because these setters only
// append.
vocalith_status vocalith_request_add_artifact(vocalith_request* request, int kind, const char* id, const void* payload,
                                              size_t payload_bytes, size_t* out_index) {
    if (request == nullptr || id == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "request and id must be non-null");
    if (payload == nullptr && payload_bytes > 0) {
        return fail(VOCALITH_INVALID_ARGUMENT, "payload is null but payload_bytes > 0");
    }
    return guarded([&] {
        // The unsigned comparison rejects negative kinds as well as large ones: -1 turns into the
        // largest unsigned value and fails the same test. It must come before the cast to the
        // enum.
        if (static_cast<unsigned>(kind) >= static_cast<unsigned>(rt::k_artifact_kind_count)) {
            throw std::invalid_argument("unknown artifact kind");
        }
        rt::VoiceArtifact artifact;
        artifact.kind = static_cast<rt::ArtifactKind>(kind);
        artifact.name = id;
        const auto* bytes = static_cast<const std::byte*>(payload);
        // An artifact without payload is valid and keeps an empty byte list.
        if (payload_bytes > 0) artifact.bytes.assign(bytes, bytes + payload_bytes);
        std::vector<rt::VoiceArtifact>& artifacts = request->request.artifacts;
        artifacts.push_back(std::move(artifact));
        // Written after the append has succeeded; the third artifact added reports 2.
        if (out_index != nullptr) *out_index = artifacts.size() - 1;
        return VOCALITH_OK;
    });
}

vocalith_status vocalith_request_set_artifact_meta(vocalith_request* request, size_t index, const char* key,
                                                   const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    // Checked before the guarded step because operator[] does no bounds check of its own.
    if (index >= request->request.artifacts.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact index out of range");
    }
    return guarded([&] {
        request->request.artifacts[index].metadata.insert_or_assign(key, value);
        return VOCALITH_OK;
    });
}

// Shares its map with vocalith_request_set_text, so the key "language" replaces what that call
// stored, and the later call wins.
vocalith_status vocalith_request_set_option(vocalith_request* request, const char* key, const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    return guarded([&] {
        request->request.options.insert_or_assign(key, value);
        return VOCALITH_OK;
    });
}

// Arrays live in a map apart from the plain options, so one key may exist in both. A count of 0
// stores an empty array, which is not the same as having no entry.
vocalith_status vocalith_request_set_option_array(vocalith_request* request, const char* key,
                                                  const char* const* values, size_t count) {
    if (request == nullptr || key == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "request and key must be non-null");
    }
    if (values == nullptr && count != 0) {
        return fail(VOCALITH_INVALID_ARGUMENT, "values must be non-null when count is not 0");
    }
    // Checked up front because building a std::string from a null pointer is undefined behaviour.
    // A single null entry refuses the whole array before the request changes.
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "option array values must be non-null");
    }
    return guarded([&] {
        std::vector<std::string> list(values, values + count);
        request->request.option_arrays.insert_or_assign(key, std::move(list));
        return VOCALITH_OK;
    });
}

}  // extern "C"
