/*
 * Checks how a registry of model loaders picks one for a request, what it rejects beforehand and
 * what it traces around a load. A request is validated, matched to a loader by its family hint or,
 * without one, by asking can_load in registration order, and then passed on to that loader. The
 * fakes count the calls they get, so the tests can also show which loaders were left alone. The
 * trace tests depend on process-wide logging and load progress, which their fixture sets up before
 * each test and resets afterwards.
 */
#include "engine/runtime/model_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/load_progress.h"
#include "engine/debug/logging.h"
#include "engine/model_spec/spec_lookup.h"
#include "tests/engine/debug/trace_line.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"
#include "tests/engine/runtime/fake_loaders.h"

namespace {

using namespace runtime_test;
using engine::assets::ModelPackage;
using io_test::error_of;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
namespace core = engine::core;
namespace debug = engine::debug;

// Registers in list order, which decides who is asked first. The registry shares the loader
// objects with the caller, so a test can read their counters afterwards.
ModelRegistry registry_of(const LoaderList& loaders) {
    ModelRegistry registry;
    for (const auto& loader : loaders) registry.register_loader(loader);
    return registry;
}

// Every test gets a scratch directory with an existing model file and model directory.
class ModelRegistryTest : public io_test::ScratchDirectoryTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the file and directory below are made inside
        // its scratch directory.
        ScratchDirectoryTest::SetUp();
        model_file_ = write("model.bin", "weights");
        model_dir_ = root_ / "model_dir";
        fs::create_directories(model_dir_);
    }
    // Without a hint, family stays empty and the choice is left to can_load.
    ModelLoadRequest request(const fs::path& path, std::optional<std::string> hint = std::nullopt) const {
        ModelLoadRequest r;
        r.model_path = path;
        r.family = std::move(hint);
        return r;
    }
    fs::path model_file_;
    fs::path model_dir_;
};

TEST_F(ModelRegistryTest, FamiliesAreSortedWhileLoadingFollowsRegistration) {
    const auto zeta = make_fake_loader("zeta", {}, true);
    const auto alpha = make_fake_loader("alpha", {}, true);
    const auto mid = make_fake_loader("mid", {"alpha_alias"}, true);
    // zeta is registered twice on purpose: size counts both entries, while families lists the name
    // once.
    const ModelRegistry registry = registry_of({zeta, alpha, mid, zeta});
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_THAT(registry.families(), ElementsAre("alpha", "mid", "zeta"));
    // All three loaders would accept the file. zeta is registered first and wins, though alpha
    // sorts before it, and alpha is not even asked.
    const auto model = registry.load(model_file_);
    EXPECT_EQ(model->metadata().family, "zeta");
    EXPECT_EQ(zeta->load_calls, 1);
    EXPECT_EQ(alpha->can_load_calls, 0);
}

TEST_F(ModelRegistryTest, WithoutAHintTheFirstLoaderThatCanLoadIsChosen) {
    const auto refuses = make_fake_loader("refuses");
    const auto accepts = make_fake_loader("accepts", {}, true);
    const auto later = make_fake_loader("later", {}, true);
    const ModelRegistry registry = registry_of({refuses, accepts, later});
    // The search asks refuses once, moves on to accepts and stops there, so later sees no call.
    EXPECT_EQ(registry.find_loader(request(model_dir_)), accepts.get());
    EXPECT_EQ(refuses->can_load_calls, 1);
    EXPECT_EQ(later->can_load_calls, 0);
    // find_loader reports a failed search as null, whereas load and inspect throw, each with its
    // own verb in the message.
    EXPECT_EQ(registry_of({refuses}).find_loader(request(model_dir_)), nullptr);
    EXPECT_EQ(error_of([&] { registry_of({refuses}).load(model_file_); }),
              "no registered model loader can load: " + model_file_.string());
    EXPECT_EQ(error_of([&] { registry_of({refuses}).inspect(model_dir_); }),
              "no registered model loader can inspect: " + model_dir_.string());
}

