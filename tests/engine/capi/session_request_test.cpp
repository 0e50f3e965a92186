// Sessions with their settings, offline runs, the task vocabulary and request setters. What a
// request carries is read back through the scripted model's echo.

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "capi_fixture.h"

namespace capi_test {
namespace {

using Meta = std::map<std::string, std::string>;

// The scripted model offers tts in both modes but asr offline alone. CreationFailures relies on
// the missing asr streaming pair, and the streaming refusal test on tts streaming, so a change to
// this task list changes what those tests prove.
constexpr const char* k_echo_model = R"({"family": "scripted", "echo": true, "frames": 0,
                                         "tasks": {"tts": ["offline", "streaming"], "asr": ["offline"]}})";

// GoogleTest builds a new fixture object for each test, so settings never leak from one test to
// the next. Within a test they do add up: request_ is not reset between calls of echo(), and a
// later echo also shows what earlier setters left behind.
class CapiSession : public CapiTest {
protected:
    CapiSession() : model_(load(k_echo_model)), request_(vocalith_request_create()) {}

    // The echoed request after one offline run of request_.
    ResultPtr echo() {
        // The session lives only until echo() returns, while callers read the result afterwards.
        // The tests therefore also depend on a result staying readable once its session has been
        // released.
        SessionPtr offline = session(model_.get());
        return run(offline.get(), request_.get());
    }

    ModelPtr model_;
    RequestPtr request_;
};

// The scripted model reports the settings a session received as strings in the metadata of an
// artifact named "session". Each row pairs the settings passed in with the strings expected back;
// "rocm" and "hip" must both arrive as back end 2.
TEST_F(CapiSession, SettingsChooseTheBackEnd) {
    const struct {
        const char* name;
        // A separate flag is needed because settings is held by value and cannot itself be null. A
        // zeroed struct is no substitute: it asks for 0 threads, which CreationFailures expects to
        // be refused, whereas a null pointer gives back end 0, device 0 and one thread.
        bool null_settings;
        vocalith_session_settings settings;
        const char* backend;
        const char* device;
        const char* threads;
    } cases[] = {
        {"null settings", true, {}, "0", "0", "1"},
        {"threads only", false, {nullptr, 0, 4}, "0", "0", "4"},
        {"rocm is hip", false, {"rocm", 1, 2}, "2", "1", "2"},
        {"hip", false, {"hip", 0, 1}, "2", "0", "1"},
        {"cuda", false, {"cuda", 0, 1}, "1", "0", "1"},
        {"vulkan", false, {"vulkan", 0, 1}, "3", "0", "1"},
        {"metal", false, {"metal", 0, 1}, "4", "0", "1"},
        {"best", false, {"best", 0, 8}, "5", "0", "8"},
        {"webgpu", false, {"webgpu", 0, 1}, "6", "0", "1"},
        {"sycl", false, {"sycl", 0, 1}, "7", "0", "1"},
        {"cpu", false, {"cpu", 3, 1}, "0", "3", "1"},
    };
    for (const auto& c : cases) {
        SessionPtr created = session(model_.get(), "tts", "offline", c.null_settings ? nullptr : &c.settings);
        ResultPtr result = run(created.get(), nullptr);
        // The whole map is compared, so an extra or missing key fails as well as a wrong value.
        // The implementation entry must be present and empty because these sessions are created
        // without an implementation name.
        const Meta expected{
            {"backend", c.backend}, {"device", c.device}, {"threads", c.threads}, {"implementation", ""}};
        EXPECT_EQ(artifact_meta(result.get(), "session"), expected) << c.name;
    }
}

TEST_F(CapiSession, ImplementationNameReachesTheBackEndSettings) {
    vocalith_session* created = nullptr;
    ASSERT_EQ(vocalith_session_create_with_impl(model_.get(), "tts", "offline", nullptr, "fast", nullptr, &created),
              VOCALITH_OK);
    // Ownership passes to the smart pointer only after the assertion has confirmed success. The
    // raw handle stays usable below as a borrowed pointer for as long as owned is in scope.
    SessionPtr owned(created);
    ResultPtr result = run(created, nullptr);
    EXPECT_EQ(artifact_meta(result.get(), "session").at("implementation"), "fast");
    EXPECT_STREQ(vocalith_session_family(created), "scripted");
    // A null session yields an empty string rather than a null pointer, so callers can print the
    // family without a check.
    EXPECT_STREQ(vocalith_session_family(nullptr), "");
}

