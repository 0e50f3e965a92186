#include "engine/models/cosyvoice3/cosyvoice3_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/models/cosyvoice3/cosyvoice3_loader.h"
#include "engine/runtime/rknn_engine.h"
#include "engine/runtime/spec_backed_loader.h"
#include "engine/text/text_chunking.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"
#include "tests/support/request_option_cases.h"

// The session over the generated demo package (the language model draws no control ids, so max_tokens decides
// each chunk's length), with the estimator swapped for one block of width 64 so that a run takes a moment;
// everything else is the package's.

namespace engine::models::cosyvoice3 {
namespace {

using testing::failure_of;
namespace fs = std::filesystem;
using testing::ReferenceTimingLines;

const fs::path kPackage = QUILLMARSH_COSYVOICE3_PACKAGE_DIR;

std::shared_ptr<const CosyVoice3Assets> assets() {
    static const std::shared_ptr<const CosyVoice3Assets> shared = [] {
        auto copy = std::make_shared<CosyVoice3Assets>(*load_cosyvoice3_assets(kPackage));
        model_writers::CosyVoice3PackageOptions small;
        small.flow_width = 64;
        small.flow_blocks = 1;
        const std::shared_ptr<const CosyVoice3Assets> flow = model_writers::cosyvoice3_flow_assets(small);
        copy->flow_weights = flow->flow_weights;
        copy->flow_width = flow->flow_width;
        copy->flow_depth = flow->flow_depth;
        copy->flow_heads = flow->flow_heads;
        return std::shared_ptr<const CosyVoice3Assets>(std::move(copy));
    }();
    return shared;
}

// The same with the language model of the package in stop-first mode: its first draw ends the speech.
std::shared_ptr<const CosyVoice3Assets> stop_first_assets() {
    auto copy = std::make_shared<CosyVoice3Assets>(*assets());
    model_writers::CosyVoice3PackageOptions package;  // seed 1 and width 32, as the package
    package.demo = true;
    package.stop_first = true;
    copy->llm_weights = model_writers::cosyvoice3_language_model_assets(package)->llm_weights;
    return copy;
}

std::shared_ptr<const model_spec::ModelContract> contract() { return runtime::require_model_contract("cosyvoice3"); }

runtime::SessionOptions options_of(runtime::OptionMap map) {
    runtime::SessionOptions options;
    options.backend = {core::BackendType::cpu, 0, 4, ""};
    options.options = std::move(map);
    return options;
}

std::unique_ptr<CosyVoice3Session> make_session(runtime::OptionMap map = {},
                                                runtime::TaskSpec spec = {runtime::VoiceTaskKind::tts,
                                                                          runtime::RunMode::offline}) {
    return std::make_unique<CosyVoice3Session>(spec, options_of(std::move(map)), assets(), contract());
}

CosyVoice3Session& session() {
    static const std::unique_ptr<CosyVoice3Session> instance = [] {
        std::unique_ptr<CosyVoice3Session> s = make_session();
        s->prepare({});
        return s;
    }();
    return *instance;
}

// One second at 16 kHz of two partials.
runtime::AudioBuffer reference_audio(float pitch = 1.0f) {
    runtime::AudioBuffer audio{16000, 1, {}};
    for (int i = 0; i < 16000; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        audio.samples.push_back(0.3f * std::sin(2.0f * 3.14159265f * 180.0f * pitch * t) +
                                0.1f * std::sin(2.0f * 3.14159265f * 910.0f * pitch * t));
    }
    return audio;
}

runtime::TaskRequest request_of(const std::string& text, runtime::OptionMap options) {
    runtime::TaskRequest request;
    request.text = runtime::Transcript{text, "en"};
    request.voice = runtime::VoiceCondition{runtime::VoiceReference{reference_audio(), std::nullopt}, std::nullopt};
    options.emplace("max_tokens", "4");
    options.emplace("min_tokens", "4");
    options.emplace("num_inference_steps", "1");
    request.options = std::move(options);
    return request;
}

std::vector<float> samples_of(const runtime::TaskRequest& request) { return session().run(request).audio->samples; }

TEST(CosyVoice3SessionTest, EachTemplateSpeaksMonoAt24kHzTwoFramesPerToken) {
    for (const char* name : {"zero_shot", "cross_lingual", "instruct"}) {
        SCOPED_TRACE(name);
        const runtime::TaskResult result =
            session().run(request_of("hello world", {{"template_name", name}, {"instruct", "Speak slowly."}}));
        ASSERT_TRUE(result.audio.has_value());
        EXPECT_EQ(result.audio->sample_rate, 24000);
        EXPECT_EQ(result.audio->channels, 1);
        // 4 tokens are 8 mel frames of 480 samples.
        EXPECT_EQ(result.audio->samples.size(), 8u * 480u);
        for (const float v : result.audio->samples) ASSERT_TRUE(std::isfinite(v));
    }
    // Without a template the run is zero-shot; without a transcript it still works.
    EXPECT_EQ(samples_of(request_of("hello world", {})),
              samples_of(request_of("hello world", {{"template_name", "zero_shot"}})));
}

// A language model that yields no speech token leaves the flow nothing to render: each chunk adds no
// samples, and the run gives an empty recording in the session's format.
TEST(CosyVoice3SessionTest, ALanguageModelThatStopsAtOnceGivesNoSamples) {
    CosyVoice3Session silent({runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, options_of({}),
                             stop_first_assets(), contract());
    silent.prepare({});
    // While fewer than min_tokens are drawn only the end-of-speech id 6561 is barred; the other control
    // ids end the speech all the same.
    for (const char* min_tokens : {"4", "0"}) {
        SCOPED_TRACE(min_tokens);
        const runtime::TaskResult result = silent.run(
            request_of("Alpha one two. Beta three four.", {{"min_tokens", min_tokens}, {"text_chunk_size", "16"}}));
        ASSERT_TRUE(result.audio.has_value());
        EXPECT_EQ(result.audio->sample_rate, 24000);
        EXPECT_EQ(result.audio->channels, 1);
        EXPECT_TRUE(result.audio->samples.empty());
    }
}

TEST(CosyVoice3SessionTest, ChunksTakeSuccessiveSeedsAndJoinWithNothingBetween) {
    const std::string text = "Alpha one two. Beta three four. Gamma five six.";
    const std::vector<std::string> pieces = text::split_text_chunks(text, 16);
    ASSERT_EQ(pieces.size(), 3u);
    const auto single = [&](std::size_t piece, const char* seed) {
        return samples_of(request_of(pieces[piece], {{"seed", seed}}));
    };
    std::vector<float> joined;
    for (const auto& [piece, seed] : {std::pair<std::size_t, const char*>{0, "7"}, {1, "8"}, {2, "9"}}) {
        const std::vector<float> part = single(piece, seed);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(samples_of(request_of(text, {{"seed", "7"}, {"text_chunk_size", "16"}})), joined);

    // The seed wraps: after 4294967295 comes 0.
    const std::vector<float> wrapped =
        samples_of(request_of(text, {{"seed", "4294967295"}, {"text_chunk_size", "16"}}));
    std::vector<float> expected = single(0, "4294967295");
    const std::vector<float> second = single(1, "0");
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_GE(wrapped.size(), expected.size());
    EXPECT_EQ(std::vector<float>(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
}

TEST(CosyVoice3SessionTest, RefusesBadRequestsBeforeAnyWork) {
    const std::string unknown_option = "unknown CosyVoice3 request option: speed";
    runtime::TaskRequest no_text = request_of("", {});
    runtime::TaskRequest no_reference = request_of("hello", {});
    no_reference.voice.reset();
    const struct {
        const char* name;
        runtime::TaskRequest request;
        std::string message;
    } cases[] = {
        {"template in other case", request_of("hello", {{"template_name", "Zero_Shot"}}),
         "unknown CosyVoice3 template_name: Zero_Shot"},
        {"empty template", request_of("hello", {{"template_name", ""}}), "unknown CosyVoice3 template_name: "},
        {"undeclared option", request_of("hello", {{"speed", "2"}}), unknown_option},
        {"instruct and instruction differ", request_of("hello", {{"instruct", "a"}, {"instruction", "b"}}),
         "conflicting option values for instruct and instruction"},
        {"empty text", no_text, "CosyVoice3 requires text input"},
        {"whitespace text", request_of(" \t\n\xE3\x80\x80", {}),
         "CosyVoice3 requires text input: the text holds only whitespace"},
        {"no reference", no_reference, "CosyVoice3 requires reference audio"},
    };
    for (const auto& c : cases) {
        // A recording no run has used, so a front-end pass would show as a timing line.
        runtime::TaskRequest request = c.request;
        if (request.voice) request.voice->reference->audio = reference_audio(1.37f);
        ReferenceTimingLines timing;
        const std::string message = failure_of([&] { session().run(request); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(timing.count, 0) << c.name;
    }
    // A reference past the 30 s the speech tokenizer takes is refused before the front end runs.
    {
        runtime::TaskRequest long_reference = request_of("hello", {});
        long_reference.voice->reference->audio = runtime::AudioBuffer{16000, 1, std::vector<float>(30 * 16000 + 1)};
        ReferenceTimingLines timing;
        EXPECT_EQ(failure_of([&] { session().run(long_reference); }),
                  "CosyVoice3 reference audio is longer than 30 seconds, the most this model uses");
        EXPECT_EQ(timing.count, 0);
    }
    // A prompt text whose prefill would pass its 4 GiB limit is refused before the front end runs,
    // though max_tokens keeps the decode cache small. Digits split into groups of at most three,
    // each at least one token: over 33000 prompt rows, about 8 GiB.
    {
        std::string digits;
        for (int i = 0; i < 100000; ++i) digits += static_cast<char>('0' + i % 10);
        runtime::TaskRequest long_prompt = request_of("hello", {{"reference_text", digits}, {"max_tokens", "4"}});
        long_prompt.voice->reference->audio = reference_audio(1.41f);
        ReferenceTimingLines timing;
        const std::string message = failure_of([&] { session().run(long_prompt); });
        EXPECT_TRUE(message.starts_with("CosyVoice3 text is too long: ")) << message;
        EXPECT_TRUE(message.ends_with(" text tokens need a prefill above the 4096 MiB limit")) << message;
        EXPECT_EQ(timing.count, 0);
    }
    // The same instruction under both names is accepted.
    EXPECT_FALSE(
        samples_of(
            request_of("hello", {{"template_name", "instruct"}, {"instruct", "Whisper."}, {"instruction", "Whisper."}}))
            .empty());

    // A failed run changes nothing: the next run gives what it gave before.
    const std::vector<float> before = samples_of(request_of("hello", {{"seed", "3"}}));
    EXPECT_EQ(failure_of([] {
                  session().run(request_of("hello", {{"max_tokens", "2"}, {"min_tokens", "3"}}));
              }),
              "CosyVoice3 AR token length bounds are invalid");
    EXPECT_EQ(samples_of(request_of("hello", {{"seed", "3"}})), before);

    const std::unique_ptr<CosyVoice3Session> unprepared = make_session();
    EXPECT_EQ(failure_of([&] { unprepared->run(request_of("hello", {})); }),
              "session prepare() must be called before CosyVoice3 run");
    // Option names are checked first, in prepare as in run.
    EXPECT_EQ(failure_of([&] {
                  unprepared->run(request_of("hello", {{"speed", "2"}}));
              }).substr(0, unknown_option.size()),
              unknown_option);
    runtime::SessionPreparationRequest preparation;
    preparation.options = {{"speed", "2"}};
    EXPECT_EQ(failure_of([&] { unprepared->prepare(preparation); }).substr(0, unknown_option.size()), unknown_option);
}

// Every request option the family declares, held to its declared type and bounds and to the
// rules of the stage that takes it (a seed of 32 bits, at most 1000 flow steps, the chunker's own
// mode names) before any work, and every value the stages take still working. The template is
// read before the reference is prepared, the sampling limit before the language model, the step
// count before the flow decoder, which a chunk without speech tokens never reaches.
TEST(CosyVoice3SessionTest, EveryRequestOptionIsCheckedBeforeAnyWork) {
    using test_support::DeclaredRequestOption;
    const std::vector<DeclaredRequestOption> table = {
        {"template_name", "enum", {}, {}, {"zero_shot", "cross_lingual", "instruct"}, {"ZERO_SHOT"}},
        {"reference_text", "string", {}, {}, {"Hello."}, {}},
        {"instruct", "string", {}, {}, {"Speak slowly."}, {}},
        {"text_chunk_size", "int", 1, {}, {"64"}, {}},
        {"text_chunk_mode", "enum", {}, {}, {"endline", "ja", "tag-aware"}, {"Japanese"}},
        {"max_tokens", "int", -1, {}, {"-1", "6"}, {}},
        {"min_tokens", "int", -1, {}, {"0", "2"}, {}},
        {"top_k", "int", 1, {}, {"1"}, {}},
        {"num_inference_steps", "int", 1, {}, {"2"}, {"1001"}},
        {"seed", "int", 0, {}, {"0", "4294967295"}, {"4294967296"}},
    };
    const std::unique_ptr<CosyVoice3Session> fresh = make_session();
    const runtime::OptionMap base{{"max_tokens", "4"}, {"min_tokens", "4"}, {"num_inference_steps", "1"}};
    const auto run = [](CosyVoice3Session& on, const runtime::OptionMap& options) {
        const runtime::TaskRequest request = request_of("hello", options);
        on.prepare(runtime::build_preparation_request(request));
        const runtime::TaskResult result = on.run(request);
        ASSERT_TRUE(result.audio.has_value());
    };
    const auto on_fresh = [&](const runtime::OptionMap& options) { run(*fresh, options); };
    {
        ReferenceTimingLines timing;
        test_support::expect_request_option_cases(table, base, on_fresh, test_support::CaseSelection::refused);
        EXPECT_EQ(timing.count, 0) << "a refused request prepared its reference";
    }
    test_support::expect_request_option_cases(table, base, on_fresh, test_support::CaseSelection::accepted);

    // A language model that stops at once leaves the flow decoder unrun; its options are refused all
    // the same.
    CosyVoice3Session silent({runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, options_of({}),
                             stop_first_assets(), contract());
    test_support::expect_request_option_cases({table[8], table[7]}, base, [&](const runtime::OptionMap& options) {
        run(silent, options);
    });
}

TEST(CosyVoice3SessionTest, ConstructionChecksOptionsTaskAndPlan) {
    const runtime::TaskSpec tts{runtime::VoiceTaskKind::tts, runtime::RunMode::offline};
    const struct {
        const char* name;
        runtime::OptionMap options;
        runtime::TaskSpec spec;
        std::string message;
    } cases[] = {
        {"undeclared session option",
         {{"cosyvoice3.speed", "2"}},
         tts,
         "unknown CosyVoice3 session option: cosyvoice3.speed"},
        {"voice conversion",
         {},
         {runtime::VoiceTaskKind::vc, runtime::RunMode::offline},
         "CosyVoice3 supports tts and clone tasks"},
        {"streaming",
         {},
         {runtime::VoiceTaskKind::tts, runtime::RunMode::streaming},
         "CosyVoice3 supports offline sessions"},
        {"q4_1 weights", {{"cosyvoice3.weight_type", "q4_1"}}, tts, "cosyvoice3.weight_type supports only"},
        {"negative cache slots",
         {{"cosyvoice3.reference_cache_slots", "-1"}},
         tts,
         "cosyvoice3.reference_cache_slots must be non-negative"},
        {"rknn engines",
         {{"cosyvoice3.exec_plan", R"({"flow":{"impl":"rknn","artifacts":{"main":"a,,b"}}})"}},
         tts,
         "CosyVoice3 flow estimator RKNN: built without ENGINE_ENABLE_RKNN"},
    };
    for (const auto& c : cases) {
        const std::string message = failure_of([&] { make_session(c.options, c.spec); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
    }
    // "a,,b" names two engines, which this build cannot run.
    EXPECT_EQ(rknn::split_paths("a,,b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failure_of([] {
                  CosyVoice3Session({runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, options_of({}), assets(),
                                    nullptr);
              }),
              "CosyVoice3 session requires a model contract");

    // q8_0, the option without effect and a plan of commas only (no engine: the ordinary graph) all pass; so
    // does clone.
    const std::unique_ptr<CosyVoice3Session> accepted =
        make_session({{"cosyvoice3.weight_type", "q8_0"},
                      {"cosyvoice3.conv_weight_type", "anything"},
                      {"cosyvoice3.mem_saver", "on"},
                      {"cosyvoice3.exec_plan", R"({"flow":{"impl":"rknn","artifacts":{"main":",,"}}})"}},
                     {runtime::VoiceTaskKind::clon, runtime::RunMode::offline});
    EXPECT_TRUE(accepted->flow_engine_paths().empty());
    EXPECT_EQ(accepted->task_kind(), runtime::VoiceTaskKind::clon);
    EXPECT_EQ(accepted->family(), "cosyvoice3");
    accepted->prepare({});
    // With the memory saver every graph is rebuilt, and the run still succeeds.
    EXPECT_EQ(accepted->run(request_of("hello", {})).audio->samples.size(), 8u * 480u);
}

TEST(CosyVoice3SessionTest, TheLoaderCreatesTheSession) {
    runtime::SessionOptions options = options_of({});
    const std::unique_ptr<runtime::IVoiceTaskSession> created = create_cosyvoice3_session(
        {runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, options, assets(), contract());
    ASSERT_NE(dynamic_cast<runtime::IOfflineVoiceTaskSession*>(created.get()), nullptr);
    EXPECT_EQ(created->family(), "cosyvoice3");
}

}  // namespace
}  // namespace engine::models::cosyvoice3