TEST_F(ModelRegistryTest, AHintSelectsItsLoaderWithoutAskingCanLoad) {
    const auto first = make_fake_loader("first", {"shared"}, true);
    const auto refuses = make_fake_loader("refuses", {}, false);
    const auto named = make_fake_loader("shared", {}, false);
    const ModelRegistry registry = registry_of({first, refuses, named});
    // A family name beats an earlier loader's alias of the same text.
    EXPECT_EQ(registry.find_loader(request(model_file_, "shared")), named.get());
    // A loader whose can_load would say no is still returned when the hint names it.
    EXPECT_EQ(registry.find_loader(request(model_file_, "refuses")), refuses.get());
    // An unknown hint ends the search: first would accept the file, but there is no falling back
    // to can_load.
    EXPECT_EQ(registry.find_loader(request(model_file_, "unknown")), nullptr);
    EXPECT_EQ(refuses->can_load_calls + named->can_load_calls + first->can_load_calls, 0);

    const auto aliased = make_fake_loader("cosyvoice3", {"cosyvoice"}, false);
    // other comes first and accepts anything, so reaching cosyvoice3 proves that the alias
    // decided. The loaded model reports the family's real name, not the alias used to find it.
    const ModelRegistry with_alias = registry_of({make_fake_loader("other", {}, true), aliased});
    EXPECT_TRUE(with_alias.supports_family("cosyvoice"));
    EXPECT_EQ(with_alias.load(request(model_file_, "cosyvoice"))->metadata().family, "cosyvoice3");
    EXPECT_EQ(aliased->can_load_calls, 0);
}

TEST_F(ModelRegistryTest, AHintedLoaderThatRefusesThePathFailsInsideItself) {
    FakeLoaderScript script;
    script.family = "cosyvoice3";
    script.load_error = "cosyvoice3 model is missing llm weights";
    const auto loader = make_fake_loader(script);
    // other would accept this directory, yet the named loader's own error has to come out
    // unchanged, with no second attempt elsewhere.
    const ModelRegistry registry = registry_of({make_fake_loader("other", {}, true), loader});
    EXPECT_EQ(error_of([&] { registry.load(request(model_dir_, "cosyvoice3")); }), "cosyvoice3 model is missing llm weights");
    EXPECT_EQ(loader->can_load_calls, 0);
    EXPECT_EQ(loader->load_calls, 1);
}

TEST_F(ModelRegistryTest, LoadersWorkUnderTheRequestsSpecificationOverride) {
    std::vector<std::optional<fs::path>> seen;
    FakeLoaderScript script;
    script.family = "fam";
    // The hook runs inside the load and notes the override in force at that moment. The scripted
    // error then makes the same load fail.
    script.during_load = [&] { seen.push_back(engine::model_spec::detail::active_spec_override()); };
    script.load_error = "failed after looking";
    ModelLoadRequest r = request(model_file_, "fam");
    r.spec_override = model_dir_;
    const ModelRegistry registry = registry_of({make_fake_loader(script)});
    // The hook has run by the time this error arrives, so seen gains one entry per load.
    EXPECT_EQ(error_of([&] { registry.load(r); }), "failed after looking");
    // Restored also when the load fails.
    EXPECT_FALSE(engine::model_spec::detail::active_spec_override().has_value());
    // This word is accepted as an override although no such path has to exist, and loaders see it
    // unchanged.
    r.spec_override = "embedded";
    EXPECT_EQ(error_of([&] { registry.load(r); }), "failed after looking");
    EXPECT_EQ(seen, (std::vector<std::optional<fs::path>>{model_dir_, fs::path("embedded")}));
}

