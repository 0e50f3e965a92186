// Option maps, registries, model loading and what a loaded model tells about itself.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "capi_fixture.h"
#include "engine/families/default_loaders.h"

namespace capi_test {
namespace {

// The model file the scripted loader reads. Options come in two forms: the bare string "speed"
// gives just a name, while an object also fills type, description, default or range. "beam" and
// "quant" are written without a prefix here and reported as scripted.beam and scripted.quant;
// request options keep their bare names. tts has no streaming mode and no style key is present, so
// the tests can also check for answers of 0.
constexpr const char* k_described_model = R"({
    "family": "scripted",
    "description": "a described model",
    "languages": ["en", "de", "ja"],
    "tasks": {"tts": ["offline"], "vad": ["offline", "streaming"]},
    "speaker_reference": true,
    "timestamps": true,
    "request_options": ["speed", {"name": "voice", "type": "alto|bass", "description": "which voice",
                                  "required": true, "default": "alto"}],
    "session_options": [{"name": "beam", "type": "int", "min": 1, "max": 8}],
    "load_options": ["quant"]
})";

// Adds nothing to CapiTest; it gives these tests the shared registry, directory and helpers under
// a suite name of their own.
class CapiRegistryModel : public CapiTest {};

// A plain TEST without the fixture, because this registry must hold the builtin families and no
// others.
TEST(CapiRegistryDefault, FamiliesAreTheBuiltinLoadersInAscendingOrder) {
    // A std::set iterates in ascending order, so copying it out at the end gives the expected list
    // directly. It also drops duplicates, so a registry that listed one family twice would fail
    // the count.
    std::set<std::string> builtin;
    for (const auto& loader : engine::runtime::default_loaders()) builtin.insert(loader->family());
    vocalith_registry* registry = nullptr;
    ASSERT_EQ(vocalith_registry_create(nullptr, &registry), VOCALITH_OK);
    // The handle gets its owner before the next ASSERT, which returns from the test on failure and
    // would otherwise leak it.
    RegistryPtr owned(registry);
    ASSERT_EQ(vocalith_registry_family_count(registry), builtin.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < builtin.size(); ++i) {
        const char* family = nullptr;
        ASSERT_EQ(vocalith_registry_family(registry, i, &family), VOCALITH_OK);
        names.emplace_back(family);
    }
    EXPECT_EQ(names, std::vector<std::string>(builtin.begin(), builtin.end()));
    EXPECT_EQ(vocalith_registry_family_count(nullptr), 0u);
}

