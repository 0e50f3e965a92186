/*
 * Runs parse_exec_plan on option texts and component declarations and compares the answer as one
 * string, which is either the plans written out or the error message. outcome() makes the call,
 * hands a parsed result to describe() and turns a std::runtime_error into its text. The tables at
 * the top declare the flow and the decoder used by default; tests with other needs pass their own
 * declarations. Messages are compared in full, so a change to their wording has to be made here
 * too.
 */
#include "engine/runtime/component_exec_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace engine::runtime;
using engine::core::BackendType;
namespace json = engine::io::json;

// The declaration a family with a flow decoder and a vocoder-like decoder might give: the flow
// runs on the engine's graphs (on the CPU or Metal, with a steps parameter) or as an NPU engine
// that needs its main file; the decoder runs on the engine's graphs on the CPU or HIP only.
constexpr BackendType flow_backends[] = {BackendType::cpu, BackendType::metal};
constexpr std::string_view flow_params[] = {"steps"};
constexpr std::string_view rknn_required[] = {"main"};
// An optional role may be left out without an error, while a role in neither list, such as lut, is
// refused.
constexpr std::string_view rknn_optional[] = {"calibration"};
// The fields are positional: name, back ends, required artifact roles, optional artifact roles,
// parameter names. An empty list allows nothing, so rknn refuses even an explicit cpu back end and
// ggml refuses an artifact called main.
constexpr ComponentImplSpec flow_impls[] = {
    {"ggml", flow_backends, {}, {}, flow_params},
    {"rknn", {}, rknn_required, rknn_optional, {}},
};
constexpr BackendType decoder_backends[] = {BackendType::cpu, BackendType::hip};
constexpr ComponentImplSpec decoder_impls[] = {{"ggml", decoder_backends, {}, {}, {}}};
// The second field is the implementation used when a member has no impl or says default.
constexpr ComponentExecSpec components[] = {
    {"flow", "ggml", flow_impls},
    {"decoder", "ggml", decoder_impls},
};

constexpr std::string_view option = "fam.exec_plan";

// A type without an entry makes at() throw std::out_of_range, which outcome() does not catch, so
// the test fails instead of comparing a wrong name.
const char* backend_text(BackendType type) {
    static const std::map<BackendType, const char*> names = {
        {BackendType::cpu, "cpu"},       {BackendType::cuda, "cuda"},   {BackendType::hip, "hip"},
        {BackendType::vulkan, "vulkan"}, {BackendType::metal, "metal"}, {BackendType::best, "best"},
        {BackendType::webgpu, "webgpu"}, {BackendType::sycl, "sycl"},
    };
    return names.at(type);
}

// "component=impl[@backend][ role:path ...][ name=json ...]" per component, sorted, joined by "; ".
std::string describe(const std::unordered_map<std::string, ComponentExecPlan>& plans) {
    // The iteration order of an unordered_map is unspecified; this sorted copy lets the expected
    // texts be fixed strings, with decoder before flow.
    const std::map<std::string, ComponentExecPlan> sorted(plans.begin(), plans.end());
    std::string text;
    for (const auto& [component, plan] : sorted) {
        text += (text.empty() ? "" : "; ") + component + "=" + plan.impl;
        // Without a back end in the plan no @ is written, which keeps an unrequested one
        // (flow=ggml) apart from a chosen one (flow=ggml@metal).
        if (plan.backend) {
            text += std::string("@") + backend_text(*plan.backend);
        }
        // Roles are sorted as well: main given before calibration still prints as
        // calibration:c.bin main:m.rknn.
        for (const auto& [role, path] : std::map<std::string, std::string>(plan.artifacts.begin(), plan.artifacts.end())) {
            text += " " + role + ":" + path;
        }
        // Values are turned back into JSON text, so nested arrays, objects and null are compared
        // whole.
        for (const auto& [name, value] : std::map<std::string, json::Value>(plan.params.begin(), plan.params.end())) {
            text += " " + name + "=" + json::stringify(value);
        }
    }
    return text;
}

