/*
 * Checks a generic loader that is driven by a model family's contract document and a configuration
 * of callbacks. The loader recognises a model directory by its resources, inspects it, loads it
 * into a model, and that model creates sessions; a small asset type and a recording session make
 * each step visible. Most fixture tests need the override of the contract documents in place while
 * they call the loader, because contracts are looked up during the calls. The remaining tests
 * cover incomplete configurations and the validation of option names against the builtin contract.
 */
#include "engine/runtime/spec_backed_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/io/json.h"
#include "engine/model_spec/builtin_model_specs.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

namespace {

using namespace engine::runtime;
using engine::model_spec::ModelContract;
using io_test::error_of;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = engine::io::json;

// Holds just the resource bundle, which is enough to check which directory the assets came from.
struct TestAssets {
    engine::assets::ResourceBundle resources;
};
using Config = SpecBackedVoiceModelConfig<TestAssets>;
using Loader = SpecBackedVoiceModelLoader<TestAssets>;
using LoadedModel = SpecBackedLoadedVoiceModel<TestAssets>;

// A session that only remembers what it was made from.
class RecordingSession final : public IOfflineVoiceTaskSession {
public:
    // Inside the initialisers the name in front of the parentheses is the member and the one
    // within is the parameter. The shared pointers are moved, so the session becomes an owner in
    // its own right.
    RecordingSession(TaskSpec spec, std::shared_ptr<const TestAssets> assets, std::shared_ptr<const ModelContract> contract)
        : spec(spec), assets(std::move(assets)), contract(std::move(contract)) {}
    // Read through the contract on purpose: after the model is gone, a correct family name shows
    // that the contract is still alive.
    std::string family() const override { return contract->metadata.family; }
    VoiceTaskKind task_kind() const override { return spec.task; }
    RunMode run_mode() const override { return spec.mode; }
    void prepare(const SessionPreparationRequest&) override {}
    TaskResult run(const TaskRequest&) override { return {}; }

    // Public so that tests can look at what the factory was given. The two pointers share
    // ownership, which lets a session outlive its model.
    TaskSpec spec;
    std::shared_ptr<const TestAssets> assets;
    std::shared_ptr<const ModelContract> contract;
};

// Returns a complete, working configuration. Tests take a new copy and change single fields, so
// one test's change cannot reach another.
Config cosyvoice3_config() {
    Config config;
    config.family = "cosyvoice3";
    config.family_aliases = {"cosyvoice"};
    // The family is written out here and is not taken from config.family. A test that renames the
    // family must therefore replace this callback too, or the bundle is still resolved for
    // cosyvoice3.
    config.load_assets = [](const fs::path& path) {
        return std::make_shared<const TestAssets>(
            TestAssets{engine::model_spec::load_resource_bundle_for_family(path, "cosyvoice3")});
    };
    config.create_session = [](const TaskSpec& spec, const SessionOptions&, std::shared_ptr<const TestAssets> assets,
                                std::shared_ptr<const ModelContract> contract) -> std::unique_ptr<IVoiceTaskSession> {
        return std::make_unique<RecordingSession>(spec, std::move(assets), std::move(contract));
    };
    return config;
}

// The builtin cosyvoice3 document with its sources replaced by a small safetensors layout, and
// a legacy document, as override files; plus a model directory that satisfies the first.
class SpecBackedLoaderTest : public io_test::ScratchDirectoryTest {
protected:
    // Lays out two contract documents and one model directory. Only the documents are prepared
    // here; a test must still install the override through scope() for them to take effect.
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        const auto& builtin = engine::model_spec::detail::builtin_model_specs();
        // Starting from the builtin document keeps its tasks and options, so the option counts
        // checked later are those of the real contract.
        json::Value::Object members = json::parse(builtin.at("cosyvoice3")).as_object();
        // The replacement layout asks for one configuration file and one tensor file, both at the
        // top of the model directory. Its keys "config" and "weights" name the resources, and the
        // file names must agree with those written below.
        members["sources"] = json::parse(R"([{"format": "safetensors", "roots": {"model": "."},
            "files": {"config": "model:config.json"}, "tensors": {"weights": "model:model.safetensors"}}])");
        fs::create_directories(root_ / "specs");
        write("specs/cosyvoice3.json", json::stringify(json::Value::make_object(std::move(members))));
        // This document states no schema version, which is what makes the family a legacy one
        // without a model contract.
        write("specs/oldfam.json", R"({"family": "oldfam", "tasks": ["tts"]})");
        fs::create_directories(root_ / "model");
        write("model/config.json", "{}");
        // An empty file is enough, because recognising, inspecting and loading in these tests read
        // no tensor from it.
        write("model/model.safetensors", "");
    }

    // Without a hint the loader has to decide by the resources alone; with one, the family name is
    // compared as well.
    ModelLoadRequest request(const fs::path& path, std::optional<std::string> hint = std::nullopt) const {
        ModelLoadRequest r;
        r.model_path = path;
        r.family = std::move(hint);
        return r;
    }
    // The override a registry would install around each call.
    engine::model_spec::ScopedSpecOverride scope(const fs::path& model) const {
        // The braces construct the guard directly in the caller's variable. The caller must give
        // it a name: as an unnamed temporary it would end with the statement, before the loader is
        // called.
        return {root_ / "specs", model};
    }
};

