#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "tts-server/src/engine/engine.h"
#include "tts-server/src/engine/engine_handles.h"
#include "tts-server/src/engine/engine_text.h"
#include "tts-server/src/os/descriptor_alias.h"
#include "tts-server/src/paths/file_identity.h"
#include "tts-server/src/paths/own_temporaries.h"
#include "tts-server/src/paths/path_redaction.h"
#include "tts-server/src/paths/regular_file.h"
#include "tts-server/src/wav/reference_wav.h"
#include "tts-server/src/wav/wav_writer.h"

namespace qmtts {
namespace {

struct LanguageCode {
    std::string_view code;
    std::string_view name;
};

// Two-letter codes a client may send to a model that lists language names.
constexpr std::array<LanguageCode, 10> k_language_codes{{
    {"zh", "chinese"},
    {"en", "english"},
    {"ja", "japanese"},
    {"ko", "korean"},
    {"de", "german"},
    {"fr", "french"},
    {"ru", "russian"},
    {"pt", "portuguese"},
    {"es", "spanish"},
    {"it", "italian"},
}};

// Declared option types whose values name files. The engine opens them itself, so they are
// held to the root like the reference voice.
enum class PathKind { none, existing, audio_file, list };

PathKind path_kind(const std::string& type) {
    if (type == "path") return PathKind::existing;
    if (type == "audio_path") return PathKind::audio_file;
    if (type == "path_list" || type == "audio_path_list") return PathKind::list;
    return PathKind::none;
}

bool language_accepted(const std::vector<std::string>& languages, const std::string& asked) {
    if (languages.empty()) return true;
    const std::string lower = ascii_lower(asked);
    const auto listed = [&](std::string_view name) {
        return std::find(languages.begin(), languages.end(), name) != languages.end();
    };
    if (listed(lower)) return true;
    if (lower.size() != 2) return false;
    for (const LanguageCode& entry : k_language_codes) {
        if (entry.code == lower) return listed(entry.name);
    }
    return false;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr const char* k_out_in_use = "out names the loaded model or a file the request reads";
constexpr const char* k_out_folder = "out names a folder";
constexpr const char* k_out_too_long = "out is too long a name for its folder";

bool names_folder(int directory, const std::string& name) {
    struct stat status {};
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// The engine's text naming the option files as the client did.
std::string named_as_client(const std::string& text, const std::vector<OptionFile>& files) {
    std::vector<PathAlias> aliases;
    for (const OptionFile& file : files) aliases.push_back({file.alias, file.file.path()});
    return with_aliases_named(text, aliases);
}

Failure synthesis_failed(std::string detail) {
    return {500, "synthesis_failed", std::move(detail)};
}

// The request's cancel check, asked by the engine between decode steps of the run while this
// lives, so a client that has gone stops the work instead of waiting for its end.
class CancelWhileRunning {
public:
    CancelWhileRunning(vocalith_session* session, const CancelCheck& cancel) : session_(session) {
        vocalith_session_set_cancel(session_, &ask, const_cast<CancelCheck*>(&cancel));
    }
    ~CancelWhileRunning() { vocalith_session_set_cancel(session_, nullptr, nullptr); }
    CancelWhileRunning(const CancelWhileRunning&) = delete;
    CancelWhileRunning& operator=(const CancelWhileRunning&) = delete;

private:
    static int ask(void* user) {
        try {
            return (*static_cast<const CancelCheck*>(user))() ? 1 : 0;
        } catch (...) {
            return 0;
        }
    }

    vocalith_session* session_;
};

using RequestHandle = std::unique_ptr<vocalith_request, decltype(&vocalith_request_free)>;
using ResultHandle = std::unique_ptr<vocalith_result, decltype(&vocalith_result_free)>;

// Steps 7 to 12 of building the request; the first failing call ends it with its status.
vocalith_status fill_request(vocalith_request* request, const SynthesisRequest& asked,
                             const std::vector<std::string>& options, const std::map<std::string, std::string>& values,
                             const ReferenceAudio* reference) {
    vocalith_status status = VOCALITH_OK;
    const auto ok = [&status](vocalith_status result) {
        status = result;
        return result == VOCALITH_OK;
    };
    if (!ok(vocalith_request_set_text(request, asked.text.c_str(), nullptr))) return status;
    if (!ok(vocalith_request_set_text_language(request, asked.language.c_str()))) return status;
    if (contains(options, "language") && !values.contains("language") &&
        !ok(vocalith_request_set_option(request, "language", asked.language.c_str()))) {
        return status;
    }
    if (asked.voice_id && !ok(vocalith_request_set_voice_id(request, asked.voice_id->c_str()))) return status;
    if (reference != nullptr) {
        const auto channels = static_cast<std::size_t>(reference->channels);
        if (!ok(vocalith_request_set_voice_audio(request, reference->samples.data(),
                                                 reference->samples.size() / channels, reference->sample_rate,
                                                 reference->channels))) {
            return status;
        }
        if (asked.reference->text &&
            !ok(vocalith_request_set_option(request, "reference_text", asked.reference->text->c_str()))) {
            return status;
        }
    }
    for (const auto& [name, value] : values) {
        if (!ok(vocalith_request_set_option(request, name.c_str(), value.c_str()))) return status;
    }
    return status;
}

// The engine refuses what the client sent (an option value it cannot take, a text too long for
// the model, more frames than it holds) as an invalid argument: that is the client's to change,
// and no fault of the server. Bytes of the model file rewritten since the load conflict with the
// loaded model, which only a new load mends. Anything else failed here.
Failure engine_failure(vocalith_status status, const std::vector<OptionFile>& files) {
    std::string detail = named_as_client(last_error(), files);
    if (status == VOCALITH_INVALID_ARGUMENT) return {400, "bad_request", std::move(detail)};
    if (detail == VOCALITH_MODEL_FILE_CHANGED) {
        return {409, "model_changed", std::move(detail)};
    }
    return synthesis_failed(std::move(detail));
}

}  // namespace

std::optional<Failure> Engine::check_options(const SynthesisRequest& request, std::map<std::string, std::string>& values,
                                             std::vector<OptionFile>& files) const {
    const std::vector<std::string>& names = loaded_->options;
    for (const auto& [name, value] : request.options) {
        if (!contains(names, name)) return Failure{400, "bad_option", name};
    }
    values = request.options;
    for (auto& [name, value] : values) {
        const auto type = option_types_.find(name);
        const PathKind kind = type == option_types_.end() ? PathKind::none : path_kind(type->second);
        if (kind == PathKind::none) continue;
        // A list of paths cannot be checked one by one from a single text.
        std::optional<HeldFile> held =
            kind == PathKind::list || request.root == nullptr ? std::nullopt : request.root->existing(value);
        if (!held || (kind == PathKind::audio_file && !is_regular_file(held->descriptor()))) {
            return Failure{400, "bad_option", name};
        }
        // The engine opens what it is given by name: given the held file's alias, it reads
        // what was checked, whatever the path leads to by then.
        value = descriptor_alias(held->descriptor()).value_or(held->path());
        files.push_back(OptionFile{std::move(*held), value});
    }
    if (request.reference && request.reference->text && !contains(names, "reference_text")) {
        return Failure{400, "bad_option", "reference_text"};
    }
    return std::nullopt;
}

std::optional<Failure> Engine::check_output(const SynthesisRequest& request,
                                            const std::vector<OptionFile>& files) const {
    // Either would fail the write only after the engine has run; both are the client's to change.
    if (!OwnTemporary::fits(request.out.directory(), request.out.name())) {
        return Failure{400, "bad_request", k_out_too_long};
    }
    if (names_folder(request.out.directory(), request.out.name())) return Failure{400, "bad_request", k_out_folder};
    // Renaming over an entry replaces that entry only, so what counts is the entry itself (a
    // link there is replaced, not followed).
    const std::optional<FileIdentity> target = entry_identity(request.out.directory(), request.out.name());
    if (!target) return std::nullopt;
    std::vector<FileIdentity> read{model_file_};
    if (request.reference) read.push_back(request.reference->file.identity());
    for (const OptionFile& file : files) read.push_back(file.file.identity());
    for (const FileIdentity& file : read) {
        if (target->same_file(file)) return Failure{400, "bad_request", k_out_in_use};
    }
    return std::nullopt;
}

std::optional<Failure> Engine::synthesize(const SynthesisRequest& request, const CancelCheck& cancel,
                                          Synthesized& synthesized) {
    std::optional<Failure> failure;
    handles_->engine_thread.run([&] { failure = synthesize_here(request, cancel, synthesized); });
    return failure;
}

std::optional<Failure> Engine::synthesize_here(const SynthesisRequest& request, const CancelCheck& cancel,
                                               Synthesized& synthesized) {
    if (!loaded_ || !handles_->session) return Failure{409, "no_model", ""};
    if (!language_accepted(languages_, request.language)) {
        return Failure{400, "unsupported_language", request.language};
    }
    std::map<std::string, std::string> values;
    std::vector<OptionFile> files;
    if (std::optional<Failure> refused = check_options(request, values, files)) return refused;

    if (std::optional<Failure> refused = check_output(request, files)) return refused;

    ReferenceAudio reference;
    if (request.reference) {
        if (std::optional<std::string> failure = read_reference_wav(request.reference->file.descriptor(), reference)) {
            return Failure{400, "bad_reference", *failure};
        }
    }

    const RequestHandle handle(vocalith_request_create(), &vocalith_request_free);
    if (!handle) return synthesis_failed("out of memory");
    const vocalith_status filled =
        fill_request(handle.get(), request, loaded_->options, values, request.reference ? &reference : nullptr);
    if (filled != VOCALITH_OK) return engine_failure(filled, files);
    // The reference samples now live in the request.
    reference = {};

    if (cancel()) return Failure{499, "cancelled", ""};
    vocalith_result* raw_result = nullptr;
    vocalith_status status = VOCALITH_OK;
    {
        const CancelWhileRunning asked_to_stop(handles_->session.get(), cancel);
        status = vocalith_session_run(handles_->session.get(), handle.get(), &raw_result);
    }
    if (status != VOCALITH_OK) {
        // A run the client abandoned stops early and fails; the answer is still the cancellation.
        if (cancel()) return Failure{499, "cancelled", ""};
        return engine_failure(status, files);
    }
    const ResultHandle result(raw_result, &vocalith_result_free);

    const float* samples = nullptr;
    std::size_t frames = 0;
    int sample_rate = 0;
    int channels = 0;
    // No frames need no samples: an empty result is a valid, silent one.
    if (vocalith_result_audio(result.get(), &samples, &frames, &sample_rate, &channels) != VOCALITH_OK ||
        (samples == nullptr && frames > 0) || sample_rate < 1 || channels < 1) {
        return synthesis_failed("the model produced no audio");
    }
    if (cancel()) return Failure{499, "cancelled", ""};

    if (!fits_wav16(frames, channels)) return synthesis_failed("the output is too long for a WAV file");
    std::string message;
    // Checked again: the folder may have gained a link to one of them while the engine ran.
    if (std::optional<Failure> refused = check_output(request, files)) return refused;
    if (!write_by_rename(request.out.directory(), request.out.name(), wav16(samples, frames, sample_rate, channels),
                         message)) {
        return synthesis_failed(message);
    }
    synthesized.duration_ms =
        static_cast<std::int64_t>(static_cast<double>(frames) * 1000.0 / static_cast<double>(sample_rate));
    synthesized.sample_rate = sample_rate;
    return std::nullopt;
}

}  // namespace qmtts