TEST_F(CapiSession, CreationFailures) {
    // Back end names are matched by case: "metal" is accepted in SettingsChooseTheBackEnd, but
    // "Metal" is not.
    const vocalith_session_settings capital_metal{"Metal", 0, 1};
    // The null back end name is acceptable by itself, as the "threads only" row above shows, so
    // the thread count is the one thing left to refuse here.
    const vocalith_session_settings no_threads{nullptr, 0, 0};
    const vocalith_session_settings negative_threads{"cpu", 0, -2};
    const struct {
        const char* name;
        vocalith_model* model;
        const char* task;
        const char* mode;
        const vocalith_session_settings* settings;
        // The status depends on the kind of mistake. A mode or task word outside the vocabulary
        // gives a runtime error, while known words that this model does not combine, such as asr
        // with streaming, give an invalid argument.
        vocalith_status status;
        std::string text;
    } cases[] = {
        {"capital M", model_.get(), "tts", "offline", &capital_metal, VOCALITH_INVALID_ARGUMENT,
         "unsupported backend: Metal"},
        {"zero threads", model_.get(), "tts", "offline", &no_threads, VOCALITH_INVALID_ARGUMENT,
         "threads must be positive"},
        {"negative threads", model_.get(), "tts", "offline", &negative_threads, VOCALITH_INVALID_ARGUMENT,
         "threads must be positive"},
        {"run mode", model_.get(), "tts", "live", nullptr, VOCALITH_RUNTIME_ERROR, "unsupported run mode: live"},
        {"task", model_.get(), "speak", "offline", nullptr, VOCALITH_RUNTIME_ERROR,
         "unsupported task: speak (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, "
         "midi, turn, wake, or cls)"},
        {"not offered", model_.get(), "asr", "streaming", nullptr, VOCALITH_INVALID_ARGUMENT,
         "scripted does not offer asr streaming"},
        {"null model", nullptr, "tts", "offline", nullptr, VOCALITH_INVALID_ARGUMENT,
         "model, task, mode and out_session must be non-null"},
    };
    for (const auto& c : cases) {
        // The handle starts as an arbitrary non-null address, never dereferenced, so that the null
        // check below can pass only if the failed call cleared it.
        vocalith_session* created = reinterpret_cast<vocalith_session*>(&model_);
        EXPECT_EQ(vocalith_session_create(c.model, c.task, c.mode, c.settings, nullptr, &created), c.status) << c.name;
        EXPECT_EQ(last_error(), c.text) << c.name;
        // The output handle is checked only where a model was given; for the null model row the
        // test leaves its value open.
        if (c.model != nullptr) {
            EXPECT_EQ(created, nullptr) << c.name;
        }
    }
}

TEST_F(CapiSession, RunRefusesStreamingSessionsAndRunsNullRequestsEmpty) {
    SessionPtr streaming = session(model_.get(), "tts", "streaming");
    // As in CreationFailures, a non-null start value shows that the refused run really resets the
    // result.
    vocalith_result* result = reinterpret_cast<vocalith_result*>(&model_);
    EXPECT_EQ(vocalith_session_run(streaming.get(), request_.get(), &result), VOCALITH_NOT_AVAILABLE);
    EXPECT_EQ(last_error(), "session was created in streaming mode");
    EXPECT_EQ(result, nullptr);

    SessionPtr offline = session(model_.get());
    ResultPtr empty = run(offline.get(), nullptr);
    // The message from the refused streaming run must be gone by now: after a successful run the
    // last error reads as empty.
    EXPECT_EQ(last_error(), "");
    // A null request carries no text, so the text is reported as not available instead of as an
    // empty string. TextAndLanguage shows the other case, where a text part exists but is empty.
    EXPECT_EQ(vocalith_result_text(empty.get(), nullptr, nullptr), VOCALITH_NOT_AVAILABLE);
    EXPECT_EQ(artifact_meta(empty.get(), "request_options"), Meta{});
    EXPECT_EQ(vocalith_session_prepare(offline.get(), nullptr), VOCALITH_OK);
    EXPECT_EQ(vocalith_session_prepare(nullptr, nullptr), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "session must be non-null");
}

