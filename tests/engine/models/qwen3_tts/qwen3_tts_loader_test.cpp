/*
 * Exercises the Qwen3 TTS loader against tiny models on disk: recognising a path, reporting
 * capabilities, listing options, naming NPU engine files and refusing bad sessions or packages.
 * The suite setup writes one directory and one packed file per model type, and the tests reach
 * them through model(name). Some tests call the loader directly, others go through the registry,
 * so both routes are held to the same answers. Because the files are shared, a test that adds to a
 * model directory has to put it back as it was.
 */
#include "engine/models/qwen3_tts/qwen3_tts_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engine/families/default_loaders.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"
#include "tests/support/model_writers/gguf_package_mutation.h"
#include "tests/support/scoped_temporary_directory.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;
using ::testing::ElementsAre;
using testing::error_of;
using testing::TempDirectory;

// Returns the task kinds in the order the capability set lists them, so a caller's comparison also
// pins that order. On the way it checks that each task offers offline first and streaming second.
// The check is non-fatal, so the full list still comes back when a mode list differs.
std::vector<VoiceTaskKind> tasks_of(const runtime::CapabilitySet& capabilities) {
    std::vector<VoiceTaskKind> tasks;
    for (const runtime::TaskCapability& task : capabilities.tasks) {
        EXPECT_THAT(task.modes, ElementsAre(RunMode::offline, RunMode::streaming));
        tasks.push_back(task.task);
    }
    return tasks;
}

// Leaves the family unset, so the loader has to judge by the path alone. A test that wants to name
// a family sets it on the returned request.
runtime::ModelLoadRequest request_for(const std::filesystem::path& path) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    return request;
}

// Keeps order and duplicates, so comparing two results checks the position of each option as well
// as its presence.
std::vector<std::string> option_names(const std::vector<runtime::CliOptionInfo>& options) {
    std::vector<std::string> names;
    for (const auto& option : options) names.push_back(option.name);
    return names;
}

// One directory and one packed file of each model type, shared by the suite.
class Qwen3TTSLoaderTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Building the models here rather than per test
    // keeps the cost down, but makes the files shared state.
    static void SetUpTestSuite() {
        root_ = new TempDirectory("qwen3_tts_loader");
        for (const char* type : {"base", "voice_design", "custom_voice"}) {
            // Sessions are not built here, so no speaker encoder is needed.
            model_writers::Qwen3TTSTinyModel model = testing::tiny_session_model(type);
            model.speaker_encoder_weights = false;
            // The directory has to be complete before the conversion, which takes it as its
            // source. For "base" the pair is root/base and root/base.gguf.
            model_writers::write_qwen3_tts_model(root_->path() / type, model);
            model_writers::convert_qwen3_tts_model_to_gguf(root_->path() / type,
                                                           root_->path() / (std::string(type) + ".gguf"));
        }
    }
    static void TearDownTestSuite() {
        delete root_;
        // A cleared pointer lets the setup start afresh if the suite is run again in the same
        // process.
        root_ = nullptr;
    }
    // Takes either a bare type such as "base" for the directory or "base.gguf" for the packed
    // file. It dereferences root_, so it works only between suite setup and teardown.
    static std::filesystem::path model(const std::string& name) { return root_->path() / name; }

    static TempDirectory* root_;
};

// A static member that is not inline needs this definition outside the class, or the test would
// not link.
TempDirectory* Qwen3TTSLoaderTest::root_ = nullptr;

TEST_F(Qwen3TTSLoaderTest, RegistryRecognisesEveryModelTypeInBothLayouts) {
    const auto loader = make_qwen3_tts_loader();
    const runtime::ModelRegistry registry = runtime::make_default_registry(std::nullopt);
    for (const char* name : {"base", "voice_design", "custom_voice", "base.gguf", "voice_design.gguf",
                             "custom_voice.gguf"}) {
        SCOPED_TRACE(name);
        // The same request is reused for three questions: no family named, the right family, and
        // another family.
        runtime::ModelLoadRequest request = request_for(model(name));
        EXPECT_TRUE(loader->can_load(request));
        EXPECT_EQ(registry.find_loader(request)->family(), "qwen3_tts");
        request.family = "qwen3_tts";
        EXPECT_TRUE(loader->can_load(request));
        // A named family overrules what the path holds: the model accepted just above is now
        // refused.
        request.family = "cosyvoice3";
        EXPECT_FALSE(loader->can_load(request));
    }
    // One path exists but holds nothing and the other does not exist. Both have to give a plain
    // false, since an exception would fail the test as well.
    TempDirectory empty("qwen3_tts_loader_empty");
    EXPECT_FALSE(loader->can_load(request_for(empty.path())));
    EXPECT_FALSE(loader->can_load(request_for(empty.path() / "missing")));
}

