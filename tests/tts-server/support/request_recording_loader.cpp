/*
 * Wraps a model loader so that the model it loads and the offline sessions made from it are
 * wrapped too, down to the run call. Each run writes down what it was asked, then hands the same
 * request to the real session. Loads and runs also pass named stages, "loading", "read" and
 * "running", at which a test can hold them with a file. The wrappers own what they wrap and
 * forward the other calls unchanged.
 */
#include "tests/tts-server/support/request_recording_loader.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace tts_server_testing {
namespace {

namespace rt = engine::runtime;

// Keeps the record short; the frame count written beside the samples still covers the whole
// reference.
constexpr std::size_t k_recorded_samples = 8;

// Where the hold files and stage marks of a model live: beside it, or in the folder the
// environment names, so that a test can watch a model's folder stay untouched.
std::filesystem::path signal_base(const std::filesystem::path& model) {
    const char* folder = std::getenv("QUILLMARSH_TTS_TEST_HOLD_DIR");
    // An empty variable counts as unset. With the folder "/tmp/h", the model "/data/m.gguf"
    // signals at "/tmp/h/m.gguf", so models with equal file names share their signals there.
    if (folder == nullptr || *folder == '\0') return model;
    return std::filesystem::path(folder) / model.filename();
}

// While "<base>.hold" or "<base>.<stage>.hold" exists, a load or a run waits, having left
// "<base>.<stage>" to say so: a test changes the files under the server at a known point,
// then lets it go on.
void wait_while_held(const std::filesystem::path& model, const std::string& stage) {
    const std::filesystem::path base = signal_base(model);
    // Looked up afresh on each poll. For "m.gguf", "m.gguf.hold" stops every stage and
    // "m.gguf.running.hold" just that one.
    const auto held = [&] {
        return std::filesystem::exists(base.string() + ".hold") ||
               std::filesystem::exists(base.string() + "." + stage + ".hold");
    };
    // Without a hold file no mark is written, so ordinary runs leave no stage files behind.
    if (!held()) return;
    // The mark has to exist before the waiting starts, as it is what tells the test that this
    // point was reached. It is not removed afterwards, and the wait has no limit of its own.
    std::ofstream(base.string() + "." + stage, std::ios::binary | std::ios::trunc).flush();
    while (held()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Parts the request lacks are left out of the record rather than written empty, except "options",
// which is there even with no entries.
void write_record(const std::filesystem::path& file, const rt::TaskRequest& request, int threads) {
    cJSON* record = cJSON_CreateObject();
    if (request.text) {
        cJSON_AddStringToObject(record, "text", request.text->text.c_str());
        cJSON_AddStringToObject(record, "language", request.text->language.c_str());
    }
    cJSON* options = cJSON_AddObjectToObject(record, "options");
    // Sorted, so a test can compare the record as text.
    const std::map<std::string, std::string> sorted(request.options.begin(), request.options.end());
    for (const auto& [name, value] : sorted) cJSON_AddStringToObject(options, name.c_str(), value.c_str());
    // Points into the request, so nothing is copied; null when there is no voice or the voice has
    // no reference.
    const rt::VoiceReference* reference =
        request.voice && request.voice->reference ? &*request.voice->reference : nullptr;
    if (reference != nullptr && reference->cached_voice_id) {
        cJSON_AddStringToObject(record, "voice_id", reference->cached_voice_id->c_str());
    }
    if (reference != nullptr && reference->audio) {
        const rt::AudioBuffer& audio = *reference->audio;
        cJSON* entry = cJSON_AddObjectToObject(record, "reference");
        cJSON_AddNumberToObject(entry, "sample_rate", audio.sample_rate);
        cJSON_AddNumberToObject(entry, "channels", audio.channels);
        cJSON_AddNumberToObject(entry, "frames", static_cast<double>(audio.frame_count()));
        cJSON* samples = cJSON_AddArrayToObject(entry, "samples");
        // Counts single values, not frames: a buffer of 3 lists all 3, one of 20000 lists the
        // first 8.
        const std::size_t shown = std::min(audio.samples.size(), k_recorded_samples);
        for (std::size_t i = 0; i < shown; ++i) cJSON_AddItemToArray(samples, cJSON_CreateNumber(audio.samples[i]));
    }
    cJSON_AddNumberToObject(record, "threads", threads);
    char* text = cJSON_PrintUnformatted(record);
    // Truncating means the file describes the latest run alone.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // The printed text is a separate allocation from the tree, so each needs its own release.
    cJSON_free(text);
    cJSON_Delete(record);
}

// The first bytes of every file an option value names, read by that name as an engine reads
// it when the run starts, in hexadecimal: what the engine would have read.
void write_files_record(const std::filesystem::path& file, const rt::TaskRequest& request) {
    cJSON* record = cJSON_CreateObject();
    const std::map<std::string, std::string> sorted(request.options.begin(), request.options.end());
    for (const auto& [name, value] : sorted) {
        std::error_code error;
        // A value such as "0.7" or a path to a missing file gets no member. The error_code form
        // keeps a failed lookup from throwing in the middle of a run.
        if (!value.starts_with('/') || !std::filesystem::is_regular_file(value, error)) continue;
        std::ifstream in(value, std::ios::binary);
        char bytes[16] = {};
        in.read(bytes, sizeof bytes);
        std::string hex;
        static constexpr char k_digits[] = "0123456789abcdef";
        // Counting by gcount lets a file shorter than 16 bytes give a shorter string, and an empty
        // file an empty one.
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            // Plain char may be signed, and a negative value would index before the digits. Byte
            // 0x5A gives "5" and then "a".
            const auto byte = static_cast<unsigned char>(bytes[i]);
            hex += k_digits[byte >> 4];
            hex += k_digits[byte & 0x0F];
        }
        cJSON_AddStringToObject(record, name.c_str(), hex.c_str());
    }
    char* text = cJSON_PrintUnformatted(record);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    cJSON_free(text);
    cJSON_Delete(record);
}

class RecordingSession final : public rt::IOfflineVoiceTaskSession {
public:
    // offline_ is a second view of the object inner_ owns. It is initialised from inner_, so
    // inner_ must stay declared first. run uses it unchecked, because create_task_session wraps
    // nothing but sessions that pass the same cast.
    RecordingSession(std::unique_ptr<rt::IVoiceTaskSession> inner, std::filesystem::path model, int threads)
        : inner_(std::move(inner)),
          offline_(dynamic_cast<rt::IOfflineVoiceTaskSession*>(inner_.get())),
          model_(std::move(model)),
          threads_(threads) {}

    std::string family() const override { return inner_->family(); }
    rt::VoiceTaskKind task_kind() const override { return inner_->task_kind(); }
    rt::RunMode run_mode() const override { return inner_->run_mode(); }
    void prepare(const rt::SessionPreparationRequest& request) override { inner_->prepare(request); }
    rt::TaskResult run(const rt::TaskRequest& request) override {
        std::filesystem::path record = model_;
        // The += operator extends the file name, giving "m.gguf.request.json", where / would add a
        // folder level. These records stay beside the model even when the hold files live
        // elsewhere.
        record += ".request.json";
        write_record(record, request, threads_);
        std::filesystem::path runs = model_;
        runs += ".request.runs";
        // Appends one line per run, so the runs can be counted and their order seen; a request
        // without text adds an empty line.
        std::ofstream(runs, std::ios::binary | std::ios::app) << (request.text ? request.text->text : "") << "\n";
        // The wait sits between the two kinds of record. A test that sees the mark can already
        // read the request, and if it then swaps a file named in the options, the bytes recorded
        // next are those present after the release, just before the engine runs.
        wait_while_held(model_, "running");
        std::filesystem::path files = model_;
        files += ".request.files";
        write_files_record(files, request);
        return offline_->run(request);
    }

private:
    std::unique_ptr<rt::IVoiceTaskSession> inner_;
    rt::IOfflineVoiceTaskSession* offline_;
    std::filesystem::path model_;
    int threads_;
};

class RecordingModel final : public rt::ILoadedVoiceModel {
public:
    RecordingModel(std::unique_ptr<rt::ILoadedVoiceModel> inner, std::filesystem::path model)
        : inner_(std::move(inner)), model_(std::move(model)) {}

    const rt::ModelMetadata& metadata() const override { return inner_->metadata(); }
    const rt::CapabilitySet& capabilities() const override { return inner_->capabilities(); }
    std::unique_ptr<rt::IVoiceTaskSession> create_task_session(const rt::TaskSpec& spec,
                                                               const rt::SessionOptions& options) const override {
        std::unique_ptr<rt::IVoiceTaskSession> session = inner_->create_task_session(spec, options);
        // A session without the offline interface is returned as it is, so its runs are not
        // recorded.
        if (dynamic_cast<rt::IOfflineVoiceTaskSession*>(session.get()) == nullptr) return session;
        // The thread count is the one asked for in the options, not one measured from the engine.
        return std::make_unique<RecordingSession>(std::move(session), model_, options.backend.threads);
    }

private:
    std::unique_ptr<rt::ILoadedVoiceModel> inner_;
    std::filesystem::path model_;
};

class RecordingLoader final : public rt::IVoiceModelLoader {
public:
    explicit RecordingLoader(std::shared_ptr<rt::IVoiceModelLoader> inner) : inner_(std::move(inner)) {}

    std::string family() const override { return inner_->family(); }
    bool can_load(const rt::ModelLoadRequest& request) const override { return inner_->can_load(request); }
    rt::ModelInspection inspect(const rt::ModelLoadRequest& request) const override {
        return inner_->inspect(request);
    }
    std::unique_ptr<rt::ILoadedVoiceModel> load(const rt::ModelLoadRequest& request) const override {
        // Files changed during this hold are in place before the real loader starts; during the
        // "read" hold it has already returned, but the caller does not have the model yet. If the
        // real load throws, the second stage is never reached.
        wait_while_held(request.model_path, "loading");
        std::unique_ptr<rt::ILoadedVoiceModel> loaded = inner_->load(request);
        wait_while_held(request.model_path, "read");
        return std::make_unique<RecordingModel>(std::move(loaded), request.model_path);
    }

private:
    std::shared_ptr<rt::IVoiceModelLoader> inner_;
};

}  // namespace

// The sole way in from outside, as the classes above are local to this file. The result shares
// ownership of the given loader and answers to the same family name.
std::shared_ptr<rt::IVoiceModelLoader> recording(std::shared_ptr<rt::IVoiceModelLoader> inner) {
    return std::make_shared<RecordingLoader>(std::move(inner));
}

}  // namespace tts_server_testing
