/*
 * Reduces audio or a whole task request to a preparation request; both overloads fill the audio
 * fields through one helper, so has_audio is set together with them.
 */
#include "engine/runtime/session_options.h"

namespace engine::runtime {
namespace {

void describe_audio(SessionPreparationRequest& out, const AudioBuffer& audio) {
    out.sample_rate = audio.sample_rate;
    out.channels = audio.channels;
    // Counts samples across channels: 480 stereo frames give 960.
    out.audio_values = static_cast<std::int64_t>(audio.samples.size());
    out.has_audio = true;
}

}  // namespace

SessionPreparationRequest build_preparation_request(const AudioBuffer& audio) {
    SessionPreparationRequest out;
    describe_audio(out, audio);
    return out;
}

SessionPreparationRequest build_preparation_request(const TaskRequest& request) {
    SessionPreparationRequest out;
    out.options = request.options;
    out.option_arrays = request.option_arrays;
    out.text = request.text;
    out.voice = request.voice;
    // Audio that is present but empty still sets has_audio, with a count of 0.
    if (request.audio) {
        describe_audio(out, *request.audio);
    }
    return out;
}

}  // namespace engine::runtime