TEST_F(SpecBackedLoaderTest, RecognisesAModelByItsResources) {
    const Loader loader(cosyvoice3_config());
    const fs::path model = root_ / "model";
    const auto over = scope(model);
    EXPECT_TRUE(loader.can_load(request(model)));
    // The hint may be an alias from the configuration and need not be the family name itself.
    EXPECT_TRUE(loader.can_load(request(model, "cosyvoice")));
    // A path to a file of the model is accepted in place of its directory.
    EXPECT_TRUE(loader.can_load(request(model / "config.json")));
    // The files would fit, but a hint for another family is enough to refuse.
    EXPECT_FALSE(loader.can_load(request(model, "qwen3_tts")));
    fs::remove(model / "model.safetensors");
    // A missing resource makes the answer false and does not raise an error, so a caller can go on
    // to ask the next loader. The same holds for a directory that does not exist.
    EXPECT_FALSE(loader.can_load(request(model)));
    EXPECT_FALSE(loader.can_load(request(root_ / "absent")));
}

TEST_F(SpecBackedLoaderTest, InspectsAndLoadsFromTheContract) {
    const Loader loader(cosyvoice3_config());
    const fs::path model = root_ / "model";
    const auto over = scope(model);
    const ModelInspection inspection = loader.inspect(request(model));
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(model).string());
    EXPECT_EQ(inspection.metadata.family, "cosyvoice3");
    // Ten request and eight session options come from the builtin part of the document, which the
    // replaced sources did not touch.
    EXPECT_EQ(inspection.cli.request_options.size(), 10u);
    EXPECT_EQ(inspection.cli.session_options.size(), 8u);
    // Fatal, since the next line indexes the list.
    ASSERT_EQ(inspection.configs.size(), 1u);
    EXPECT_EQ(inspection.configs[0].name, "config");
    ASSERT_EQ(inspection.weights.size(), 1u);
    EXPECT_EQ(inspection.weights[0].path, fs::weakly_canonical(model / "model.safetensors"));

    std::unique_ptr<ILoadedVoiceModel> loaded = loader.load(request(model));
    EXPECT_EQ(loaded->metadata().family, "cosyvoice3");
    // The loaded model and the loader must offer the same tasks, as both take them from one
    // contract.
    EXPECT_EQ(loaded->capabilities().tasks.size(), loader.advertised_capabilities().tasks.size());
    auto session = loaded->create_task_session({VoiceTaskKind::tts, RunMode::offline}, {});
    // Destroying the model before the checks below is the point of the step: a session holding
    // mere references would now read freed memory.
    loaded.reset();
    // The session keeps the assets and the contract alive on its own.
    const auto& recording = dynamic_cast<RecordingSession&>(*session);
    EXPECT_EQ(recording.task_kind(), VoiceTaskKind::tts);
    EXPECT_EQ(recording.family(), "cosyvoice3");
    EXPECT_EQ(recording.assets->resources.model_root(), fs::weakly_canonical(model));
    EXPECT_EQ(loader.advertise().api_endpoints, std::vector<std::string>{"/v1/audio/speech"});
}

