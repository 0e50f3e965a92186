// Every declared session option of the synthesis families whose models the tests generate
// (Qwen3-TTS voice design and base, CosyVoice3, Chatterbox), through the C interface: each numeric option at its declared minimum and maximum and one step outside them,
// each bool, enum, string or path option with a value it does not know. The ranges are read from
// the loaded model's option list, not copied here. Each case loads the model, creates a session
// with the one option and runs a short request in a child process of its own, so a crash or a hang
// fails that case and the runner goes on to the next.
//
// Out-of-range values must be refused with a message that names the option or the value; in-range
// values must work or fail with a message; nothing may end the process. (The detectors declare no
// options through the runtime, so they have no table to read here.)

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/capi/vocalith.h"
#include "capi_fixture.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

using capi_test::ModelPtr;
using capi_test::OptionsPtr;
using capi_test::RegistryPtr;
using capi_test::RequestPtr;
using capi_test::ResultPtr;
using capi_test::SessionPtr;

// A family's generated model and the short request its sessions run.
struct Family {
    std::string name;
    std::function<fs::path(const fs::path& directory)> write_model;
    std::string task;
    std::function<void(vocalith_request*)> fill_request;
};

struct OptionCase {
    std::string option;
    std::string value;
    bool in_range;
};

// The outcome of one case as the child saw it: "ok", or the stage that failed and its message.
struct Outcome {
    bool ok = false;
    std::string stage;
    std::string message;
};

constexpr int kCaseSeconds = 300;

ModelPtr load_model(const fs::path& path) {
    vocalith_registry* registry_handle = nullptr;
    if (vocalith_registry_create(nullptr, &registry_handle) != VOCALITH_OK) return nullptr;
    const RegistryPtr registry(registry_handle);
    vocalith_model* model = nullptr;
    if (vocalith_model_load(registry.get(), path.c_str(), nullptr, nullptr, &model) != VOCALITH_OK) return nullptr;
    return ModelPtr(model);
}

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::string number_text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

// The cases of every session option the model declares.
std::vector<OptionCase> option_cases(vocalith_model* model) {
    std::vector<OptionCase> cases;
    const std::size_t count = vocalith_model_option_count(model, VOCALITH_OPTION_SCOPE_SESSION);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* type = nullptr;
        const char* min = nullptr;
        const char* max = nullptr;
        if (vocalith_model_option(model, VOCALITH_OPTION_SCOPE_SESSION, i, &name, &type, nullptr, nullptr, &min, &max,
                                  nullptr) != VOCALITH_OK) {
            ADD_FAILURE() << "option " << i << ": " << vocalith_last_error();
            continue;
        }
        const std::string kind = text_or_empty(type);
        const std::string low = text_or_empty(min);
        const std::string high = text_or_empty(max);
        if (kind == "int") {
            if (!low.empty()) {
                cases.push_back({name, low, true});
                cases.push_back({name, std::to_string(std::stoll(low) - 1), false});
            }
            if (!high.empty()) {
                cases.push_back({name, high, true});
                cases.push_back({name, std::to_string(std::stoll(high) + 1), false});
            }
        } else if (kind == "float") {
            const double infinity = std::numeric_limits<double>::infinity();
            if (!low.empty()) {
                cases.push_back({name, low, true});
                cases.push_back({name, number_text(std::nextafter(static_cast<float>(std::stod(low)), -infinity)),
                                 false});
            }
            if (!high.empty()) {
                cases.push_back({name, high, true});
                cases.push_back({name, number_text(std::nextafter(static_cast<float>(std::stod(high)), infinity)),
                                 false});
            }
        } else if (kind == "bool" || kind.find('|') != std::string::npos) {
            cases.push_back({name, "no_such_value", false});
        } else {
            // A free string or a path: an unknown one may be accepted or refused, never fatal.
            cases.push_back({name, "no_such_value", true});
        }
    }
    return cases;
}

// Runs in the child: the whole life of one session with the one option.
Outcome run_case(const Family& family, const fs::path& model_path, const OptionCase& c) {
    const ModelPtr model = load_model(model_path);
    if (!model) return {false, "load", vocalith_last_error()};
    const OptionsPtr options(vocalith_options_create());
    if (vocalith_options_set(options.get(), c.option.c_str(), c.value.c_str()) != VOCALITH_OK) {
        return {false, "options", vocalith_last_error()};
    }
    const vocalith_session_settings settings{"cpu", 0, 1};
    vocalith_session* session_handle = nullptr;
    if (vocalith_session_create(model.get(), family.task.c_str(), "offline", &settings, options.get(),
                                &session_handle) != VOCALITH_OK) {
        return {false, "session", vocalith_last_error()};
    }
    const SessionPtr session(session_handle);
    const RequestPtr request(vocalith_request_create());
    family.fill_request(request.get());
    if (vocalith_session_prepare(session.get(), request.get()) != VOCALITH_OK) {
        return {false, "prepare", vocalith_last_error()};
    }
    vocalith_result* result_handle = nullptr;
    if (vocalith_session_run(session.get(), request.get(), &result_handle) != VOCALITH_OK) {
        return {false, "run", vocalith_last_error()};
    }
    const ResultPtr result(result_handle);
    return {true, "", ""};
}

