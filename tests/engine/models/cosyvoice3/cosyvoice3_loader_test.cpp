/*
 * Checks what the family tells the runtime before a model is loaded: the engine files and bytes an
 * execution plan will need, the capabilities it advertises, its place among the built-in loaders
 * and the requests it accepts. The plan tests write sized engine files to a temporary directory
 * and name them in a JSON option. The loader tests write a trimmed package, enough for the asset
 * checks but not for a session, so the last test can tell the factory's own checks from the
 * network loading that follows them.
 */
#include "engine/models/cosyvoice3/cosyvoice3_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/model_spec/model_contract.h"
#include "engine/families/default_loaders.h"
#include "engine/runtime/spec_backed_loader.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"

namespace engine::models::cosyvoice3 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::uint64_t kMib = 1048576;


// Engine files of the given sizes in MiB beside a model file; sparse, so no disk is used.
fs::path write_engines(const fs::path& directory, const std::vector<std::uint64_t>& sizes_mib) {
    for (std::size_t i = 0; i < sizes_mib.size(); ++i) {
        // The names flow0.rknn, flow1.rknn and so on are what the plans in the tests refer to, so
        // both sides must change together.
        const fs::path engine = directory / ("flow" + std::to_string(i) + ".rknn");
        // The file has to exist before resize_file can set its length. The temporary stream closes
        // at the end of this statement, so the byte is written before the resize.
        std::ofstream(engine).put('\0');
        fs::resize_file(engine, sizes_mib[i] * kMib);
    }
    std::ofstream(directory / "model.gguf") << "stand-in";
    return directory / "model.gguf";
}

runtime::OptionMap plan(const std::string& text) {
    return {{"cosyvoice3.exec_plan", text}};
}

TEST(CosyVoice3ResourcePlanTest, OnlyAnRknnFlowPlanWithAMainArtifactAsksForEngines) {
    testing::TempDirectory directory;
    const fs::path model = write_engines(directory.path(), {3});
    // Each plan breaks one condition: no option, empty text, no flow entry, text that is not JSON,
    // JSON that is not an object, another implementation, no artifacts, no main artifact, a main
    // that is not a string, and a module other than flow. Malformed text gives an empty plan here
    // and must not throw.
    const runtime::OptionMap empty_plans[] = {
        {},
        plan(""),
        plan("{}"),
        plan("not json"),
        plan("[1, 2]"),
        plan(R"({"flow": {"impl": "ggml", "artifacts": {"main": "flow0.rknn"}}})"),
        plan(R"({"flow": {"impl": "rknn"}})"),
        plan(R"({"flow": {"impl": "rknn", "artifacts": {}}})"),
        plan(R"({"flow": {"impl": "rknn", "artifacts": {"main": 7}}})"),
        plan(R"({"decoder": {"impl": "rknn", "artifacts": {"main": "flow0.rknn"}}})"),
    };
    for (const runtime::OptionMap& options : empty_plans) {
        const runtime::ModelResourcePlan result = cosyvoice3_model_resources(model, options);
        EXPECT_TRUE(result.engines.empty());
        EXPECT_EQ(result.total_bytes, 0u);
    }
    // The same engine file as in the rejected plans is now named by a complete one, so the empty
    // results above come from the plans and not from a missing file.
    const runtime::ModelResourcePlan one =
        cosyvoice3_model_resources(model, plan(R"({"flow": {"impl": "rknn", "artifacts": {"main": "flow0.rknn"}}})"));
    ASSERT_EQ(one.engines.size(), 1u);
    EXPECT_EQ(one.engines[0].bytes, 3 * kMib);
}