// A document without a contract stops loading and advertising alike, with one message that names
// the family.
TEST_F(SpecBackedLoaderTest, ALegacyFamilyCannotLoadOrAdvertise) {
    Config config = cosyvoice3_config();
    config.family = "oldfam";
    // Builds the bundle straight from the path, so the asset step cannot be the one that fails;
    // what is left to fail is the demand for a contract.
    config.load_assets = [](const fs::path& path) { return std::make_shared<const TestAssets>(TestAssets{engine::assets::ResourceBundle(path)}); };
    const Loader loader(config);
    const auto over = scope(root_ / "model");
    EXPECT_EQ(error_of([&] { loader.load(request(root_ / "model")); }), "oldfam requires a schema v1 model contract");
    EXPECT_EQ(error_of([&] { loader.advertised_capabilities(); }), "oldfam requires a schema v1 model contract");
    EXPECT_EQ(error_of([] { require_model_contract("oldfam"); }), "oldfam requires a schema v1 model contract");
}

// Both callbacks are optional. Without them the package's file is joined to its root, giving
// "/pkg/m.gguf", and the resource plan is zero. No file is touched, so the paths need not exist.
TEST_F(SpecBackedLoaderTest, PlansAndPackagesUseTheFamilysFunctionsWhenGiven) {
    const engine::assets::ModelPackage package{"/pkg", {"m.gguf"}, "gguf"};
    const Loader plain(cosyvoice3_config());
    EXPECT_EQ(plain.resolve_package_load(package).model_path, "/pkg/m.gguf");
    EXPECT_EQ(plain.model_resources("/m", {}).total_bytes, 0u);

    Config config = cosyvoice3_config();
    // Taking the total from the options proves that they reach the callback: "42" goes in as text
    // and 42 bytes come out.
    config.model_resources = [](const fs::path&, const OptionMap& options) {
        return ModelResourcePlan{{}, std::stoull(options.at("bytes"))};
    };
    // Ignores the file listed in the package, so "/pkg/own" can only come from this callback.
    config.resolve_package_load = [](const engine::assets::ModelPackage& p) {
        return PackageLoadTarget{"own", p.root_directory + "/own", {}, {}};
    };
    const Loader own(config);
    EXPECT_EQ(own.resolve_package_load(package).model_path, "/pkg/own");
    EXPECT_EQ(own.model_resources("/m", {{"bytes", "42"}}).total_bytes, 42u);
}

TEST(SpecBackedConstruction, RefusesIncompleteParts) {
    // Catches invalid_argument alone. An exception of another kind escapes and fails the test,
    // which fixes the type as well as the message.
    const auto invalid_argument_of = [](auto&& make) -> std::string {
        try {
            make();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "<no error>";
    };
    Config no_family = cosyvoice3_config();
    no_family.family.clear();
    // This configuration lacks two parts, as does no_assets below. Since one message is expected
    // for each, they also fix the order of the checks: family first, then assets, then the session
    // factory.
    no_family.load_assets = nullptr;
    Config no_assets = cosyvoice3_config();
    no_assets.load_assets = nullptr;
    no_assets.create_session = nullptr;
    Config no_sessions = cosyvoice3_config();
    no_sessions.create_session = nullptr;
    // The braces matter: written with parentheses, the statement would declare a new variable
    // called no_family and would not construct a loader from the existing one.
    EXPECT_EQ(invalid_argument_of([&] { Loader{no_family}; }), "spec-backed model loader requires a family");
    EXPECT_EQ(invalid_argument_of([&] { Loader{no_assets}; }), "cosyvoice3 spec-backed model loader requires an asset loader");
    EXPECT_EQ(invalid_argument_of([&] { Loader{no_sessions}; }),
              "cosyvoice3 spec-backed model loader requires a session factory");

    // An empty contract will do, because construction asks whether the pointer is null and does
    // not look at the contents.
    const auto contract = std::make_shared<const ModelContract>();
    const auto assets = std::make_shared<const TestAssets>(TestAssets{engine::assets::ResourceBundle("/m")});
    // Both pointers are null here and the contract is the one reported, so it is checked before
    // the assets.
    EXPECT_EQ(invalid_argument_of([&] { LoadedModel(cosyvoice3_config(), nullptr, nullptr); }),
              "cosyvoice3 loaded model requires a model contract");
    EXPECT_EQ(invalid_argument_of([&] { LoadedModel(cosyvoice3_config(), contract, nullptr); }),
              "cosyvoice3 loaded model requires assets");
    EXPECT_EQ(invalid_argument_of([&] { LoadedModel(cosyvoice3_config(), contract, assets); }), "<no error>");
}

// The builtin cosyvoice3 contract: 8 session and 10 request options.
class CosyVoice3OptionsTest : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture object for each test, so the contract is looked up anew
    // each time. No override is installed here, so the lookup is not affected by the documents
    // that the tests above write.
    std::shared_ptr<const ModelContract> contract = require_model_contract("cosyvoice3");
};

