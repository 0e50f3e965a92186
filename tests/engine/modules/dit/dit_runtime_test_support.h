/*
 * Builds complete runtimes over small written models, together with inputs sized to fit them. All
 * values come from one sine formula, so a test can create the same data again from a count and a
 * phase instead of storing it. Conditioning takes its sizes from the test case that also
 * configures the runtime, which keeps the two in step.
 */
#pragma once

// Shared by the DiT runtime tests: a runtime over a case of the tiny-model writer and conditioning
// made to fit that case.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/modules/dit/dit_runtime.h"
#include "tests/engine/modules/dit/dit_test_support.h"

namespace engine::modules::dit_testing {

// The call throws exactly this exception type with exactly this message.
template <typename Exception>
void expect_refused(const std::function<void()>& call, const char* message, const std::string& name) {
    // An exception of an unrelated type is not caught here; it reaches GoogleTest, which fails the
    // running test.
    try {
        call();
        ADD_FAILURE() << name << ": not refused";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), message) << name;
    }
}

// Deterministic values in [-1, 1).
inline std::vector<float> wave(std::size_t count, float phase) {
    // The phase is multiplied by 5, so a step of 0.1 shifts the sine by half a radian. For phase
    // 0.1 the first values are 0.9 * sin(0.5), about 0.43, and 0.9 * sin(0.87), about 0.69.
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = std::sin(0.37f * static_cast<float>(i) + phase * 5.0f) * 0.9f;
    return values;
}

// Conditioning for a case's inputs with C branches; the phase picks the values. The guidance mask
// is the APG frame weighting.
inline DitConditioning conditioning_for(const DitTestCase& test_case, std::int64_t branches, float phase,
                                        bool value_mask = false, bool guidance_mask = false) {
    const DitConfig& config = test_case.config;
    DitConditioning c;
    c.batch = test_case.inputs.batch;
    c.frames = test_case.inputs.frames;
    c.branches = branches;
    // Condition arrays hold one row per branch and batch entry. The guidance mask below is the
    // exception, with one weight per batch entry and frame.
    const std::int64_t rows = branches * c.batch;
    c.frame_condition_widths = test_case.inputs.frame_condition_widths;
    c.vector_condition_widths = test_case.inputs.vector_condition_widths;
    for (const std::int64_t w : c.frame_condition_widths) {
        c.frame_conditions.push_back(wave(static_cast<std::size_t>(rows * c.frames * w), phase + 0.1f));
    }
    for (const std::int64_t w : c.vector_condition_widths) {
        c.vector_conditions.push_back(wave(static_cast<std::size_t>(rows * w), phase + 0.2f));
    }
    // A width of 0 means the model lacks this input, and the field then stays at its default. The
    // same holds for the two conditions below.
    if (config.context_width != 0) {
        c.context_tokens = test_case.inputs.context_length;
        c.context = wave(static_cast<std::size_t>(rows * c.context_tokens * config.context_width), phase + 0.3f);
    }
    if (config.global_condition_width != 0) {
        c.global_condition = wave(static_cast<std::size_t>(rows * config.global_condition_width), phase + 0.4f);
    }
    if (config.layer_condition_width != 0) {
        c.layer_condition =
            wave(static_cast<std::size_t>(rows * c.frames * config.layer_condition_width), phase + 0.5f);
    }
    if (value_mask) {
        c.value_mask.assign(static_cast<std::size_t>(rows * (c.frames + config.learned_tokens)), 1.0f);
        // A single zero is enough to make the mask matter; with ones alone it would hide nothing.
        c.value_mask[1] = 0.0f;
    }
    if (guidance_mask) {
        c.guidance_mask.assign(static_cast<std::size_t>(c.batch * c.frames), 1.0f);
        c.guidance_mask[0] = 0.0f;
        // Index 3 requires at least 4 entries, so batch * frames must not be smaller than that.
        c.guidance_mask[3] = 0.5f;
    }
    return c;
}

// A runtime with the label "dit" over a written case, on a single-threaded CPU back end.
class RuntimeFixture {
public:
    explicit RuntimeFixture(const std::string& case_name, DitRuntimeConfig config = {},
                            const std::function<void(DitWeightNames&)>& edit_names = {})
        : case_(model_writers::dit_test_case(case_name)),
          file_(case_),
          context_({core::BackendType::cpu, 0, 1, ""}) {
        // The names are edited after the file object was built from the case, so the edit reaches
        // the runtime's names only.
        if (edit_names) edit_names(case_.names);
        // These fields override the caller's values; others, such as the guidance mode, pass
        // through.
        config.label = "dit";
        config.dit = case_.config;
        config.graph_context_bytes = 16u << 20;
        config.graph_nodes = 8192;
        runtime_ = std::make_unique<DitRuntime>(context_, file_.source(), config, case_.names);
    }

    DitRuntime& runtime() { return *runtime_; }
    const DitTestCase& test_case() const { return case_; }
    std::int64_t latent_size() const {
        return case_.inputs.batch * case_.config.out_channels * case_.inputs.frames;
    }
    std::vector<float> latent(float phase) const { return wave(static_cast<std::size_t>(latent_size()), phase); }

private:
    // The order of the members matters: file_ is built from case_, and runtime_ comes last so that
    // it is destroyed before the context it uses.
    DitTestCase case_;
    DitCheckpointFile file_;
    core::ExecutionContext context_;
    std::unique_ptr<DitRuntime> runtime_;
};

}  // namespace engine::modules::dit_testing