TEST_F(ModelRegistryTest, ARequestIsCheckedBeforeAnyLoaderSeesIt) {
    const auto loader = make_fake_loader("fam", {"alias"}, true);
    const ModelRegistry registry = registry_of({loader});
    const fs::path missing = root_ / "missing.bin";
    ModelLoadRequest with_override = request(model_file_);
    with_override.spec_override = root_ / "no_spec.json";
    // Wrong in two ways, so the message tells which check comes first.
    ModelLoadRequest missing_and_bad_hint = request(missing, "nope");
    struct Case {
        const char* what;
        ModelLoadRequest request;
        std::string message;
    };
    // Existence of the path is checked before the hint. The pair of gtcrn and builtin_audio_utils
    // skips that path check and so fails at the next one, the unregistered family. Changing the
    // case of the name or the hint brings the path check back, which is why those two rows
    // complain about a missing path.
    const Case cases[] = {
        {"missing path", request(missing), "model path does not exist: " + missing.string()},
        {"path checked before the hint", missing_and_bad_hint, "model path does not exist: " + missing.string()},
        {"unknown hint", request(model_file_, "nope"), "unsupported model family hint: nope"},
        {"missing override", with_override, "model spec override path does not exist: " + (root_ / "no_spec.json").string()},
        // A utility name is no file, but the family must still be registered.
        {"utility without its loader", request("gtcrn", "builtin_audio_utils"), "unsupported model family hint: builtin_audio_utils"},
        {"utility names are exact", request("GTCRN", "builtin_audio_utils"), "model path does not exist: GTCRN"},
        {"utility name without the family hint", request("gtcrn", "fam"), "model path does not exist: gtcrn"},
    };
    // validate_request, load and inspect must all give the same message, so a caller need not
    // validate separately to get these errors.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { registry.validate_request(c.request); }), c.message) << c.what;
        EXPECT_EQ(error_of([&] { registry.load(c.request); }), c.message) << c.what;
        EXPECT_EQ(error_of([&] { registry.inspect(c.request); }), c.message) << c.what;
    }
    // The loader would have accepted anything, so zero calls show that the checks alone stopped
    // these requests.
    EXPECT_EQ(loader->can_load_calls + loader->inspect_calls + loader->load_calls, 0);

    // An alias is as good as a family name for validation.
    ModelLoadRequest embedded = request(model_dir_, "alias");
    embedded.spec_override = "embedded";
    ModelLoadRequest override_dir = request(model_file_);
    override_dir.spec_override = model_dir_;
    // A directory passes as a model path and as an override, and leaving out the hint is allowed.
    // The compared text is what error_of gives when nothing is thrown.
    for (const ModelLoadRequest& good : {embedded, override_dir, request(model_dir_)}) {
        EXPECT_EQ(error_of([&] { registry.validate_request(good); }), "<no error>") << good.model_path;
    }
    const ModelRegistry utilities = registry_of({make_fake_loader("builtin_audio_utils")});
    // Once the family is registered, a utility name passes although no file has that name.
    EXPECT_EQ(error_of([&] { utilities.validate_request(request("flashsr", "builtin_audio_utils")); }), "<no error>");
}

TEST_F(ModelRegistryTest, LoadersAreNeverNull) {
    ModelRegistry registry;
    EXPECT_TRUE(registry.empty());
    EXPECT_THROW(registry.register_loader(nullptr), std::invalid_argument);
    // EXPECT_THROW checks the exception's type but gives no access to it, so the call is repeated
    // here to compare the message.
    try {
        registry.register_loader(nullptr);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "model loader must not be null");
    }
    // The refused registrations leave no empty entry behind.
    EXPECT_TRUE(registry.empty());
}

TEST_F(ModelRegistryTest, AdvertisementsAreSortedByFamily) {
    FakeLoaderScript speech;
    speech.family = "b_speech";
    speech.capabilities = tasks_of({VoiceTaskKind::tts});
    // Registered against alphabetical order, so the result shows sorting and not registration
    // order.
    const ModelRegistry registry = registry_of({make_fake_loader(speech), make_fake_loader("a_none")});
    const auto advertisements = registry.advertise_loaders();
    ASSERT_EQ(advertisements.size(), 2u);
    EXPECT_EQ(advertisements[0].family, "a_none");
    EXPECT_EQ(advertisements[1].family, "b_speech");
    EXPECT_EQ(advertisements[1].instructions_policy, "openai_instruct");
}

// A loader with a plan of its own, to tell which loader answered.
class PlanningLoader final : public IVoiceModelLoader {
public:
    PlanningLoader(std::string family, std::uint64_t bytes) : family_(std::move(family)), bytes_(bytes) {}
    std::string family() const override { return family_; }
    // Every instance has this same alias, so looking it up with two of them registered shows which
    // one is preferred.
    std::vector<std::string> family_aliases() const override { return {"planner"}; }
    bool can_load(const ModelLoadRequest&) const override { return false; }
    ModelInspection inspect(const ModelLoadRequest&) const override { return {}; }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest&) const override { return nullptr; }
    ModelResourcePlan model_resources(const fs::path& path, const OptionMap&) const override {
        // One engine entry holding the path and the byte count, followed by the total, which
        // equals that single entry.
        return {{{path.string(), bytes_}}, bytes_};
    }
    PackageLoadTarget resolve_package_load(const ModelPackage& package) const override {
        return {family_, package.root_directory + "/resolved", {}, {}};
    }