// Session options are checked only under the family's own prefix, the name followed by a dot.
// Others pass, because one option map can also carry shared options and those of other families.
TEST_F(CosyVoice3OptionsTest, SessionOptionsOfTheFamilyMustBeDeclared) {
    SessionOptions options;
    // The eight names are declared without a prefix; the prefix is added when the option is set.
    // The value is "1" throughout, as this test is about names.
    for (const char* name : {"lora", "lora_scale", "weight_type", "graph_arena_mb", "weight_context_mb",
                             "reference_cache_slots", "mem_saver", "exec_plan"}) {
        options.options[std::string("cosyvoice3.") + name] = "1";
    }
    // Shared options, other families' options and a key that only begins like the family pass.
    options.options["bogus"] = "1";
    options.options["qwen3_tts.bogus"] = "1";
    options.options["cosyvoice3"] = "1";
    options.options["cosyvoice3x.bogus"] = "1";
    EXPECT_EQ(error_of([&] { validate_spec_backed_session_options(options, *contract, "cosyvoice3", "CosyVoice3"); }),
              "<no error>");
    // The dot decides: "cosyvoice3" and "cosyvoice3x.bogus" passed above, while this key has the
    // exact prefix and an undeclared rest.
    options.options["cosyvoice3.bogus"] = "1";
    EXPECT_EQ(error_of([&] { validate_spec_backed_session_options(options, *contract, "cosyvoice3", "CosyVoice3"); }),
              "unknown CosyVoice3 session option: cosyvoice3.bogus");
    // Request option names are no session options.
    EXPECT_EQ(error_of([&] {
                  validate_spec_backed_session_options({{}, {{"cosyvoice3.seed", "1"}}}, *contract, "cosyvoice3", "CosyVoice3");
              }),
              "unknown CosyVoice3 session option: cosyvoice3.seed");
}

// Request options are checked more strictly than session options: they carry no prefix, and one
// undeclared name is enough to refuse the map.
TEST_F(CosyVoice3OptionsTest, RequestOptionsMustAllBeDeclared) {
    OptionMap options;
    for (const char* name : {"template_name", "reference_text", "instruct", "text_chunk_size", "text_chunk_mode",
                             "max_tokens", "min_tokens", "top_k", "num_inference_steps", "seed"}) {
        options[name] = "1";
    }
    EXPECT_EQ(error_of([&] { validate_spec_backed_request_options(options, *contract, "CosyVoice3"); }), "<no error>");
    // Nothing is mandatory at this point, so an empty map passes; the check finds unknown names
    // and does not look for missing ones.
    EXPECT_EQ(error_of([&] { validate_spec_backed_request_options({}, *contract, "CosyVoice3"); }), "<no error>");
    // The ten declared names are still in the map, so the message has to single out the one that
    // is wrong.
    options["temperature"] = "0.7";
    const std::string message = error_of([&] { validate_spec_backed_request_options(options, *contract, "CosyVoice3"); });
    // Start and end are matched separately, since the list of supported options lies between them
    // and its wording is left open.
    EXPECT_THAT(message, ::testing::StartsWith("unknown CosyVoice3 request option: temperature. The option may be "
                                               "misspelled or require a newer Vocalith runtime. Supported options: "));
    EXPECT_THAT(message, HasSubstr("cosyvoice3.json. Update Vocalith: "));
    // Prefixed names are session options, not request options.
    EXPECT_THAT(error_of([&] { validate_spec_backed_request_options({{"cosyvoice3.seed", "1"}}, *contract, "CosyVoice3"); }),
                ::testing::StartsWith("unknown CosyVoice3 request option: cosyvoice3.seed. "));
}

}  // namespace