TEST(CapiTaskVocabulary, TokensAndSpecificationNames) {
    // Valid indices run from 0 to 16, and index 17 gives null rather than an error. A new task
    // changes this count, perhaps the last name, and also the list of tasks spelled out in the
    // message that CreationFailures expects.
    ASSERT_EQ(vocalith_task_count(), 17u);
    EXPECT_STREQ(vocalith_task_name(0), "vad");
    EXPECT_STREQ(vocalith_task_name(16), "cls");
    EXPECT_EQ(vocalith_task_name(17), nullptr);
    // The mapping goes one way, from specification names to tokens. Two names may share a token,
    // as "music" and "audio_generation" do, and a token is not accepted as a name unless both are
    // spelled alike: "vad" maps to itself, "clon" to null.
    const struct {
        const char* spec_name;
        const char* token;
    } cases[] = {{"clone", "clon"},     {"music", "gen"},     {"audio_generation", "gen"}, {"design", "vdes"},
                 {"wake_word", "wake"}, {"classify", "cls"},  {"vad", "vad"},              {"clon", nullptr},
                 {"", nullptr},         {nullptr, nullptr}};
    for (const auto& c : cases) {
        const char* token = vocalith_task_from_spec_name(c.spec_name);
        if (c.token == nullptr) {
            EXPECT_EQ(token, nullptr) << (c.spec_name ? c.spec_name : "null");
        } else {
            EXPECT_STREQ(token, c.token);
        }
    }
}

TEST_F(CapiSession, TextAndLanguage) {
    const char* text = nullptr;
    const char* language = nullptr;
    // Setting a language on a request without text creates a text part with an empty string, which
    // is why the first read succeeds.
    ASSERT_EQ(vocalith_request_set_text_language(request_.get(), "en"), VOCALITH_OK);
    ResultPtr first = echo();
    ASSERT_EQ(vocalith_result_text(first.get(), &text, &language), VOCALITH_OK);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(language, "en");

    // Setting text replaces the language too: the null passed here drops the "en" from before, and
    // no language option is recorded.
    ASSERT_EQ(vocalith_request_set_text(request_.get(), "hello", nullptr), VOCALITH_OK);
    ResultPtr second = echo();
    ASSERT_EQ(vocalith_result_text(second.get(), &text, &language), VOCALITH_OK);
    EXPECT_STREQ(text, "hello");
    EXPECT_STREQ(language, "");
    EXPECT_EQ(artifact_meta(second.get(), "request_options"), Meta{});

    ASSERT_EQ(vocalith_request_set_text(request_.get(), "hallo", "de"), VOCALITH_OK);
    // The empty language clears the one stored with the text but not the request option written by
    // the previous call. The echo therefore shows language "" beside the option "de".
    ASSERT_EQ(vocalith_request_set_text(request_.get(), "hallo", ""), VOCALITH_OK);
    ResultPtr third = echo();
    ASSERT_EQ(vocalith_result_text(third.get(), &text, &language), VOCALITH_OK);
    EXPECT_STREQ(language, "");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(artifact_meta(third.get(), "request_options"), (Meta{{"language", "de"}}));
}

TEST_F(CapiSession, AudioSetters) {
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    // The length is given in frames, not samples: 3 frames of 2 channels cover all 6 floats.
    ASSERT_EQ(vocalith_request_set_audio(request_.get(), six.data(), 3, 16000, 2), VOCALITH_OK);
    // Null samples are allowed when there are 0 frames. The call still creates a reference entry
    // that keeps its rate of 8000, which makes the count below 2.
    ASSERT_EQ(vocalith_request_set_voice_audio(request_.get(), nullptr, 0, 8000, 1), VOCALITH_OK);
    ResultPtr result = echo();
    ASSERT_EQ(vocalith_result_named_audio_count(result.get()), 2u);
    const char* name = nullptr;
    const float* samples = nullptr;
    size_t frames = 0;
    int rate = 0;
    int channels = 0;
    ASSERT_EQ(vocalith_result_named_audio(result.get(), 0, &name, &samples, &frames, &rate, &channels), VOCALITH_OK);
    EXPECT_STREQ(name, "input");
    EXPECT_EQ(std::vector<float>(samples, samples + 6), six);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(channels, 2);
    ASSERT_EQ(vocalith_result_named_audio(result.get(), 1, &name, &samples, &frames, &rate, &channels), VOCALITH_OK);
    EXPECT_STREQ(name, "reference");
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(rate, 8000);
}