// Plans and messages share one return type, which lets a table hold both kinds of result.
// Exceptions other than std::runtime_error escape and fail the test.
std::string outcome(const OptionMap& options, std::span<const ComponentExecSpec> declared = components) {
    try {
        return describe(parse_exec_plan(options, option, declared));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Rows with malformed JSON take the parser's own message from here, so they fix the option name
// put in front of it but not the parser's wording.
std::string parser_message(std::string_view text) {
    try {
        json::parse(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only if the text parses after all; a row built on it would then expect the message
    // "fam.exec_plan: parsed".
    return "parsed";
}

struct PlanCase {
    // Absent and empty differ: an absent option gives the default plans, an empty text is a JSON
    // error.
    std::optional<std::string> value;  // nothing: the option is absent
    std::string expected;              // the plans as described, or the message
};

TEST(ComponentExecPlan, OptionTextsGivePlansOrMessages) {
    const std::string flow = "fam.exec_plan.flow";
    // A declared component that the option does not mention still gets a plan with its default
    // implementation, so decoder=ggml appears in rows that only set flow. Names are matched by
    // exact case (Flow, RKNN and CPU are refused). The back end name rocm is known and means hip,
    // so flow rejects it as unsupported, while sycl is rejected as unknown. An error in one
    // component leaves no plan for the others, as the last row shows.
    const std::vector<PlanCase> cases = {
        {std::nullopt, "decoder=ggml; flow=ggml"},
        {"{}", "decoder=ggml; flow=ggml"},
        {"", "fam.exec_plan: " + parser_message("")},
        {"{\"flow\":", "fam.exec_plan: " + parser_message("{\"flow\":")},
        {"[]", "fam.exec_plan must be a JSON object"},
        {"\"ggml\"", "fam.exec_plan must be a JSON object"},
        {R"({"vocoder":{}})", "fam.exec_plan: unsupported component 'vocoder'"},
        {R"({"Flow":{}})", "fam.exec_plan: unsupported component 'Flow'"},
        // The member of one component.
        {R"({"flow":"rknn"})", flow + " must be a JSON object"},
        {R"({"flow":null})", flow + " must be a JSON object"},
        {R"({"flow":{"impl":"rknn"}})", flow + ": impl 'rknn' requires artifacts.main"},
        {R"({"flow":{"impl":"rknn","artifacts":{"main":"flow.rknn"}}})", "decoder=ggml; flow=rknn main:flow.rknn"},
        {R"({"flow":{"impl":"rknn","artifacts":{"main":"m.rknn","calibration":"c.bin"}}})",
         "decoder=ggml; flow=rknn calibration:c.bin main:m.rknn"},
        {R"({"flow":{"impl":"rknn","artifacts":{"main":"m.rknn"},"backend":"cpu"}})",
         flow + ": requested backend is not supported by implementation 'rknn'"},
        {R"({"flow":{"impl":"rknn","artifacts":{"main":"m.rknn","lut":"l.bin"}}})",
         flow + ": unsupported artifact role 'lut' for impl 'rknn'"},
        {R"({"flow":{"artifacts":{"main":"m.rknn"}}})", flow + ": unsupported artifact role 'main' for impl 'ggml'"},
        {R"({"flow":{"impl":"rknn","params":{"steps":4},"artifacts":{"main":"m"}}})",
         flow + ": unsupported parameter 'steps' for impl 'rknn'"},
        {R"({"flow":{"impl":"default","backend":"metal"}})", "decoder=ggml; flow=ggml@metal"},
        {R"({"flow":{"impl":"ggml","backend":"rocm"}})",
         flow + ": requested backend is not supported by implementation 'ggml'"},
        {R"({"decoder":{"impl":"default","backend":"rocm"}})", "decoder=ggml@hip; flow=ggml"},
        {R"({"flow":{"params":{"steps":4}}})", "decoder=ggml; flow=ggml steps=4"},
        {R"({"flow":{"params":{"steps":[2,{"max":8},null]}}})", "decoder=ggml; flow=ggml steps=[2,{\"max\":8},null]"},
        {R"({"flow":{"params":{}}})", "decoder=ggml; flow=ggml"},
        {R"({"flow":{"params":{"steps":4,"sigma":0.5}}})", flow + ": unsupported parameter 'sigma' for impl 'ggml'"},
        // Malformed members.
        {R"({"flow":{"impl":""}})", flow + ".impl must be a nonempty string"},
        {R"({"flow":{"impl":3}})", flow + ".impl must be a nonempty string"},
        {R"({"flow":{"impl":"onnx"}})", flow + ": unsupported impl 'onnx'"},
        {R"({"flow":{"impl":"RKNN","artifacts":{"main":"m"}}})", flow + ": unsupported impl 'RKNN'"},
        {R"({"flow":{"backend":1}})", flow + ".backend must be a string"},
        {R"({"flow":{"backend":"sycl"}})", flow + ": unknown backend 'sycl'"},
        {R"({"flow":{"backend":"CPU"}})", flow + ": unknown backend 'CPU'"},
        {R"({"flow":{"impl":"rknn","artifacts":["m.rknn"]}})", flow + ".artifacts must be an object of named files"},
        {R"({"flow":{"impl":"rknn","artifacts":{"main":""}}})", flow + ".artifacts.main must be a nonempty file path"},
        {R"({"flow":{"impl":"rknn","artifacts":{"main":5}}})", flow + ".artifacts.main must be a nonempty file path"},
        {R"({"flow":{"params":[1]}})", flow + ".params must be an object"},
        {R"({"flow":{"mode":"fast"}})", flow + ": unknown field 'mode'"},
        {R"({"decoder":{"impl":"ggml"},"flow":{"impl":"rknn"}})", flow + ": impl 'rknn' requires artifacts.main"},
    };
    for (const PlanCase& c : cases) {
        // Neither of these keys is the option's full name, and both hold texts that would be
        // refused as a plan: the first is not JSON, the second not an object. A lookup that
        // ignored or confused the prefix would therefore change the results.
        OptionMap options = {{"exec_plan", "not read"}, {"other.exec_plan", "[]"}};
        if (c.value) {
            options.emplace(std::string(option), *c.value);
        }
        EXPECT_EQ(outcome(options), c.expected) << "value: " << c.value.value_or("(absent)");
    }
}

TEST(ComponentExecPlan, EveryBackendNameGivesItsType) {
    // The arrays are static because a constexpr declaration that refers to them needs addresses
    // that are constant expressions, which those of automatic variables are not.
    static constexpr BackendType all[] = {BackendType::cpu,   BackendType::cuda, BackendType::hip,    BackendType::vulkan,
                                   BackendType::metal, BackendType::best, BackendType::webgpu, BackendType::sycl};
    static constexpr ComponentImplSpec impls[] = {{"ggml", all, {}, {}, {}}};
    static constexpr ComponentExecSpec declared[] = {{"flow", "ggml", impls}};
    // Two names lead to hip; sycl has no row because its name is refused below.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"cpu", "cpu"},       {"cuda", "cuda"},   {"hip", "hip"},       {"rocm", "hip"},
        {"vulkan", "vulkan"}, {"metal", "metal"}, {"webgpu", "webgpu"}, {"best", "best"},
    };
    for (const auto& [name, type] : names) {
        // For rocm the text becomes {"flow":{"backend":"rocm"}} and the expected plan
        // flow=ggml@hip.
        EXPECT_EQ(outcome({{std::string(option), R"({"flow":{"backend":")" + name + "\"}}"}}, declared),
                  "flow=ggml@" + type);
    }
    // The implementation does list the sycl type, so this refusal comes from the name and not from
    // the list of back ends.
    EXPECT_EQ(outcome({{std::string(option), R"({"flow":{"backend":"sycl"}})"}}, declared),
              "fam.exec_plan.flow: unknown backend 'sycl'");
}

TEST(ComponentExecPlan, DeclarationsThatCannotBeSatisfied) {
    // A default implementation that needs files fails until the user names them.
    static constexpr ComponentImplSpec npu_only[] = {{"rknn", {}, rknn_required, {}, {}}};
    static constexpr ComponentExecSpec npu_default[] = {{"flow", "rknn", npu_only}};
    EXPECT_EQ(outcome({}, npu_default), "fam.exec_plan.flow: impl 'rknn' requires artifacts.main");
    // The member names no impl, so its artifacts are checked against the default, rknn.
    EXPECT_EQ(outcome({{std::string(option), R"({"flow":{"artifacts":{"main":"f.rknn"}}})"}}, npu_default),
              "flow=rknn main:f.rknn");
    // A default that is not among the implementations always fails.
    static constexpr ComponentExecSpec missing_default[] = {{"flow", "onnx", flow_impls}};
    // The default is looked up even when no option is given at all.
    EXPECT_EQ(outcome({}, missing_default), "fam.exec_plan.flow: unsupported impl 'onnx'");
    // Naming a declared implementation succeeds, since the missing default is then not needed.
    EXPECT_EQ(outcome({{std::string(option), R"({"flow":{"impl":"ggml"}})"}}, missing_default), "flow=ggml");
    // An implementation without back ends refuses every explicit one.
    static constexpr ComponentImplSpec no_backends[] = {{"ggml", {}, {}, {}, {}}};
    static constexpr ComponentExecSpec bare[] = {{"flow", "ggml", no_backends}};
    // The name best is no wildcard: it must be in the list like any other back end.
    EXPECT_EQ(outcome({{std::string(option), R"({"flow":{"backend":"best"}})"}}, bare),
              "fam.exec_plan.flow: requested backend is not supported by implementation 'ggml'");
}

TEST(ComponentExecPlan, EmptyAndRepeatedDeclarations) {
    // The second pair of braces is an empty span, not the default argument, so there are no
    // components and the description is empty.
    EXPECT_EQ(outcome({}, {}), "");
    EXPECT_EQ(outcome({{std::string(option), "{}"}}, {}), "");
    // Even an empty member is refused when its component is not declared.
    EXPECT_EQ(outcome({{std::string(option), R"({"flow":{}})"}}, {}), "fam.exec_plan: unsupported component 'flow'");
    // A component declared twice keeps the plan of its first declaration.
    static constexpr ComponentImplSpec other_impls[] = {{"fused", {}, {}, {}, {}}};
    // The two declarations have different defaults, so the result tells which one won: had the
    // second replaced the first, it would be flow=fused.
    static constexpr ComponentExecSpec twice[] = {{"flow", "ggml", flow_impls}, {"flow", "fused", other_impls}};
    EXPECT_EQ(outcome({}, twice), "flow=ggml");
}

}  // namespace