TEST_F(Qwen3TTSLoaderTest, MetadataAndCapabilitiesFollowTheModelType) {
    struct Case {
        const char* type;
        std::vector<VoiceTaskKind> tasks;
        bool speaker_reference;
        bool style_condition;
    };
    // Each row ties a model type to its tasks in reporting order and to the kind of voice input it
    // takes: base takes a speaker reference, the other two take a style condition.
    const Case cases[] = {
        {"base", {VoiceTaskKind::tts, VoiceTaskKind::clon}, true, false},
        {"voice_design", {VoiceTaskKind::tts, VoiceTaskKind::vdes}, false, true},
        {"custom_voice", {VoiceTaskKind::tts}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto loaded = testing::load_through_registry(model(c.type));
        EXPECT_EQ(loaded->metadata().family, "qwen3_tts");
        // Pins only the ending, for example "-voice_design", and leaves the front of the variant
        // name free.
        EXPECT_THAT(loaded->metadata().variant, ::testing::EndsWith(std::string("-") + c.type));
        EXPECT_EQ(loaded->metadata().description, "Qwen3 TTS loaded from local extracted assets.");
        EXPECT_EQ(tasks_of(loaded->capabilities()), c.tasks);
        EXPECT_EQ(loaded->capabilities().supports_speaker_reference, c.speaker_reference);
        EXPECT_EQ(loaded->capabilities().supports_style_condition, c.style_condition);
        EXPECT_FALSE(loaded->capabilities().supports_timestamps);
        EXPECT_THAT(loaded->capabilities().languages, ElementsAre("Auto", "english"));
    }
    // Advertising happens without a model, so the task list is the union over the three types,
    // with tts listed once. The languages are empty because they come from the config of a loaded
    // model.
    const auto advertised = make_qwen3_tts_loader()->advertise();
    EXPECT_EQ(tasks_of(advertised.capabilities),
              (std::vector<VoiceTaskKind>{VoiceTaskKind::tts, VoiceTaskKind::clon, VoiceTaskKind::vdes}));
    EXPECT_TRUE(advertised.capabilities.languages.empty());
    EXPECT_EQ(advertised.instructions_policy, "openai_instruct");
}

TEST_F(Qwen3TTSLoaderTest, LanguagesAreAutoThenSortedNames) {
    // Loaded afresh into a pointer to non-const assets, so the config can be edited in memory
    // without touching the shared files.
    std::shared_ptr<Qwen3TTSAssets> assets = load_qwen3_tts_assets(model("base"));
    // The ids run against the expected order: sorting by id would put "zh" first. Sorting by name
    // is by character code, so the capital E of "English" comes before the d of "de".
    assets->config.talker.codec_language_id = {{"zh", 1}, {"English", 2}, {"de", 3}};
    EXPECT_THAT(qwen3_tts_capabilities(*assets).languages, ElementsAre("Auto", "English", "de", "zh"));
    // "Auto" does not depend on the language map, so it is still offered when the map is empty.
    assets->config.talker.codec_language_id.clear();
    EXPECT_THAT(qwen3_tts_capabilities(*assets).languages, ElementsAre("Auto"));
}

TEST_F(Qwen3TTSLoaderTest, InspectionListsTheSameOptionsForEveryModelType) {
    const runtime::ModelRegistry registry = runtime::make_default_registry(std::nullopt);
    const runtime::ModelInspection first = registry.inspect(model("base"));
    // The two size checks are fatal because front(), back() and index 4 below would be undefined
    // on lists that are too short. Adding or removing an option means updating these counts.
    ASSERT_EQ(first.cli.request_options.size(), 19u);
    ASSERT_EQ(first.cli.session_options.size(), 24u);
    EXPECT_TRUE(first.cli.load_options.empty());
    EXPECT_EQ(first.cli.request_options.front().name, "stream_chunk_policy");
    EXPECT_EQ(first.cli.request_options.back().name, "text_chunk_size");
    // The execution plan is kept out of the listing even though model_resources accepts it as a
    // session option in a later test.
    EXPECT_THAT(option_names(first.cli.session_options),
                ::testing::AllOf(::testing::Contains("qwen3_tts.perf_mode"),
                                 ::testing::Not(::testing::Contains("qwen3_tts.exec_plan")),
                                 ::testing::Not(::testing::Contains("qwen3_tts.activation_type"))));
    EXPECT_EQ(option_names(first.cli.session_options)[4], "qwen3_tts.perf_mode");
    EXPECT_FALSE(first.configs.empty());
    EXPECT_FALSE(first.model_root.empty());
    // A directory of one type and a packed file of another are compared with the base directory,
    // so neither the type nor the layout may change the list.
    for (const char* name : {"voice_design", "custom_voice.gguf"}) {
        const runtime::ModelInspection other = registry.inspect(model(name));
        EXPECT_EQ(option_names(other.cli.request_options), option_names(first.cli.request_options));
        EXPECT_EQ(option_names(other.cli.session_options), option_names(first.cli.session_options));
    }
    // Inspection throws on an empty directory, whereas can_load answers false for the same kind of
    // path.
    TempDirectory empty("qwen3_tts_inspect_empty");
    EXPECT_THROW(make_qwen3_tts_loader()->inspect(request_for(empty.path())), std::runtime_error);
}

TEST_F(Qwen3TTSLoaderTest, ModelResourcesListNpuFilesOnlyForAReadableRknnPlan) {
    const auto loader = make_qwen3_tts_loader();
    std::filesystem::path root = model("voice_design");
    {
        // The unnamed stream is destroyed at the end of the statement, which closes the file, so
        // its content is on disk before the loader looks for it.
        std::ofstream(root / "decoder.rknn") << "engine";
    }
    // The artifact is named relative to the model directory, where the file was just written.
    const std::string rknn = R"({"speech_decoder": {"impl": "rknn", "artifacts": {"main": "decoder.rknn"}}})";
    // The plans cover a missing section, another implementation, rknn without artifacts and text
    // that is not JSON. The engine file is present throughout, so an empty result comes from the
    // plan and not from a missing file. The unreadable plan must give an empty list too, not an
    // exception.
    for (const char* plan : {"{}", R"({"speech_decoder": {"impl": "ggml"}})", R"({"speech_decoder": {"impl": "rknn"}})",
                             "not json"}) {
        SCOPED_TRACE(plan);
        EXPECT_TRUE(loader->model_resources(root, {{"qwen3_tts.exec_plan", plan}}).engines.empty());
    }
    EXPECT_TRUE(loader->model_resources(root, {}).engines.empty());
    EXPECT_EQ(loader->model_resources(root, {{"qwen3_tts.exec_plan", rknn}}).engines.size(), 1u);
    // The model directory is shared by the suite, so the extra file must not stay behind for later
    // tests.
    std::filesystem::remove(root / "decoder.rknn");
}

TEST_F(Qwen3TTSLoaderTest, SessionsAreRefusedForTasksTheModelTypeLacks) {
    struct Case {
        const char* type;
        VoiceTaskKind task;
        const char* message;
    };
    // The custom voice type appears twice: once with a task that another Qwen3 type supports and
    // once with one that none of them lists. Both get the same message.
    const Case cases[] = {
        {"voice_design", VoiceTaskKind::clon, "Qwen3 voice design model supports TTS and voice design"},
        {"base", VoiceTaskKind::vdes, "Qwen3 base TTS model supports TTS and voice cloning"},
        {"custom_voice", VoiceTaskKind::vdes, "Qwen3 custom voice model only supports the Tts task"},
        {"custom_voice", VoiceTaskKind::asr, "Qwen3 custom voice model only supports the Tts task"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto loaded = testing::load_through_registry(model(c.type));
        // Loading succeeds in each case; the refusal comes when the session is created, where the
        // task is first known.
        EXPECT_EQ(error_of([&] { loaded->create_task_session({c.task, RunMode::offline}, testing::session_options()); }),
                  c.message);
    }
}

// Sessions build the text tokenizer; embedded files it cannot be built from are refused by the
// load, not by the first session.
TEST_F(Qwen3TTSLoaderTest, EmbeddedTokenizerFilesThatDoNotParseAreRefusedByTheLoad) {
    const test_support::ScopedTemporaryDirectory temporary(root_->path() / "unpacked");
    const model_writers::GgufPackageMutator package(model("custom_voice.gguf"));
    // Each case writes its altered copy to this one path, so custom_voice.gguf itself stays as the
    // setup made it.
    const std::filesystem::path changed = root_->path() / "changed.gguf";
    const struct {
        const char* file;
        const char* contents;
    } cases[] = {
        {"vocab.json", "{\"a\": 0,"},
        {"vocab.json", ""},
        {"vocab.json", "[1, 2]"},
        {"tokenizer_config.json", "not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.contents);
        package.write_with_file(c.file, c.contents, changed);
        // Matches the start of the message up to the bracket, which leaves the detail inside it
        // free to differ between cases.
        EXPECT_THAT(error_of([&] { load_qwen3_tts_model(changed); }),
                    ::testing::StartsWith("Qwen3 TTS text tokenizer files are invalid ("));
    }
    // The unaltered package still loads, so the refusals above stem from the replaced files. An
    // empty string from error_of means nothing was thrown.
    EXPECT_EQ(error_of([&] { load_qwen3_tts_model(model("custom_voice.gguf")); }), "");
}

}  // namespace
}  // namespace engine::models::qwen3_tts