// Forks, runs the case in the child and reads its outcome; a child that dies or hangs is a
// failure of this case only.
void check_case(const Family& family, const fs::path& model_path, const OptionCase& c) {
    const std::string label = family.name + ": " + c.option + "=" + c.value;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(pipe_ends[0]);
        ::alarm(kCaseSeconds);
        const Outcome outcome = run_case(family, model_path, c);
        const std::string line = (outcome.ok ? "ok" : outcome.stage) + "\n" + outcome.message;
        const ssize_t written = ::write(pipe_ends[1], line.data(), line.size());
        ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << label << " ended the process with signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " (no answer within the time limit)" : "");
        return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << label << " exited with status " << WEXITSTATUS(status);
        return;
    }
    const std::size_t newline = text.find('\n');
    const std::string stage = text.substr(0, newline);
    const std::string message = newline == std::string::npos ? "" : text.substr(newline + 1);
    std::printf("%s: %s%s%s\n", label.c_str(), stage.c_str(), message.empty() ? "" : ": ", message.c_str());
    if (c.in_range) {
        if (stage != "ok") {
            EXPECT_FALSE(message.empty()) << label << " failed at " << stage << " without a message";
        }
        return;
    }
    EXPECT_NE(stage, "ok") << label << " was accepted";
    // The option's own parser names it (a family's options may go without their prefix); a shared
    // one, such as the storage-type parser, names the value it refused.
    const std::string short_name = c.option.substr(c.option.find('.') + 1);
    EXPECT_TRUE(message.find(short_name) != std::string::npos || message.find(c.value) != std::string::npos)
        << label << " failed at " << stage << " with: " << message;
}

void check_family(const Family& family) {
    // Removed with everything in it however the case ends (a failed write or assertion included).
    const test_support::TempDirectory scratch("session_option_guard_" + family.name);
    const fs::path& directory = scratch.path();
    const fs::path model_path = family.write_model(directory);
    std::vector<OptionCase> cases;
    {
        const ModelPtr model = load_model(model_path);
        ASSERT_TRUE(model) << family.name << ": " << vocalith_last_error();
        cases = option_cases(model.get());
    }
    std::printf("%s: %zu option cases\n", family.name.c_str(), cases.size());
    for (const OptionCase& c : cases) check_case(family, model_path, c);
}

// Two partials, the reference voice of the synthesis families.
std::vector<float> reference_voice(int rate, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(rate);
        samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 910.0f * t);
    }
    return samples;
}

void set_text_and_voice(vocalith_request* request, int rate, const char* language, double seconds) {
    const std::vector<float> voice = reference_voice(rate, seconds);
    ASSERT_EQ(vocalith_request_set_text(request, "Hi.", language), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_voice_audio(request, voice.data(), voice.size(), rate, 1), VOCALITH_OK);
}

void set_options(vocalith_request* request, const std::vector<std::pair<const char*, const char*>>& options) {
    for (const auto& [key, value] : options) ASSERT_EQ(vocalith_request_set_option(request, key, value), VOCALITH_OK);
}

// The tiny Qwen3-TTS model of the type, as the session tests write it.
fs::path write_qwen3_model(const fs::path& directory, const std::string& type) {
    model_writers::Qwen3TTSTinyModel model;
    model.tts_model_type = type;
    model.talker.end_token = model_writers::Qwen3TalkerEndToken::never;
    model.speaker_encoder_weights = type == "base";
    if (type == "base") {
        // The full-size speech encoder, with a decoder of its 16 codebooks of 2048 entries so the
        // reference codes can be voiced.
        model.speech_encoder_weights = true;
        model.decoder.num_quantizers = 16;
        model.decoder.codebook_size = 2048;
    }
    model_writers::write_qwen3_tts_model(directory, model);
    return directory;
}

TEST(SessionOptionGuard, Qwen3VoiceDesign) {
    check_family({"qwen3_voice_design", [](const fs::path& directory) { return write_qwen3_model(directory, "voice_design"); },
                  "tts", [](vocalith_request* request) {
                      ASSERT_EQ(vocalith_request_set_text(request, "Hi.", "english"), VOCALITH_OK);
                      set_options(request, {{"instruct", "a calm voice"}, {"max_tokens", "2"}, {"seed", "1"}});
                  }});
}

// The flow decoders of CosyVoice3 and Chatterbox run over the reference's mel frames as well as the
// new ones; half a second still gives each reference stage whole frames and tokens.
constexpr double kFlowReferenceSeconds = 0.5;

// The families below read generated models of full-size parts; they run in CTest entries of their
// own, the two packages under the large-model lock.

TEST(SessionOptionGuard, Qwen3Base) {
    check_family({"qwen3_base", [](const fs::path& directory) { return write_qwen3_model(directory, "base"); }, "tts",
                  [](vocalith_request* request) {
                      set_text_and_voice(request, 24000, "english", 1.0);
                      set_options(request, {{"reference_text", "Hello."}, {"max_tokens", "2"}, {"seed", "1"}});
                  }});
}

TEST(SessionOptionGuard, CosyVoice3) {
    check_family({"cosyvoice3", [](const fs::path&) { return fs::path(QUILLMARSH_COSYVOICE3_PACKAGE_DIR); }, "tts",
                  [](vocalith_request* request) {
                      // A text language becomes a "language" request option, which CosyVoice3 does not declare.
                      set_text_and_voice(request, 16000, nullptr, kFlowReferenceSeconds);
                      set_options(request, {{"max_tokens", "4"}, {"min_tokens", "4"}, {"num_inference_steps", "1"}});
                  }});
}

TEST(SessionOptionGuard, Chatterbox) {
    check_family({"chatterbox",
                  [](const fs::path&) { return fs::path(QUILLMARSH_CHATTERBOX_PACKAGE_DIR) / "chatterbox-q8_0.gguf"; },
                  "tts", [](vocalith_request* request) {
                      set_text_and_voice(request, 16000, "en", kFlowReferenceSeconds);
                      set_options(request, {{"max_tokens", "2"}, {"seed", "7"}});
                  }});
}

}  // namespace