TEST(CosyVoice3ResourcePlanTest, TheApertureBudgetCapsTheTotalButNeverBelowTheLargestEngine) {
    // The expected total is the smaller of the summed sizes and the cap, where the cap is the
    // budget or the largest engine, whichever is greater. For 300 and 400 MiB under 512, the sum
    // 700 is cut to 512. For a single 600 the cap rises to 600, so the engine still fits. A budget
    // of "0" turns the cap off, and an absent one falls back to 3900 MiB, which cuts 4500.
    const struct {
        const char* label;
        std::vector<std::uint64_t> engines_mib;
        std::optional<std::string> budget;
        std::uint64_t total_mib;
    } cases[] = {
        {"two engines above a 512 MiB budget", {300, 400}, "512", 512},
        {"one engine above the budget", {600}, "512", 600},
        {"no budget", {300, 400}, "0", 700},
        {"the default budget caps", {2000, 2500}, std::nullopt, 3900},
        {"under the default budget", {300, 400}, std::nullopt, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDirectory directory;
        const fs::path model = write_engines(directory.path(), c.engines_mib);
        std::string main;
        // Several engines are given as one comma-separated string, for example
        // "flow0.rknn,flow1.rknn".
        for (std::size_t i = 0; i < c.engines_mib.size(); ++i) main += (i ? ",flow" : "flow") + std::to_string(i) + ".rknn";
        // The budget must be set before the resources are computed, and the object lives until the
        // end of this iteration.
        testing::ScopedApertureBudget budget(c.budget);
        const runtime::ModelResourcePlan result = cosyvoice3_model_resources(
            model, plan(R"({"flow": {"impl": "rknn", "artifacts": {"main": ")" + main + R"("}}})"));
        // The cap touches only the total: every engine stays listed even when the budget is
        // smaller than their sum.
        EXPECT_EQ(result.engines.size(), c.engines_mib.size());
        EXPECT_EQ(result.total_bytes, c.total_mib * kMib);
    }
}

TEST(CosyVoice3LoaderTest, DescribesTheFamilyFromItsSpecification) {
    const std::shared_ptr<runtime::IVoiceModelLoader> loader = make_cosyvoice3_loader();
    // Two calls give two distinct loaders, so callers do not share one instance.
    EXPECT_NE(loader, make_cosyvoice3_loader());
    EXPECT_EQ(loader->family(), "cosyvoice3");
    EXPECT_TRUE(loader->family_aliases().empty());
    const runtime::CapabilitySet capabilities = loader->advertised_capabilities();
    // Asserted rather than expected, because the next lines index both tasks.
    ASSERT_EQ(capabilities.tasks.size(), 2u);
    EXPECT_EQ(capabilities.tasks[0].task, runtime::VoiceTaskKind::tts);
    EXPECT_EQ(capabilities.tasks[1].task, runtime::VoiceTaskKind::clon);
    EXPECT_THAT(capabilities.tasks[0].modes, ElementsAre(runtime::RunMode::offline));
    EXPECT_TRUE(capabilities.supports_speaker_reference);
    EXPECT_EQ(loader->advertised_instructions_policy(), "openai_instruct");
}

TEST(CosyVoice3LoaderTest, IsBuiltInAfterQwen3TtsAndBeforeChatterbox) {
    std::vector<std::string> families;
    for (const auto& loader : runtime::default_loaders()) families.push_back(loader->family());
    // Families not built in yet are absent; the ones present keep the registration order.
    std::vector<std::string> expected;
    // The filter keeps this list's order and drops families that are not registered. The
    // comparison then fails on a wrong order, a duplicate, or a registered family that is missing
    // from this list, so a new built-in family has to be added here.
    for (const char* family : {"silero_vad", "marblenet_vad", "qwen3_tts", "cosyvoice3", "chatterbox"}) {
        if (std::find(families.begin(), families.end(), family) != families.end()) expected.push_back(family);
    }
    EXPECT_EQ(families, expected);
    // The filter would drop cosyvoice3 from the expected list as well if it were not registered,
    // so its presence is checked separately.
    EXPECT_NE(std::find(families.begin(), families.end(), "cosyvoice3"), families.end());
}

TEST(CosyVoice3LoaderTest, AnswersOnlyToItsOwnFamilyHintForAPathThatHoldsItsBundle) {
    testing::TempDirectory directory;
    model_writers::CosyVoice3PackageOptions options;
    const fs::path gguf =
        model_writers::write_cosyvoice3_package(directory.path(), options, testing::asset_check_components(options));
    const std::shared_ptr<runtime::IVoiceModelLoader> loader = make_cosyvoice3_loader();
    runtime::ModelLoadRequest request;
    request.model_path = gguf;
    // No family is set yet: without a hint the path alone decides.
    EXPECT_TRUE(loader->can_load(request));
    request.family = "cosyvoice3";
    EXPECT_TRUE(loader->can_load(request));
    // The hint is compared exactly, so a different case or a shortened name is refused although
    // the path holds a valid bundle.
    for (const char* other : {"qwen3_tts", "chatterbox", "CosyVoice3", "cosyvoice"}) {
        request.family = other;
        EXPECT_FALSE(loader->can_load(request)) << other;
    }
    request.family = "cosyvoice3";
    // The right hint does not make up for a path without the bundle.
    request.model_path = directory.path() / "CosyVoice-BlankEN";
    EXPECT_FALSE(loader->can_load(request));
}

TEST(CosyVoice3LoaderTest, TheSessionFactoryChecksAssetsAndContractBeforeLoading) {
    testing::TempDirectory directory;
    model_writers::CosyVoice3PackageOptions options;
    const auto assets = load_cosyvoice3_assets(
        model_writers::write_cosyvoice3_package(directory.path(), options, testing::asset_check_components(options)));
    const auto contract = runtime::require_model_contract("cosyvoice3");
    const runtime::TaskSpec spec{runtime::VoiceTaskKind::tts, runtime::RunMode::offline};
    // Both pointers are taken by value and then moved, so the captured assets and contract stay
    // usable for the next call. A call that throws nothing returns "created", which shows up as a
    // mismatched message.
    const auto failure = [&](std::shared_ptr<const CosyVoice3Assets> a,
                             std::shared_ptr<const model_spec::ModelContract> c) -> std::string {
        try {
            create_cosyvoice3_session(spec, {}, std::move(a), std::move(c));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "created";
    };
    EXPECT_EQ(failure(nullptr, contract), "CosyVoice3 session requires assets");
    EXPECT_EQ(failure(assets, nullptr), "CosyVoice3 session requires a model contract");
    // Past its checks the session loads its networks, which this trimmed package lacks.
    EXPECT_EQ(failure(assets, contract), "missing tensor in namespace speech_tokenizer: tokenizer.encoder.conv2.weight");
}

}  // namespace
}  // namespace engine::models::cosyvoice3