private:
    std::string family_;
    std::uint64_t bytes_;
};

TEST_F(ModelRegistryTest, ResourcePlansAndPackagesGoToTheFamilysLoader) {
    const ModelRegistry registry =
        registry_of({std::make_shared<PlanningLoader>("one", 1), std::make_shared<PlanningLoader>("two", 2)});
    EXPECT_EQ(registry.model_resources("two", "/m", {}).total_bytes, 2u);
    // Both loaders answer to planner. The one registered first is used, hence 1 byte and not 2.
    EXPECT_EQ(registry.model_resources("planner", "/m", {}).total_bytes, 1u);
    // An unknown family gets an empty plan here, while resolve_package_load below throws for the
    // same name.
    const ModelResourcePlan unknown = registry.model_resources("unknown", "/m", {});
    EXPECT_TRUE(unknown.engines.empty());
    EXPECT_EQ(unknown.total_bytes, 0u);

    // The package root need not exist: nothing is validated.
    const ModelPackage package{"/not/there", {}, "gguf"};
    // The suffix is added by PlanningLoader, so seeing it proves that the registry passed the
    // package on instead of resolving it itself.
    EXPECT_EQ(registry.resolve_package_load("two", package).model_path, "/not/there/resolved");
    EXPECT_EQ(registry.resolve_package_load("planner", package).family, "one");
    EXPECT_EQ(error_of([&] { registry.resolve_package_load("unknown", package); }),
              "unsupported model family hint: unknown");
}

// Trace lines of a load ("key value"), captured through the log callback.
std::vector<std::string>& trace_lines() {
    // The log callback captures nothing, so it needs a list it can reach without an object. The
    // list outlives each test and has to be cleared before use.
    static std::vector<std::string> lines;
    return lines;
}

class RegistryTraceTest : public ModelRegistryTest {
protected:
    void SetUp() override {
        ModelRegistryTest::SetUp();
        trace_lines().clear();
        // Clears earlier logging settings before the callback goes in; in the other order the
        // reset would undo it.
        debug::reset_logging();
        debug::set_log_callback(
            [](debug::LogLevel, const char* text, void*) {
                const auto trace = debug::testing::parse_trace_line(text, "TRACE");
                // A trace line is stored as its body. Anything else is kept whole, so an
                // unexpected log line upsets the comparisons instead of disappearing.
                trace_lines().push_back(trace ? trace->body : text);
            },
            nullptr);
        core::set_load_progress_enabled(true);
    }
    void TearDown() override {
        // A successful load leaves its progress open, and some tests never finish it, so it is
        // closed here to keep its byte counts out of the next test.
        core::end_model_load();
        core::set_load_progress_enabled(false);
        debug::reset_logging();
        ModelRegistryTest::TearDown();
    }

    FakeLoaderScript traced_script() {
        FakeLoaderScript script;
        script.family = "traced";
        script.variant = "v2";
        script.can_load = [](const ModelLoadRequest&) { return true; };
        script.inspection.model_root = "/models/traced";
        script.inspection.configs = {{"config", model_file_}};
        // Sizes of 300 and 700 make a total of 1000, which turns uploaded bytes into round
        // fractions. gone.bin is never written: it counts as a discovered weight but adds no
        // bytes.
        script.inspection.weights = {{"a", write("a.bin", std::string(300, 'x'))},
                                     {"b", write("b.bin", std::string(700, 'x'))},
                                     {"gone", root_ / "gone.bin"}};
        script.capabilities = tasks_of({VoiceTaskKind::tts, VoiceTaskKind::clon});
        script.capabilities.languages = {"en"};
        script.capabilities.supports_speaker_reference = true;
        return script;
    }
};