TEST_F(CapiRegistryModel, RegistryFromAConfigurationFile) {
    // The loaders are added before the registry is created, so the names in the configuration can
    // be found. Both this list and the file put zeta first; reading "alpha" at index 0 therefore
    // shows sorting, not insertion order.
    capi_testing::ScopedAdditionalLoaders both({capi_testing::make_scripted_loader("zeta"),
                                                capi_testing::make_scripted_loader("alpha")});
    // The space after the comma is part of the test: a parser that kept it would look for " alpha"
    // and fail.
    const std::string config = model_file("families=zeta, alpha\n", "registry.conf").string();
    vocalith_registry* registry = nullptr;
    ASSERT_EQ(vocalith_registry_create(config.c_str(), &registry), VOCALITH_OK) << last_error();
    RegistryPtr owned(registry);
    // Two, not two plus the builtin loaders: a configuration file selects exactly the families it
    // lists.
    ASSERT_EQ(vocalith_registry_family_count(registry), 2u);
    const char* family = nullptr;
    ASSERT_EQ(vocalith_registry_family(registry, 0, &family), VOCALITH_OK);
    EXPECT_STREQ(family, "alpha");
    EXPECT_EQ(vocalith_registry_family(registry, 2, &family), VOCALITH_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(last_error(), "family index out of range");

    // This file exists but names a family no loader has, while the next path is never created, so
    // the two failures come from different stages.
    const std::string unknown = model_file("families=omega\n", "unknown.conf").string();
    const std::string missing = (directory_ / "missing.conf").string();
    const struct {
        std::string path;
        std::string text;
    } failures[] = {
        {unknown, "registry config requested unknown loader family: omega"},
        {missing, "registry config path does not exist: " + missing},
    };
    for (const auto& c : failures) {
        // A non-null junk value, never dereferenced, so the null check below proves that a failed
        // call clears the handle. The registry made above stays with its owner, so overwriting
        // this variable loses nothing.
        registry = reinterpret_cast<vocalith_registry*>(&owned);
        EXPECT_EQ(vocalith_registry_create(c.path.c_str(), &registry), VOCALITH_RUNTIME_ERROR);
        EXPECT_EQ(registry, nullptr);
        EXPECT_EQ(last_error(), c.text);
    }
}

TEST_F(CapiRegistryModel, OptionMapsReplaceValuesOfExistingKeys) {
    // With "echo" the scripted run returns the session options it received as an artifact, which
    // is how the test sees what reached the session.
    ModelPtr model = load(R"({"family": "scripted", "echo": true, "frames": 0})");
    OptionsPtr options(vocalith_options_create());
    ASSERT_EQ(vocalith_options_set(options.get(), "scripted.beam", "2"), VOCALITH_OK);
    ASSERT_EQ(vocalith_options_set(options.get(), "scripted.beam", "4"), VOCALITH_OK);
    // A refused call must also leave the map alone: the comparison at the end still finds the
    // single entry with value 4.
    EXPECT_EQ(vocalith_options_set(options.get(), nullptr, "4"), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "options, key and value must be non-null");
    // The this-> is needed: the local variable is already in scope in its own initializer and
    // hides the member function of the same name.
    SessionPtr session = this->session(model.get(), "tts", "offline", nullptr, options.get());
    ResultPtr result = run(session.get(), nullptr);
    // Comparing the whole map, not one key, also rules out a leftover entry with the first value
    // 2.
    EXPECT_EQ(artifact_meta(result.get(), "session_options"),
              (std::map<std::string, std::string>{{"scripted.beam", "4"}}));
}

TEST_F(CapiRegistryModel, LoadFailures) {
    const std::string scripted = model_file(R"({"family": "scripted"})").string();
    // The second file needs a name of its own, since model_file without one writes to the same
    // path each time and would replace the scripted model.
    const std::string other = model_file(R"({"family": "unclaimed"})", "other.json").string();
    const std::string missing = (directory_ / "missing.json").string();
    // The first two cases use a loadable file, so only the hint can fail them: family names are
    // case-sensitive, and an empty hint counts as a hint, unlike a null one. The last two give no
    // hint, so the failure comes from the path or from the loaders and has the other status.
    const struct {
        const char* name;
        std::string path;
        const char* hint;
        vocalith_status status;
        std::string text;
    } cases[] = {
        {"upper-case hint", scripted, "QWEN3_TTS", VOCALITH_UNSUPPORTED_FAMILY, "unsupported family: QWEN3_TTS"},
        {"empty hint", scripted, "", VOCALITH_UNSUPPORTED_FAMILY, "unsupported family: "},
        {"missing path", missing, nullptr, VOCALITH_LOAD_FAILED, "model path does not exist: " + missing},
        {"nobody claims it", other, nullptr, VOCALITH_LOAD_FAILED, "no registered model loader can load: " + other},
    };
    for (const auto& c : cases) {
        vocalith_load_settings settings{c.hint, nullptr, nullptr, nullptr};
        // Junk again, here the address of the settings, to show that each failing load writes null
        // to the out parameter.
        vocalith_model* model = reinterpret_cast<vocalith_model*>(&settings);
        EXPECT_EQ(vocalith_model_load(registry_.get(), c.path.c_str(), &settings, nullptr, &model), c.status)
            << c.name;
        EXPECT_EQ(model, nullptr) << c.name;
        EXPECT_EQ(last_error(), c.text) << c.name;
    }
    vocalith_model* model = nullptr;
    // Only the path is null here, yet the text names all three arguments: they share one message.
    EXPECT_EQ(vocalith_model_load(registry_.get(), nullptr, nullptr, nullptr, &model), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "registry, model_path and out_model must be non-null");
}

TEST_F(CapiRegistryModel, LoadWithoutSettingsAsksEachLoaderInTurn) {
    // The file belongs to the second loader, so a registry that took the first one, or gave up
    // after one refusal, would fail this test.
    capi_testing::ScopedAdditionalLoaders two({capi_testing::make_scripted_loader("first"),
                                               capi_testing::make_scripted_loader("second")});
    vocalith_registry* registry = nullptr;
    ASSERT_EQ(vocalith_registry_create(nullptr, &registry), VOCALITH_OK);
    RegistryPtr owned(registry);
    const std::string path = model_file(R"({"family": "second"})").string();
    vocalith_model* model = nullptr;
    ASSERT_EQ(vocalith_model_load(registry, path.c_str(), nullptr, nullptr, &model), VOCALITH_OK) << last_error();
    ModelPtr loaded(model);
    EXPECT_STREQ(vocalith_model_family(model), "second");
}

TEST_F(CapiRegistryModel, ModelDescribesItself) {
    ModelPtr model = load(k_described_model);
    EXPECT_STREQ(vocalith_model_family(model.get()), "scripted");
    EXPECT_STREQ(vocalith_model_description(model.get()), "a described model");
    EXPECT_EQ(vocalith_model_supports_speaker_reference(model.get()), 1);
    EXPECT_EQ(vocalith_model_supports_timestamps(model.get()), 1);
    EXPECT_EQ(vocalith_model_supports_style_condition(model.get()), 0);
    ASSERT_EQ(vocalith_model_language_count(model.get()), 3u);
    const char* language = nullptr;
    ASSERT_EQ(vocalith_model_language(model.get(), 2, &language), VOCALITH_OK);
    EXPECT_STREQ(language, "ja");
    // Index 3 is one past the last of the three languages, the nearest invalid value.
    EXPECT_EQ(vocalith_model_language(model.get(), 3, &language), VOCALITH_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(last_error(), "language index out of range");
    // The out parameter is required here, unlike those of vocalith_model_option, which may all be
    // null.
    EXPECT_EQ(vocalith_model_language(model.get(), 0, nullptr), VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "model and out_language must be non-null");

    // Null handles read as neutral values.
    EXPECT_STREQ(vocalith_model_family(nullptr), "");
    EXPECT_STREQ(vocalith_model_description(nullptr), "");
    EXPECT_EQ(vocalith_model_supports_timestamps(nullptr), 0);
    EXPECT_EQ(vocalith_model_language_count(nullptr), 0u);
    EXPECT_EQ(vocalith_model_option_count(nullptr, VOCALITH_OPTION_SCOPE_REQUEST), 0u);
}

TEST_F(CapiRegistryModel, SupportsNamesATaskAndMode) {
    ModelPtr model = load(k_described_model);
    // Names must match exactly and the pair must be declared: tts is known but not for streaming,
    // "Offline" differs only in case, and null for either name is a plain 0, not an error.
    const struct {
        const char* task;
        const char* mode;
        int expected;
    } cases[] = {
        {"tts", "offline", 1}, {"tts", "streaming", 0}, {"vad", "streaming", 1}, {"asr", "offline", 0},
        {"speech", "offline", 0}, {"tts", "Offline", 0}, {nullptr, "offline", 0}, {"tts", nullptr, 0},
    };
    vocalith_registry_create(nullptr, nullptr);  // leaves a text the checks must not touch
    for (const auto& c : cases) {
        EXPECT_EQ(vocalith_model_supports(model.get(), c.task, c.mode), c.expected)
            << (c.task ? c.task : "null") << " " << (c.mode ? c.mode : "null");
    }
    EXPECT_EQ(vocalith_model_supports(nullptr, "tts", "offline"), 0);
    // The text is still the one from the failed registry call, so none of the nine questions, the
    // null model included, wrote an error or cleared it.
    EXPECT_EQ(last_error(), "out_registry must be non-null");
}

TEST_F(CapiRegistryModel, OptionsPerScope) {
    ModelPtr model = load(k_described_model);
    EXPECT_EQ(vocalith_model_option_count(model.get(), VOCALITH_OPTION_SCOPE_REQUEST), 2u);
    EXPECT_EQ(vocalith_model_option_count(model.get(), VOCALITH_OPTION_SCOPE_SESSION), 1u);
    EXPECT_EQ(vocalith_model_option_count(model.get(), VOCALITH_OPTION_SCOPE_LOAD), 1u);

    // Fields the model leaves out read as empty strings, never null, and a bare name gets the type
    // "string". The default is returned as JSON text, so the string alto keeps its quotes, while
    // the numeric bounds 1 and 8 read as "1" and "8".
    const struct {
        vocalith_option_scope scope;
        std::size_t index;
        const char *name, *type, *description, *fallback, *min, *max;
        int required;
    } cases[] = {
        {VOCALITH_OPTION_SCOPE_REQUEST, 0, "speed", "string", "", "", "", "", 0},
        {VOCALITH_OPTION_SCOPE_REQUEST, 1, "voice", "alto|bass", "which voice", "\"alto\"", "", "", 1},
        {VOCALITH_OPTION_SCOPE_SESSION, 0, "scripted.beam", "int", "", "", "1", "8", 0},
        {VOCALITH_OPTION_SCOPE_LOAD, 0, "scripted.quant", "string", "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        // The pointers start unset, so the call has to be an ASSERT: on failure the test stops
        // before reading them. required starts at -1 so that a written 0 can be told from no
        // write.
        const char *name, *type, *description, *fallback, *min, *max;
        int required = -1;
        ASSERT_EQ(vocalith_model_option(model.get(), c.scope, c.index, &name, &type, &description, &fallback, &min,
                                        &max, &required),
                  VOCALITH_OK);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(type, c.type);
        EXPECT_STREQ(description, c.description);
        EXPECT_STREQ(fallback, c.fallback);
        EXPECT_STREQ(min, c.min);
        EXPECT_STREQ(max, c.max);
        EXPECT_EQ(required, c.required);
    }
    // Every out parameter may be null; with a valid index the call then only confirms that the
    // option exists.
    EXPECT_EQ(vocalith_model_option(model.get(), VOCALITH_OPTION_SCOPE_REQUEST, 1, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
              VOCALITH_OK);
    EXPECT_EQ(vocalith_model_option(model.get(), VOCALITH_OPTION_SCOPE_REQUEST, 2, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
              VOCALITH_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(last_error(), "option index out of range");
    // The cast is needed because C++ does not convert an int to an enum. An unknown scope is an
    // error here, whereas the count call answers it with 0.
    EXPECT_EQ(vocalith_model_option(model.get(), static_cast<vocalith_option_scope>(3), 0, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr),
              VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "unknown option scope");
    EXPECT_EQ(vocalith_model_option(nullptr, VOCALITH_OPTION_SCOPE_REQUEST, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
              VOCALITH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "model must be non-null");
}

TEST_F(CapiRegistryModel, InspectionIsKeptOnceMadeEvenForAnUnknownScope) {
    ModelPtr model = load(k_described_model);
    // The count is 0 because the scope is unknown, but the call still inspects the model, and that
    // inspection is the one kept.
    EXPECT_EQ(vocalith_model_option_count(model.get(), static_cast<vocalith_option_scope>(3)), 0u);
    // The file changes after the first inspection: the kept one still answers.
    model_file(R"({"family": "scripted", "request_options": ["a", "b", "c"]})");
    // Two is the count from the first file; three would mean the rewritten file had been read.
    EXPECT_EQ(vocalith_model_option_count(model.get(), VOCALITH_OPTION_SCOPE_REQUEST), 2u);
}

TEST_F(CapiRegistryModel, FailedInspectionIsTriedAgain) {
    // The failure is set for the inspection only, so the load itself succeeds and the handle is
    // usable.
    ModelPtr model = load(R"({"family": "scripted", "raise": {"inspect": "runtime_error"}})");
    // A count has no status to return, so a failed inspection looks like a model without options;
    // the option call below reports the actual error.
    EXPECT_EQ(vocalith_model_option_count(model.get(), VOCALITH_OPTION_SCOPE_REQUEST), 0u);
    EXPECT_EQ(vocalith_model_option(model.get(), VOCALITH_OPTION_SCOPE_REQUEST, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
              VOCALITH_RUNTIME_ERROR);
    EXPECT_EQ(last_error(), "scripted runtime_error at inspect");
    model_file(R"({"family": "scripted", "request_options": ["a"]})");
    // The same handle now answers from the repaired file. Had the failure been kept like a
    // successful inspection, this would still be 0.
    EXPECT_EQ(vocalith_model_option_count(model.get(), VOCALITH_OPTION_SCOPE_REQUEST), 1u);
}

TEST_F(CapiRegistryModel, LoadSettingsReachTheLoadRequest) {
    // The scripted loader has no configuration assets to select; the runtime refuses none of
    // these itself, so a spec override that does not exist is the visible one.
    const std::string path = model_file(R"({"family": "scripted"})").string();
    const std::string override_path = (directory_ / "no_spec.json").string();
    // The settings hold bare pointers, so override_path must stay alive and unchanged until the
    // load returns.
    vocalith_load_settings settings{"scripted", nullptr, nullptr, override_path.c_str()};
    vocalith_model* model = nullptr;
    EXPECT_EQ(vocalith_model_load(registry_.get(), path.c_str(), &settings, nullptr, &model), VOCALITH_LOAD_FAILED);
    EXPECT_EQ(last_error(), "model spec override path does not exist: " + override_path);
    // "embedded" is a special value, not a path: no such file is created, yet the load that just
    // failed now succeeds.
    settings.model_spec_override = "embedded";
    ASSERT_EQ(vocalith_model_load(registry_.get(), path.c_str(), &settings, nullptr, &model), VOCALITH_OK)
        << last_error();
    vocalith_model_free(model);
}

}  // namespace
}  // namespace capi_test
