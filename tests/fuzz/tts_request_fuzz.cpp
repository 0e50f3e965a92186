// A speech request's caller-given fields through the C interface into a tiny generated Qwen3-TTS
// model: the language, the speaker and the text, as the speech server passes them on, each run to
// the waveform (two frames, one thread). The input is the language, a newline, the speaker, a
// newline and the text; missing lines are empty. Every kernel of a model run is reached, so the
// instrumented builds check the tensor library's CPU code on the way, not only the readers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/capi/vocalith.h"
#include "ggml.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace {

template <auto free_handle>
struct Free {
    template <typename Handle>
    void operator()(Handle* handle) const {
        free_handle(handle);
    }
};

// The model and its session, made on the first input and kept for the others.
struct Synthesis {
    std::unique_ptr<vocalith_registry, Free<vocalith_registry_free>> registry;
    std::unique_ptr<vocalith_model, Free<vocalith_model_free>> model;
    std::unique_ptr<vocalith_session, Free<vocalith_session_free>> session;
};

Synthesis open_synthesis() {
    // ggml explains every refused graph on stderr; at fuzzing speed that is only noise.
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    model_writers::Qwen3TTSTinyModel tiny;
    tiny.tts_model_type = "custom_voice";
    // Generation runs to its frame limit, so every input costs the same.
    tiny.talker.end_token = model_writers::Qwen3TalkerEndToken::never;
    const auto directory = fuzz::input_directory().path("qwen3-tts");
    model_writers::write_qwen3_tts_model(directory, tiny);

    Synthesis synthesis;
    vocalith_registry* registry = nullptr;
    vocalith_model* model = nullptr;
    vocalith_session* session = nullptr;
    const vocalith_session_settings settings{"cpu", 0, 1};
    if (vocalith_registry_create(nullptr, &registry) != VOCALITH_OK) std::abort();
    synthesis.registry.reset(registry);
    if (vocalith_model_load(registry, directory.c_str(), nullptr, nullptr, &model) != VOCALITH_OK) std::abort();
    synthesis.model.reset(model);
    if (vocalith_session_create(model, "tts", "offline", &settings, nullptr, &session) != VOCALITH_OK) std::abort();
    synthesis.session.reset(session);
    return synthesis;
}

// The next line of `rest`, taken off it; the whole rest when no newline is left.
std::string take_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Synthesis synthesis = open_synthesis();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string language = take_line(rest);
    const std::string speaker = take_line(rest);
    const std::string text(rest);

    const std::unique_ptr<vocalith_request, Free<vocalith_request_free>> request(vocalith_request_create());
    if (!request) std::abort();
    if (vocalith_request_set_text(request.get(), text.c_str(), nullptr) != VOCALITH_OK) return 0;
    if (vocalith_request_set_text_language(request.get(), language.c_str()) != VOCALITH_OK) return 0;
    if (!speaker.empty() && vocalith_request_set_voice_id(request.get(), speaker.c_str()) != VOCALITH_OK) return 0;
    if (vocalith_request_set_option(request.get(), "max_tokens", "2") != VOCALITH_OK ||
        vocalith_request_set_option(request.get(), "seed", "1") != VOCALITH_OK) {
        std::abort();
    }
    vocalith_result* result_handle = nullptr;
    if (vocalith_session_run(synthesis.session.get(), request.get(), &result_handle) != VOCALITH_OK) {
        // A refused request says why.
        if (std::string_view(vocalith_last_error()).empty()) std::abort();
        return 0;
    }
    const std::unique_ptr<vocalith_result, Free<vocalith_result_free>> result(result_handle);
    const float* samples = nullptr;
    std::size_t frames = 0;
    int rate = 0;
    int channels = 0;
    if (vocalith_result_audio(result.get(), &samples, &frames, &rate, &channels) != VOCALITH_OK || channels < 1) {
        std::abort();
    }
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) {
        if (!std::isfinite(samples[i])) std::abort();
    }
    return 0;
}
