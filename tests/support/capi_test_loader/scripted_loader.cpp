/*
 * Turns a JSON file into a voice model whose results, delays and failures are all written in that
 * file. A loader parses the file into a Script, the loaded model shares that Script with its
 * sessions, and each session copies the scripted result, adding generated audio or an echo of the
 * request where asked. Named stages along the way look up the Script and throw the error it lists
 * for them. The remaining functions create the loader, install loaders for a scope and write model
 * files.
 */
#include "capi_test_loader/scripted_loader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/capi/additional_loaders.h"
#include "engine/core/cancellation.h"
#include "engine/io/json.h"
#include "engine/io/file_block_digests.h"
#include "engine/options/invalid_request_error.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/streaming_audio_controller.h"
#include "engine/runtime/streaming_tts_session_base.h"

namespace capi_testing {
namespace {

namespace rt = engine::runtime;
namespace json = engine::io::json;

// Everything read from one model file. After loading it is held as shared_ptr<const Script>, so
// the model and its sessions read the same values and none of them can change what a later run
// starts from.
struct Script {
    std::string family;
    std::string description;
    rt::CapabilitySet capabilities;
    rt::ModelCliInterface cli;
    std::int32_t sample_rate = 24000;
    std::int32_t channels = 1;
    std::int64_t frames = 480;
    std::int64_t chunk_frames = 0;
    float speech_threshold = 0.5F;
    std::int64_t delay_ms = 0;
    std::filesystem::path hold_file;
    // Stage name to error name, as raise_at looks them up. The transparent std::less<> lets find
    // take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> raises;
    bool echo = false;
    // Sessions of the other run mode's kind: an offline session for streaming and the reverse.
    bool swap_session_kinds = false;
    // What every run starts from; generated audio is added unless the script gives its own.
    rt::TaskResult result;
};

// Does nothing unless the script lists this stage. A listed stage throws on each call, not just
// the first, and an error name that raise_scripted does not know ends in std::logic_error.
void raise_at(const Script& script, std::string_view stage) {
    const auto found = script.raises.find(stage);
    if (found != script.raises.end()) raise_scripted(found->second, stage);
}

// Sleeps delay_ms, then waits while the hold file exists, a few milliseconds at a time and
// asking the caller's cancel check before each, as a model asks it before each decode step.
void pause(const Script& script) {
    // The deadline is fixed before the loop, so delay and hold overlap instead of adding up. With
    // delay_ms 10, a hold file removed after 4 ms gives a pause of about 10 ms, one removed after
    // 50 ms a pause of about 50 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.delay_ms);
    for (;;) {
        // Comes before the return test, so even a run with no delay and no hold file asks for
        // cancellation once.
        engine::core::throw_if_cancelled();
        const bool held = !script.hold_file.empty() && std::filesystem::exists(script.hold_file);
        if (!held && std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- Reading the model file --------------------------------------------------------------

std::string text_or(const json::Value& object, const std::string& key, std::string fallback) {
    // The fallback, here and in the three readers below, stands in only when find gives no value.
    // Whatever is found goes through the typed accessor and is not replaced by the fallback.
    const json::Value* value = object.find(key);
    return value == nullptr ? fallback : value->as_string();
}

std::int64_t integer_or(const json::Value& object, const std::string& key, std::int64_t fallback) {
    const json::Value* value = object.find(key);
    return value == nullptr ? fallback : value->as_i64();
}

float number_or(const json::Value& object, const std::string& key, float fallback) {
    const json::Value* value = object.find(key);
    return value == nullptr ? fallback : value->as_f32();
}

bool flag_or(const json::Value& object, const std::string& key, bool fallback) {
    const json::Value* value = object.find(key);
    return value == nullptr ? fallback : value->as_bool();
}

// Gives the value back as JSON text, so default, min and max may be of any JSON type: the number 5
// becomes 5, and a string keeps its quotes. An absent member stays nullopt, which differs from an
// empty text.
std::optional<std::string> json_text(const json::Value& object, const std::string& key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return std::nullopt;
    return json::stringify(*value);
}

// An entry is either a bare string, which is only a name and gets the type "string", or an object
// that must have a name. The prefix goes in front of both: with "demo." the entry "voice" becomes
// "demo.voice". A missing list gives no options.
std::vector<rt::CliOptionInfo> read_options(const json::Value& file, const std::string& key,
                                            const std::string& prefix) {
    std::vector<rt::CliOptionInfo> options;
    const json::Value* list = file.find(key);
    if (list == nullptr) return options;
    for (const json::Value& item : list->as_array()) {
        rt::CliOptionInfo option;
        if (item.is_string()) {
            option.name = prefix + item.as_string();
            option.type = "string";
        } else {
            option.name = prefix + item.require("name").as_string();
            option.type = text_or(item, "type", "string");
            option.description = text_or(item, "description", "");
            option.required = flag_or(item, "required", false);
            option.default_value = json_text(item, "default");
            option.min_value = json_text(item, "min");
            option.max_value = json_text(item, "max");
        }
        options.push_back(std::move(option));
    }
    return options;
}

// Without "samples" this is a buffer of zero samples, not a missing one. Set as the result's audio
// it still counts as the script's own, so produce generates nothing in its place.
rt::AudioBuffer read_audio(const json::Value& object) {
    rt::AudioBuffer audio;
    audio.sample_rate = static_cast<std::int32_t>(integer_or(object, "sample_rate", 24000));
    audio.channels = static_cast<std::int32_t>(integer_or(object, "channels", 1));
    if (const json::Value* samples = object.find("samples")) {
        for (const json::Value& sample : samples->as_array()) audio.samples.push_back(sample.as_f32());
    }
    return audio;
}

rt::VoiceArtifact read_artifact(const json::Value& object) {
    rt::VoiceArtifact artifact;
    // Any number: kinds the interface does not know must still reach it.
    artifact.kind = static_cast<rt::ArtifactKind>(integer_or(object, "kind", 8));
    artifact.name = text_or(object, "id", "");
    artifact.bytes = rt::bytes_from_string(text_or(object, "data", ""));
    if (const json::Value* meta = object.find("meta")) {
        for (const auto& [meta_key, meta_value] : meta->as_object()) {
            artifact.metadata[meta_key] = meta_value.as_string();
        }
    }
    return artifact;
}

// Builds the result that each run copies. Members missing from the object leave their fields at
// the defaults, so a script names only what its test looks at.
rt::TaskResult read_result(const json::Value& object) {
    rt::TaskResult result;
    if (const json::Value* audio = object.find("audio")) result.audio = read_audio(*audio);
    if (const json::Value* list = object.find("named_audio")) {
        for (const json::Value& item : list->as_array()) {
            // The name and the audio members sit side by side in the same object, so read_audio
            // gets the whole item.
            result.named_audio.push_back({item.require("name").as_string(), read_audio(item), {}});
        }
    }
    if (const json::Value* transcript = object.find("transcript")) {
        result.transcript = rt::Transcript{text_or(*transcript, "text", ""), text_or(*transcript, "language", "")};
    }
    if (const json::Value* list = object.find("segments")) {
        for (const json::Value& item : list->as_array()) {
            // These initializers are positional, and the order differs between the three lists:
            // score before text here, speaker then score then text for turns, text before score
            // for words. A swapped pair of numbers would still compile.
            result.segments.push_back({integer_or(item, "start", 0), integer_or(item, "end", 0),
                                       number_or(item, "score", 0.0F), text_or(item, "text", "")});
        }
    }
    if (const json::Value* list = object.find("speaker_turns")) {
        for (const json::Value& item : list->as_array()) {
            result.speaker_turns.push_back({integer_or(item, "start", 0), integer_or(item, "end", 0),
                                            text_or(item, "speaker", ""), number_or(item, "score", 0.0F),
                                            text_or(item, "text", "")});
        }
    }
    if (const json::Value* list = object.find("words")) {
        for (const json::Value& item : list->as_array()) {
            result.words.push_back({integer_or(item, "start", 0), integer_or(item, "end", 0),
                                    text_or(item, "text", ""), number_or(item, "score", 0.0F)});
        }
    }
    if (const json::Value* artifact = object.find("artifact")) result.artifact = read_artifact(*artifact);
    if (const json::Value* list = object.find("artifacts")) {
        for (const json::Value& item : list->as_array()) result.artifacts.push_back(read_artifact(item));
    }
    return result;
}

// Only "family" is required; all other members have defaults. The file is parsed anew on each call
// and nothing is cached, so a file rewritten between two calls is seen by the second.
Script read_script(const std::filesystem::path& path) {
    const json::Value file = json::parse_file(path);
    Script script;
    script.family = file.require("family").as_string();
    script.description = text_or(file, "description", "scripted test model");
    script.capabilities.languages = json::optional_string_array(file, "languages");
    script.capabilities.supports_speaker_reference = flag_or(file, "speaker_reference", false);
    script.capabilities.supports_style_condition = flag_or(file, "style_condition", false);
    script.capabilities.supports_timestamps = flag_or(file, "timestamps", false);
    // A "tasks" object replaces the default of tts in both modes and does not add to it. An empty
    // object therefore gives a model that refuses every session.
    if (const json::Value* tasks = file.find("tasks")) {
        for (const auto& [token, modes] : tasks->as_object()) {
            rt::TaskCapability capability{rt::parse_voice_task_kind(token), {}};
            for (const json::Value& mode : modes.as_array()) {
                capability.modes.push_back(rt::parse_run_mode(mode.as_string()));
            }
            script.capabilities.tasks.push_back(std::move(capability));
        }
    } else {
        script.capabilities.tasks.push_back({rt::VoiceTaskKind::tts, {rt::RunMode::offline, rt::RunMode::streaming}});
    }
    // Session and load options carry the family in front, request options do not. For the family
    // "demo" a session option "x" is listed as "demo.x", a request option "x" as plain "x".
    const std::string prefix = script.family + ".";
    script.cli.request_options = read_options(file, "request_options", "");
    script.cli.session_options = read_options(file, "session_options", prefix);
    script.cli.load_options = read_options(file, "load_options", prefix);
    script.sample_rate = static_cast<std::int32_t>(integer_or(file, "sample_rate", script.sample_rate));
    script.channels = static_cast<std::int32_t>(integer_or(file, "channels", script.channels));
    script.frames = integer_or(file, "frames", script.frames);
    script.chunk_frames = integer_or(file, "chunk_frames", 0);
    script.speech_threshold = number_or(file, "speech_threshold", script.speech_threshold);
    script.delay_ms = integer_or(file, "delay_ms", 0);
    // A relative name is taken from the model file's directory, not the working directory; an
    // absolute path replaces that directory, as operator/ does. Without the member the path stays
    // empty, which pause reads as no hold.
    if (const json::Value* hold = file.find("hold_file")) script.hold_file = path.parent_path() / hold->as_string();
    if (const json::Value* raises = file.find("raise")) {
        for (const auto& [stage, error] : raises->as_object()) script.raises[stage] = error.as_string();
    }
    script.echo = flag_or(file, "echo", false);
    script.swap_session_kinds = flag_or(file, "swap_session_kinds", false);
    if (const json::Value* result = file.find("result")) script.result = read_result(*result);
    return script;
}

// ---- What a run produces -------------------------------------------------------------------

std::string format_number(double value) {
    // %g keeps six significant digits and drops trailing zeros, so 1.50 becomes "1.5" and 1.0
    // becomes "1". The longest such text is well under 32 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The echo travels in the metadata map alone; the artifact's bytes are left empty.
rt::VoiceArtifact metadata_artifact(std::string name, rt::OptionMap metadata) {
    return rt::make_voice_artifact(rt::ArtifactKind::kind8, std::move(name), {}, std::move(metadata));
}

// The echo: the text becomes the transcript; the request options the primary artifact
// "request_options"; further artifacts "request_option_arrays" (values joined by "|"),
// "session" (backend, device, threads, implementation as asked), "session_options" and
// "voice" (cached_voice_id, style_language, emotion, speaking_rate, pitch_shift, energy_scale,
// "tag.<key>"), then the request's own artifacts; the input audio becomes the named audio
// "input" and the voice reference audio "reference".
void echo_request(rt::TaskResult& result, const rt::TaskRequest& request, const rt::SessionOptions& asked) {
    // A request without text leaves the script's own transcript in place, while the primary
    // artifact on the next line is replaced in any case.
    if (request.text) result.transcript = request.text;
    result.artifact = metadata_artifact("request_options", request.options);
    rt::OptionMap arrays;
    for (const auto& [key, values] : request.option_arrays) {
        std::string joined;
        // The values "a" and "b" become "a|b". An empty list still leaves its key, with an empty
        // string, so it can be told from an option that was not given.
        for (std::size_t i = 0; i < values.size(); ++i) joined += (i == 0 ? "" : "|") + values[i];
        arrays[key] = joined;
    }
    result.artifacts.push_back(metadata_artifact("request_option_arrays", std::move(arrays)));
    result.artifacts.push_back(metadata_artifact(
        "session", {{"backend", std::to_string(static_cast<int>(asked.backend.type))},
                    {"device", std::to_string(asked.backend.device)},
                    {"threads", std::to_string(asked.backend.threads)},
                    {"implementation", asked.backend.implementation}}));
    // These are the options as the caller gave them, not the copy that on_cpu changed for the base
    // class.
    result.artifacts.push_back(metadata_artifact("session_options", asked.options));
    rt::OptionMap voice;
    // Each level is optional and is tested before the next is read, since a request may have no
    // voice, a voice without a reference, or a reference without a cached id.
    if (request.voice && request.voice->reference && request.voice->reference->cached_voice_id) {
        voice["cached_voice_id"] = *request.voice->reference->cached_voice_id;
    }
    if (request.voice && request.voice->style) {
        const rt::StyleCondition& style = *request.voice->style;
        if (style.language) voice["style_language"] = *style.language;
        if (style.emotion) voice["emotion"] = *style.emotion;
        if (style.speaking_rate) voice["speaking_rate"] = format_number(*style.speaking_rate);
        if (style.pitch_shift) voice["pitch_shift"] = format_number(*style.pitch_shift);
        if (style.energy_scale) voice["energy_scale"] = format_number(*style.energy_scale);
        for (const auto& [key, value] : style.tags) voice["tag." + key] = value;
    }
    // Added even when the map is empty, so the four echo artifacts keep the same order and places
    // after those of the script.
    result.artifacts.push_back(metadata_artifact("voice", std::move(voice)));
    // The caller's artifacts come last, so their number does not shift the places of the echo's
    // own.
    result.artifacts.insert(result.artifacts.end(), request.artifacts.begin(), request.artifacts.end());
    if (request.audio) result.named_audio.push_back({"input", *request.audio, {}});
    if (request.voice && request.voice->reference && request.voice->reference->audio) {
        result.named_audio.push_back({"reference", *request.voice->reference->audio, {}});
    }
}

// frames x channels values of a ramp that repeats every 100 frames, the same in every channel.
std::vector<float> generated_samples(const Script& script) {
    std::vector<float> samples;
    // Callers make sure that frames is above zero; a negative product would turn into a huge size
    // here.
    samples.reserve(static_cast<std::size_t>(script.frames * script.channels));
    for (std::int64_t frame = 0; frame < script.frames; ++frame) {
        for (std::int32_t channel = 0; channel < script.channels; ++channel) {
            // Frame 0 gives 0.0, frame 99 gives 0.99 and frame 100 starts again at 0.0. Samples
            // are interleaved, so two channels give 0, 0, 0.01, 0.01 and so on.
            samples.push_back(static_cast<float>(frame % 100) / 100.0F);
        }
    }
    return samples;
}

// ---- Sessions ------------------------------------------------------------------------------

// Tests have no device back ends: every session computes on the CPU, while the echo reports
// the back end that was asked for.
rt::SessionOptions on_cpu(rt::SessionOptions options) {
    // The parameter is a copy, so the caller's options stay as asked. The thread count and the
    // option map pass through unchanged.
    options.backend.type = engine::core::BackendType::cpu;
    options.backend.device = 0;
    options.backend.implementation.clear();
    return options;
}

// What the three session classes share: identity, preparation and the making of a result.
// Interface selects the offline or streaming contract that the class fulfils next to the runtime
// base. The shared script keeps a session usable after its model is gone.
template <typename Interface>
class ScriptedSession : public rt::RuntimeSessionBase, public Interface {
public:
    // The runtime base gets the CPU version of the options while asked_ keeps the original, so the
    // echo can report a back end that is not the one in use.
    ScriptedSession(std::shared_ptr<const Script> script, rt::TaskSpec spec, const rt::SessionOptions& asked)
        : rt::RuntimeSessionBase(on_cpu(asked)), script_(std::move(script)), spec_(spec), asked_(asked) {}

    std::string family() const override { return script_->family; }
    rt::VoiceTaskKind task_kind() const override { return spec_.task; }
    rt::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const rt::SessionPreparationRequest&) override {
        // Raised before the session is marked, so a scripted failure here leaves it unprepared.
        raise_at(*script_, "prepare");
        mark_prepared();
    }

protected:
    // The scripted result with generated audio (unless the script has its own) and the echo.
    rt::TaskResult produce(const rt::TaskRequest& request) const {
        // Works on a copy, so audio and echo entries added for one run do not show up in the next.
        rt::TaskResult result = script_->result;
        // With frames at zero or below and no audio in the script, the result has no audio at all,
        // not an empty buffer.
        if (!result.audio && script_->frames > 0) {
            result.audio = rt::AudioBuffer{script_->sample_rate, script_->channels, generated_samples(*script_)};
        }
        // The echo comes last because it overwrites parts of the scripted result, such as the
        // primary artifact.
        if (script_->echo) echo_request(result, request, asked_);
        return result;
    }

    std::shared_ptr<const Script> script_;
    rt::TaskSpec spec_;
    // The options before on_cpu changed them; only the echo reads them.
    rt::SessionOptions asked_;
};

// Answers a whole request in one call. It is also what a streaming request gets when the script
// swaps session kinds.
class ScriptedOfflineSession final : public ScriptedSession<rt::IOfflineVoiceTaskSession> {
public:
    using ScriptedSession::ScriptedSession;

    rt::TaskResult run(const rt::TaskRequest& request) override {
        // The order decides which failure a test sees: a missing prepare first, then the scripted
        // error, then a cancellation found during the pause. A run that is scripted to fail
        // therefore does not wait.
        require_prepared("run");
        raise_at(*script_, "run");
        pause(*script_);
        return produce(request);
    }
};

// The oldest event waiting to be pulled, if any.
std::optional<rt::StreamEvent> pop_front(std::deque<rt::StreamEvent>& queued) {
    if (queued.empty()) return std::nullopt;
    // Moved out before pop_front, which destroys the element that the reference points to.
    rt::StreamEvent event = std::move(queued.front());
    queued.pop_front();
    return event;
}

// Synthesis streamed through the streaming audio controller: the generated samples leave in
// events of chunk_frames frames, to the installed sink or, without one, into a queue that
// next_stream_event drains; the last queued event is the final one.
class ScriptedStreamingSynthesis final : public ScriptedSession<rt::StreamingTtsSessionBase> {
public:
    using ScriptedSession::ScriptedSession;

    // This override and those below raise their scripted error before the base class or the queue
    // is touched, so a failing stage leaves the stream as it was.
    rt::StreamingPolicy streaming_policy() const override {
        raise_at(*script_, "stream_policy");
        return StreamingTtsSessionBase::streaming_policy();
    }
    void start_stream(const rt::TaskRequest& request) override {
        raise_at(*script_, "stream_start");
        StreamingTtsSessionBase::start_stream(request);
    }
    std::optional<rt::StreamEvent> next_stream_event() override {
        raise_at(*script_, "stream_next");
        return pop_front(queued_);
    }
    rt::TaskResult finish_stream() override {
        raise_at(*script_, "stream_finish");
        return StreamingTtsSessionBase::finish_stream();
    }
    void reset() override {
        raise_at(*script_, "stream_reset");
        StreamingTtsSessionBase::reset();
    }

protected:
    // Produces the complete result first, then sends its generated audio through the controller
    // piece by piece. The echo is already in the result by then and is returned with it, not with
    // the events.
    rt::TaskResult generate_stream(const rt::TaskRequest& request) override {
        pause(*script_);
        rt::TaskResult result = produce(request);
        // Only generated audio is cut into chunks. Audio from the script, or a result without
        // audio, is returned whole and no event is sent.
        if (!result.audio || script_->result.audio) return result;
        const std::int32_t channels = script_->channels;
        rt::StreamingAudioController<float> controller;
        rt::StreamingAudioConfig config;
        // Without a positive chunk_frames the chunk is as long as the whole audio, so the default
        // 480 frames are asked for as one chunk; max keeps the size at one or more.
        config.chunk_frames =
            script_->chunk_frames > 0 ? script_->chunk_frames : std::max<std::int64_t>(script_->frames, 1);
        config.frame_values = channels;
        const std::int32_t rate = script_->sample_rate;
        auto decode = [rate, channels](const rt::StreamingAudioWindow<float>& window) {
            // A window may begin with context frames that are not to be emitted, so they are
            // skipped. With 3 context frames of 2 values each, copying starts 6 values in.
            const float* begin = window.data + window.context_frames * window.frame_values;
            return rt::AudioBuffer{rate, channels,
                                   std::vector<float>(begin, begin + window.emit_frames * window.frame_values)};
        };
        auto sink = [this](const rt::StreamEvent& event) {
            // Looked up for each event, not once per stream. An event goes either to the sink or
            // to the queue, never to both.
            if (event_sink) {
                event_sink(event);
            } else {
                queued_.push_back(event);
            }
        };
        controller.begin(config, decode, sink);
        controller.push(result.audio->samples);
        result.audio = controller.finish();
        // Which event is last is known only after finish has flushed the controller, so the mark
        // is set here and not in the sink. The test covers an empty queue, as when a sink took the
        // events.
        if (!queued_.empty()) queued_.back().final = true;
        return result;
    }
    // Drops events nobody pulled, so they cannot turn up in a later stream.
    void reset_stream_state() override { queued_.clear(); }

private:
    std::deque<rt::StreamEvent> queued_;
};

// Audio in, voice activity out: a chunk whose mean magnitude reaches the threshold is speech.
// Speech starting gives an entry of kind 0 at the chunk's start; speech ending an entry of
// kind 1 carrying the closed segment. Chunks must follow each other without gaps. finish
// closes open speech, queues a final event for next_stream_event and returns every segment.
class ScriptedStreamingDetector final : public ScriptedSession<rt::IStreamingVoiceTaskSession> {
public:
    using ScriptedSession::ScriptedSession;

    rt::StreamingPolicy streaming_policy() const override {
        raise_at(*script_, "stream_policy");
        return IStreamingVoiceTaskSession::streaming_policy();
    }
    void start_stream(const rt::TaskRequest& request) override {
        raise_at(*script_, "stream_start");
        // Cleared before the request is stored, because clear_state also empties request_. The
        // stored request is what finalize later produces its result from.
        clear_state();
        request_ = request;
    }
    std::optional<rt::StreamEvent> next_stream_event() override {
        raise_at(*script_, "stream_next");
        return pop_front(queued_);
    }
    rt::TaskResult finish_stream() override {
        raise_at(*script_, "stream_finish");
        return finalize();
    }
    void reset() override {
        raise_at(*script_, "stream_reset");
        clear_state();
    }
    // Returns its event directly; only finalize uses the queue. The scripted error, a cancellation
    // and the position check all come before any state changes, so after a failure the same chunk
    // can be sent again.
    rt::StreamEvent process_audio_chunk(const rt::AudioChunk& chunk) override {
        raise_at(*script_, "stream_push");
        pause(*script_);
        if (chunk.start != position_) {
            throw std::runtime_error("chunk starts at " + std::to_string(chunk.start) + ", expected " +
                                     std::to_string(position_));
        }
        const auto values = static_cast<std::int64_t>(chunk.samples.size());
        // Positions count frames, not samples: 480 samples in 2 channels move the position by 240.
        // Channel counts of 0 and 1 both take the samples as frames, which also avoids dividing by
        // zero.
        const std::int64_t frames = chunk.channels < 2 ? values : values / chunk.channels;
        double magnitude = 0.0;
        for (const float sample : chunk.samples) magnitude += std::fabs(sample);
        // The mean runs over the samples of all channels: 0.5 and -0.5 give 0.5, which just
        // reaches the default threshold. An empty chunk counts as silence instead of dividing by
        // zero.
        const float level = chunk.samples.empty() ? 0.0F : static_cast<float>(magnitude / chunk.samples.size());
        rt::StreamEvent event;
        // Only a change of state gives an entry. Three chunks of 100 frames at levels 0.6, 0.7 and
        // 0.1 give a start at 0, then nothing, then an end at 200 with the segment 0 to 200.
        if (level >= script_->speech_threshold && !speech_start_) {
            speech_start_ = chunk.start;
            event.voice_activity.push_back({0, chunk.start, level, std::nullopt});
        } else if (level < script_->speech_threshold && speech_start_) {
            event.voice_activity.push_back(close_speech(chunk.start, level));
        }
        position_ = chunk.start + frames;
        return event;
    }
    rt::TaskResult finalize() override {
        rt::StreamEvent last;
        last.final = true;
        // Must come before the segments are copied below, since close_speech appends the last one.
        // The speech ends at the last position reached, with level 0 because no chunk belongs to
        // it.
        if (speech_start_) last.voice_activity.push_back(close_speech(position_, 0.0F));
        rt::TaskResult result = produce(request_);
        // Detected segments follow those of the script and do not replace them.
        result.segments.insert(result.segments.end(), segments_.begin(), segments_.end());
        // Anything still queued is dropped, so the final event is the next one pulled.
        queued_.clear();
        queued_.push_back(std::move(last));
        // The next chunk is expected at 0 again. The stored request is kept until start_stream or
        // reset.
        position_ = 0;
        segments_.clear();
        return result;
    }

private:
    void clear_state() {
        position_ = 0;
        speech_start_.reset();
        segments_.clear();
        queued_.clear();
        request_ = {};
    }

    // Needs open speech, as it dereferences speech_start_ without a test; both callers check
    // first. The segment is built before the start is cleared, then both stored for the final
    // result and returned inside the event.
    rt::VoiceActivityEvent close_speech(std::int64_t position, float level) {
        rt::SpeechSegment segment{*speech_start_, position, 1.0F, ""};
        speech_start_.reset();
        segments_.push_back(segment);
        return {1, position, level, segment};
    }

    // The frame at which the next chunk has to start.
    std::int64_t position_ = 0;
    // Set while speech is open and empty otherwise, so it serves as both the state and the start
    // of the segment.
    std::optional<std::int64_t> speech_start_;
    std::vector<rt::SpeechSegment> segments_;
    std::deque<rt::StreamEvent> queued_;
    rt::TaskRequest request_;
};

// Decides which class serves a streaming session: these tasks get the synthesis, all others the
// detector.
bool is_synthesis(rt::VoiceTaskKind task) {
    return task == rt::VoiceTaskKind::tts || task == rt::VoiceTaskKind::clon || task == rt::VoiceTaskKind::vdes;
}

// The loaded model: it answers from the script and creates the sessions, each of which shares
// ownership of the script.
class ScriptedModel final : public rt::ILoadedVoiceModel {
public:
    explicit ScriptedModel(std::shared_ptr<const Script> script)
        : script_(std::move(script)), metadata_{script_->family, "scripted", script_->description, {}, {}} {}

    const rt::ModelMetadata& metadata() const override { return metadata_; }
    const rt::CapabilitySet& capabilities() const override { return script_->capabilities; }
    std::unique_ptr<rt::IVoiceTaskSession> create_task_session(const rt::TaskSpec& spec,
                                                               const rt::SessionOptions& options) const override {
        raise_at(*script_, "create_session");
        // Task and mode must match within the same capability. A model with tts offline and
        // another task streaming does not offer tts streaming.
        bool offered = false;
        for (const rt::TaskCapability& capability : script_->capabilities.tasks) {
            for (const rt::RunMode mode : capability.modes) {
                offered |= capability.task == spec.task && mode == spec.mode;
            }
        }
        if (!offered) {
            throw std::invalid_argument(script_->family + " does not offer " + rt::to_string(spec.task) + " " +
                                        rt::to_string(spec.mode));
        }
        // The comparison works as an exclusive or: offline without the swap gives true, offline
        // with it false, streaming with it true. The session gets the unchanged spec, so under a
        // swap it still reports the mode that was asked for.
        const bool offline = (spec.mode == rt::RunMode::offline) != script_->swap_session_kinds;
        if (offline) return std::make_unique<ScriptedOfflineSession>(script_, spec, options);
        if (is_synthesis(spec.task)) return std::make_unique<ScriptedStreamingSynthesis>(script_, spec, options);
        return std::make_unique<ScriptedStreamingDetector>(script_, spec, options);
    }

private:
    // Has to stay declared before metadata_, whose initializer reads the script through this
    // member after the constructor parameter was moved from.
    std::shared_ptr<const Script> script_;
    rt::ModelMetadata metadata_;
};

// Recognizes and loads files of one family. It holds only the family and an optional error name;
// the model file is read again by each of can_load, inspect and load.
class ScriptedLoader final : public rt::IVoiceModelLoader {
public:
    ScriptedLoader(std::string family, std::string family_error)
        : family_(std::move(family)), family_error_(std::move(family_error)) {}

    std::string family() const override {
        // An empty error name means no error. can_load compares with the field itself, so it still
        // works for a loader whose family() throws.
        if (!family_error_.empty()) raise_scripted(family_error_, "family");
        return family_;
    }
    bool can_load(const rt::ModelLoadRequest& request) const override {
        // A file that is missing, malformed or lacks a family is answered with false, so a probe
        // does not fail on files meant for other loaders.
        try {
            return read_script(request.model_path).family == family_;
        } catch (const std::exception&) {
            return false;
        }
    }
    rt::ModelInspection inspect(const rt::ModelLoadRequest& request) const override {
        const Script script = read_script(request.model_path);
        // Only a file that parses can raise its scripted error; a reading error comes first, here
        // and in load.
        raise_at(script, "inspect");
        rt::ModelInspection inspection;
        inspection.metadata = {script.family, "scripted", script.description, {}, {}};
        inspection.capabilities = script.capabilities;
        inspection.cli = script.cli;
        inspection.model_root = request.model_path.parent_path().string();
        return inspection;
    }
    std::unique_ptr<rt::ILoadedVoiceModel> load(const rt::ModelLoadRequest& request) const override {
        // Each load parses its own Script, so two models loaded from the same path do not share
        // one.
        auto script = std::make_shared<const Script>(read_script(request.model_path));
        raise_at(*script, "load");
        return std::make_unique<ScriptedModel>(std::move(script));
    }

private:
    std::string family_;
    std::string family_error_;
};

}  // namespace

// Never returns: each path throws. bad_alloc carries no text and file_bytes_changed only the
// stage; invalid_argument, invalid_request and runtime_error carry a message such as "scripted
// runtime_error at run".
void raise_scripted(std::string_view error, std::string_view stage) {
    const std::string text = "scripted " + std::string(error) + " at " + std::string(stage);
    if (error == "bad_alloc") throw std::bad_alloc();
    if (error == "invalid_argument") throw std::invalid_argument(text);
    if (error == "invalid_request") throw engine::runtime::InvalidRequestError(text);
    if (error == "runtime_error") throw std::runtime_error(text);
    if (error == "non_std") throw ScriptedNonStdError{};
    if (error == "file_bytes_changed") throw engine::io::FileBytesChanged(std::string(stage));
    // A misspelled name fails with an error of its own, so it is not mistaken for a stage that
    // passed.
    throw std::logic_error("unknown scripted error: " + std::string(error));
}

// An empty family_error gives a loader whose family() answers normally; otherwise it names an
// error in the form raise_scripted takes.
std::shared_ptr<engine::runtime::IVoiceModelLoader> make_scripted_loader(std::string family,
                                                                         std::string family_error) {
    return std::make_shared<ScriptedLoader>(std::move(family), std::move(family_error));
}

ScopedAdditionalLoaders::ScopedAdditionalLoaders(engine::runtime::LoaderList loaders) {
    engine::capi::set_additional_loaders(std::move(loaders));
}

// Installs an empty list, not the one that was there before the constructor ran, so scopes should
// not be nested: the end of the inner one also removes the loaders of the outer.
ScopedAdditionalLoaders::~ScopedAdditionalLoaders() {
    engine::capi::set_additional_loaders({});
}

// Creates the directory with its parents where needed and replaces a file of the same name. The
// text is written as given and not checked as JSON, so broken model files can be made too.
std::filesystem::path write_model_file(const std::filesystem::path& directory, const std::string& name,
                                       const std::string& json_text) {
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json_text;
    // Also catches a failed open, since writing to a stream that did not open leaves it in the
    // failed state.
    if (!out) throw std::runtime_error("cannot write model file: " + path.string());
    return path;
}

}  // namespace capi_testing