TEST_F(RegistryTraceTest, ALoadTracesItsPhasesAndTheModel) {
    FakeLoaderScript script = traced_script();
    // The weights present add up to 1000 bytes; 250 uploaded is a quarter.
    script.during_load = [] {
        // Called from inside the load, so its line, 250 / 1000 = 0.25, has to appear after the
        // load phase begins and before the model is described.
        core::add_uploaded_weight_bytes(250);
        core::emit_weight_upload_progress("traced");
    };
    const ModelRegistry registry = registry_of({make_fake_loader(script)});
    registry.load(model_file_);
    finish_model_load_trace();
    // The order matters as well as the content. The weight count of 3 includes the missing file,
    // flags are written as 1 or 0, and the last progress is 1 although just 250 of the 1000 bytes
    // were reported.
    EXPECT_THAT(trace_lines(),
                ElementsAre("runtime.load.phase inspect", "runtime.load.phase load", "traced.weights.upload_progress 0.25",
                            "runtime.model.family traced", "runtime.model.variant v2",
                            "runtime.model.root /models/traced", "runtime.model.discovered_config_count 1",
                            "runtime.model.discovered_weight_count 3", "runtime.model.task_count 2",
                            "runtime.model.language_count 1", "runtime.model.supports_speaker_reference 1",
                            "runtime.model.supports_style_condition 0", "runtime.model.supports_timestamps 0",
                            "runtime.load.phase loaded", "traced.weights.upload_progress 1"));
}

TEST_F(RegistryTraceTest, WithoutProgressOnlyTheModelIsTraced) {
    core::set_load_progress_enabled(false);
    const auto loader = make_fake_loader(traced_script());
    registry_of({loader}).load(model_file_);
    finish_model_load_trace();
    // These are the ten runtime.model lines, from family to supports_timestamps. The phase and
    // upload progress lines are absent.
    ASSERT_EQ(trace_lines().size(), 10u);
    EXPECT_EQ(trace_lines().front(), "runtime.model.family traced");
    // The description needs the inspection's root, configs and weights, so inspect is still called
    // with progress off.
    EXPECT_EQ(loader->inspect_calls, 1);
}

TEST_F(RegistryTraceTest, WithoutTraceLoggingNothingIsInspected) {
    // Undoes the logging from SetUp but leaves load progress enabled, which shows that progress
    // alone does not cause an inspection.
    debug::reset_logging();
    const auto loader = make_fake_loader(traced_script());
    registry_of({loader}).load(model_file_);
    EXPECT_EQ(loader->inspect_calls, 0);
    EXPECT_EQ(loader->load_calls, 1);
}

TEST_F(RegistryTraceTest, AFailedLoadEndsItsProgress) {
    FakeLoaderScript script = traced_script();
    script.load_error = "weights are corrupt";
    const ModelRegistry registry = registry_of({make_fake_loader(script)});
    EXPECT_EQ(error_of([&] { registry.load(model_file_); }), "weights are corrupt");
    // Neither the model lines nor the loaded phase may follow a load that threw.
    EXPECT_THAT(trace_lines(), ElementsAre("runtime.load.phase inspect", "runtime.load.phase load"));
    // Uploads after the failed load belong to no load and are not reported.
    core::add_uploaded_weight_bytes(500);
    core::emit_weight_upload_progress("late");
    // Still the two lines from before: without an open load the upload produces no output.
    EXPECT_EQ(trace_lines().size(), 2u);
}

TEST_F(RegistryTraceTest, ASuccessfulLoadKeepsItsProgressOpenUntilFinished) {
    const ModelRegistry registry = registry_of({make_fake_loader(traced_script())});
    registry.load(model_file_);
    // Drops the lines of the load itself, so that what follows comes from the upload alone.
    trace_lines().clear();
    // load has returned but finish_model_load_trace has not been called, as when a session uploads
    // weights later. The total of 1000 bytes still applies, so 500 gives 0.5, under the name
    // passed to the emit call.
    core::add_uploaded_weight_bytes(500);
    core::emit_weight_upload_progress("session");
    EXPECT_THAT(trace_lines(), ElementsAre("session.weights.upload_progress 0.5"));
}

}  // namespace