TEST_F(CapiSession, AudioChecksInOrder) {
    const float one = 0.5F;
    // The first row breaks both the rate and the channel rule, so its message proves that the rate
    // is checked first. In the last row, with a 64-bit size_t, 2^63 frames times 2 channels would
    // wrap to 0; the refusal must come before any sample is read, since only one float exists.
    const struct {
        const float* samples;
        size_t frames;
        int rate;
        int channels;
        const char* text;
    } cases[] = {
        {&one, 1, 0, 0, "sample_rate must be positive"},
        {&one, 1, -1, 1, "sample_rate must be positive"},
        {&one, 1, 16000, 0, "channels must be positive"},
        {nullptr, 1, 16000, 1, "samples is null but frames > 0"},
        {&one, std::numeric_limits<size_t>::max() / 2 + 1, 16000, 2, "frames * channels overflows"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vocalith_request_set_audio(request_.get(), c.samples, c.frames, c.rate, c.channels),
                  VOCALITH_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(vocalith_request_set_voice_audio(request_.get(), c.samples, c.frames, c.rate, c.channels),
                  VOCALITH_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), c.text);
    }
    // The failed voice audio leaves an empty voice reference; the input audio is untouched.
    ResultPtr result = echo();
    // Every row was refused by both setters, so neither an input nor a reference may have gained
    // audio.
    EXPECT_EQ(vocalith_result_named_audio_count(result.get()), 0u);
    EXPECT_EQ(artifact_meta(result.get(), "voice"), Meta{});
}

TEST_F(CapiSession, VoiceAndStyleSetters) {
    ASSERT_EQ(vocalith_request_set_voice_id(request_.get(), "anna"), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_style_language(request_.get(), "fr"), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_emotion(request_.get(), "calm"), VOCALITH_OK);
    // 1.25, -2 and 0.5 are exact in binary floating point, so the echoed strings can be compared
    // without rounding.
    ASSERT_EQ(vocalith_request_set_speaking_rate(request_.get(), 1.25F), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_pitch_shift(request_.get(), -2.0F), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_energy_scale(request_.get(), 0.5F), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_style_tag(request_.get(), "breath", "soft"), VOCALITH_OK);
    // Setting the same tag again overwrites it, leaving a single "tag.breath" entry with the value
    // "none".
    ASSERT_EQ(vocalith_request_set_style_tag(request_.get(), "breath", "none"), VOCALITH_OK);
    ResultPtr result = echo();
    EXPECT_EQ(artifact_meta(result.get(), "voice"),
              (Meta{{"cached_voice_id", "anna"},
                    {"style_language", "fr"},
                    {"emotion", "calm"},
                    {"speaking_rate", "1.25"},
                    {"pitch_shift", "-2"},
                    {"energy_scale", "0.5"},
                    {"tag.breath", "none"}}));
}

