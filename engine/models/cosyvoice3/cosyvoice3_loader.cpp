/*
 * Plugs the family into the generic spec-backed loader by filling a config with its name and three
 * functions: one for assets, one for sessions, one for NPU resources. The resource plan is worked
 * out from the options and the model path alone, without loaded assets. It reads the execution
 * plan's JSON, turns the engine list into memory needs and then applies the aperture budget.
 */
#include "engine/models/cosyvoice3/cosyvoice3_loader.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/json.h"
#include "engine/models/cosyvoice3/cosyvoice3_rknn_flow.h"
#include "engine/models/cosyvoice3/cosyvoice3_session.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/rknn_engine.h"
#include "engine/runtime/spec_backed_loader.h"

namespace engine::models::cosyvoice3 {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;

// The "main" artifact of an "rknn" flow plan; nothing for any other plan.
std::vector<std::string> rknn_flow_engines(const std::string& plan_text) {
    const io::json::Value plan = io::json::parse(plan_text);
    const io::json::Value* flow = plan.find("flow");
    if (flow == nullptr) return {};
    const io::json::Value* impl = flow->find("impl");
    if (impl == nullptr || !impl->is_string() || impl->as_string() != "rknn") return {};
    // One element even when the text names several engines: the comma-separated list is passed on
    // unsplit.
    return {flow->require("artifacts").require("main").as_string()};
}

}  // namespace

runtime::ModelResourcePlan cosyvoice3_model_resources(const std::filesystem::path& model_path,
                                                      const runtime::OptionMap& options) {
    const std::optional<std::string> plan_text = runtime::find_option(options, {"cosyvoice3.exec_plan"});
    if (!plan_text) return {};
    std::vector<std::string> engines;
    try {
        // Parsing throws on malformed JSON, and the catch turns that into an empty plan, the same
        // answer as for a plan without NPU engines.
        engines = rknn_flow_engines(*plan_text);
    } catch (const std::exception&) {
        return {};
    }
    if (engines.empty()) return {};
    runtime::ModelResourcePlan plan = rknn::engine_resources(engines, model_path);
    const std::int64_t budget_mib = aperture_budget_mib();
    if (budget_mib > 0) {
        std::uint64_t largest = 0;
        for (const runtime::ModelEngineRequirement& engine : plan.engines) largest = std::max(largest, engine.bytes);
        const std::uint64_t budget = static_cast<std::uint64_t>(budget_mib) * kMebibyte;
        // The largest engine is the floor because it must fit whole. With a total of 5000 MiB and
        // a largest engine of 3000, a budget of 3900 gives 3900 and one of 1000 gives 3000. A
        // budget of 0 skips the cap.
        plan.total_bytes = std::max(std::min(plan.total_bytes, budget), largest);
    }
    return plan;
}

std::unique_ptr<runtime::IVoiceTaskSession> create_cosyvoice3_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
    std::shared_ptr<const CosyVoice3Assets> assets, std::shared_ptr<const model_spec::ModelContract> contract) {
    return std::make_unique<CosyVoice3Session>(spec, options, std::move(assets), std::move(contract));
}

std::shared_ptr<runtime::IVoiceModelLoader> make_cosyvoice3_loader() {
    runtime::SpecBackedVoiceModelConfig<CosyVoice3Assets> config;
    config.family = "cosyvoice3";
    config.load_assets = load_cosyvoice3_assets;
    config.create_session = create_cosyvoice3_session;
    config.model_resources = cosyvoice3_model_resources;
    return std::make_shared<runtime::SpecBackedVoiceModelLoader<CosyVoice3Assets>>(std::move(config));
}

}  // namespace engine::models::cosyvoice3