TEST_F(CapiSession, SetterNullChecks) {
    vocalith_request* r = request_.get();
    // Each row makes a pointer null and keeps the other arguments harmless. The metadata row uses
    // index 0 on a request without artifacts, so its message also shows that null pointers are
    // checked before the index.
    const struct {
        std::function<vocalith_status()> call;
        const char* text;
    } cases[] = {
        {[&] { return vocalith_request_set_text(r, nullptr, "en"); }, "request and text must be non-null"},
        {[&] { return vocalith_request_set_text_language(nullptr, "en"); }, "request must be non-null"},
        {[&] { return vocalith_request_set_audio(nullptr, nullptr, 0, 1, 1); }, "request must be non-null"},
        {[&] { return vocalith_request_set_voice_audio(nullptr, nullptr, 0, 1, 1); }, "request must be non-null"},
        {[&] { return vocalith_request_set_voice_id(r, nullptr); }, "request and cached_voice_id must be non-null"},
        {[&] { return vocalith_request_set_style_language(r, nullptr); }, "request and language must be non-null"},
        {[&] { return vocalith_request_set_emotion(r, nullptr); }, "request and emotion must be non-null"},
        {[&] { return vocalith_request_set_speaking_rate(nullptr, 1.0F); }, "request must be non-null"},
        {[&] { return vocalith_request_set_pitch_shift(nullptr, 1.0F); }, "request must be non-null"},
        {[&] { return vocalith_request_set_energy_scale(nullptr, 1.0F); }, "request must be non-null"},
        {[&] { return vocalith_request_set_style_tag(r, "k", nullptr); }, "request, key and value must be non-null"},
        {[&] { return vocalith_request_add_artifact(r, 0, nullptr, nullptr, 0, nullptr); },
         "request and id must be non-null"},
        {[&] { return vocalith_request_set_artifact_meta(r, 0, nullptr, "v"); },
         "request, key and value must be non-null"},
        {[&] { return vocalith_request_set_option(r, "k", nullptr); }, "request, key and value must be non-null"},
        {[&] { return vocalith_request_set_option_array(r, nullptr, nullptr, 0); }, "request and key must be non-null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), VOCALITH_INVALID_ARGUMENT) << c.text;
        EXPECT_EQ(last_error(), c.text);
    }
    // None of the refused calls created a voice part.
    ResultPtr result = echo();
    EXPECT_EQ(artifact_meta(result.get(), "voice"), Meta{});
}

TEST_F(CapiSession, Artifacts) {
    // The value 99 is a marker: the three refused calls must leave it alone, because the index is
    // written only on success.
    size_t index = 99;
    const char payload[] = "abc";
    // Kinds 9 and -1 lie just outside the accepted range, whose ends are probed from both sides;
    // kind 8 is accepted further down.
    EXPECT_EQ(vocalith_request_add_artifact(request_.get(), 9, "x", nullptr, 0, &index), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "unknown artifact kind");
    EXPECT_EQ(vocalith_request_add_artifact(request_.get(), -1, "x", nullptr, 0, &index), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "unknown artifact kind");
    EXPECT_EQ(vocalith_request_add_artifact(request_.get(), 0, "x", nullptr, 3, &index), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "payload is null but payload_bytes > 0");
    EXPECT_EQ(index, 99u);
    // The refused additions stored nothing, so even index 0 is out of range.
    EXPECT_EQ(vocalith_request_set_artifact_meta(request_.get(), 0, "k", "v"), VOCALITH_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(last_error(), "artifact index out of range");

    ASSERT_EQ(vocalith_request_add_artifact(request_.get(), 8, "empty", nullptr, 0, &index), VOCALITH_OK);
    EXPECT_EQ(index, 0u);
    // The index output is optional. This second artifact gets index 1, which the next call uses,
    // and the length of 3 leaves out the string's terminating zero.
    ASSERT_EQ(vocalith_request_add_artifact(request_.get(), 3, "bytes", payload, 3, nullptr), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_artifact_meta(request_.get(), 1, "speaker", "anna"), VOCALITH_OK);
    ResultPtr result = echo();
    // The echo puts five artifacts of its own before the request's.
    ASSERT_EQ(vocalith_result_artifact_count(result.get()), 7u);
    int kind = -1;
    const char* id = nullptr;
    const void* data = nullptr;
    // Starting from 1 makes sure the 0 expected for the empty artifact was really written by the
    // call.
    size_t size = 1;
    // Request artifacts keep their order after the echo's five, so request index 0 is found at 5
    // and request index 1 at 6.
    ASSERT_EQ(vocalith_result_artifact(result.get(), 5, &kind, &id, &data, &size), VOCALITH_OK);
    EXPECT_EQ(kind, 8);
    EXPECT_STREQ(id, "empty");
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(vocalith_result_artifact(result.get(), 6, &kind, &id, &data, &size), VOCALITH_OK);
    EXPECT_EQ(kind, 3);
    // This has to be an assertion that stops the test, since the comparison below reads 3 bytes
    // from data.
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, payload, 3), 0);
    EXPECT_EQ(artifact_meta(result.get(), "bytes"), (Meta{{"speaker", "anna"}}));
}

TEST_F(CapiSession, OptionsAndOptionArraysAreSeparate) {
    const char* voices[] = {"a", "b", "c"};
    const char* with_null[] = {"a", nullptr};
    ASSERT_EQ(vocalith_request_set_option(request_.get(), "speed", "1.5"), VOCALITH_OK);
    ASSERT_EQ(vocalith_request_set_option_array(request_.get(), "voices", voices, 3), VOCALITH_OK);
    // An empty array is kept as a key without values, not dropped, and shows up in the echo as an
    // empty string.
    ASSERT_EQ(vocalith_request_set_option_array(request_.get(), "empty", nullptr, 0), VOCALITH_OK);
    EXPECT_EQ(vocalith_request_set_option_array(request_.get(), "speed", nullptr, 2), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "values must be non-null when count is not 0");
    // The null comes second, after a valid "a". The final check expects no "speed" array at all,
    // so a refused call must not leave the values it had already seen.
    EXPECT_EQ(vocalith_request_set_option_array(request_.get(), "speed", with_null, 2), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "option array values must be non-null");
    ResultPtr result = echo();
    EXPECT_EQ(artifact_meta(result.get(), "request_options"), (Meta{{"speed", "1.5"}}));
    // The echo joins array values with "|". The plain option "speed" is missing here and the
    // arrays are missing from the map above, which shows that the two kinds are stored apart.
    EXPECT_EQ(artifact_meta(result.get(), "request_option_arrays"), (Meta{{"voices", "a|b|c"}, {"empty", ""}}));
}

}  // namespace
}  // namespace capi_test
