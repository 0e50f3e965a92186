/*
 * Checks a runtime that builds one or more denoiser phases from callbacks and steps a latent kept
 * on the device. A phase returns its latent, its prediction and the updated latent, and running it
 * leaves the updated value in the latent for the next step. The phases used here multiply the
 * latent by a known factor, so the expected values can be worked out by hand. The remaining cases
 * pass phases that break the runtime's rules and check the refusal.
 */
#include "engine/modules/flow/device_denoiser_runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "ggml-alloc.h"
#include "engine/modules/elementwise/arithmetic_modules.h"

namespace engine::modules {
namespace {

using core::TensorShape;
using core::TensorValue;

const core::PreparedGraphConfig kConfig{"denoiser", 4u << 20, 256, 1u << 20};

// Velocity = latent * factor; the updated latent is latent + velocity.
DeviceDenoiserGraph doubling_phase(core::ModuleBuildContext& context, const TensorValue& latent, float factor) {
    const TensorValue velocity = ScaleBiasModule({factor, 0.0f}).build(context, latent);
    return {latent, velocity, AddModule{}.build(context, latent, velocity)};
}

class DeviceDenoiserRuntimeTest : public ::testing::Test {
protected:
    core::ExecutionContext context_{{core::BackendType::cpu, 0, 1, ""}};
};

TEST_F(DeviceDenoiserRuntimeTest, SinglePhaseIteratesOnAnOrdinaryInputLatent) {
    DeviceDenoiserRuntime runtime(
        context_, kConfig,
        [](core::ModuleBuildContext& context) {
            TensorValue latent = core::make_tensor(context, GGML_TYPE_F32, TensorShape::from_dims({4}));
            // Marks the tensor as a graph input, so ggml's allocator gives it memory up front and
            // the test can write to it before the first run.
            ggml_set_input(latent.tensor);
            return doubling_phase(context, latent, 1.0f);
        },
        {});
    EXPECT_FALSE(runtime.has_fusion_procedure());
    // The builder's local value is gone by now, so the tensor has to be fetched from the runtime
    // before it can be written.
    const TensorValue latent = runtime.phases().front().latent;
    core::write_tensor_f32(latent, {1, 2, 3, 4});
    // With factor 1 the prediction equals the latent before the update, so this call returns the
    // values just written.
    EXPECT_EQ(runtime.predict(0), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(runtime.predict(0), (std::vector<float>{2, 4, 6, 8}));  // the graph copied 2x into the latent
    // Sampling starts from the given vector and not from the latent left by the calls above: 1
    // doubled three times is 8.
    EXPECT_EQ(runtime.sample({1, 1, 1, 1}, {3, {}, {}}), std::vector<float>(4, 8.0f));
    // There is a single phase, so index 1 is already out of range.
    EXPECT_THROW(runtime.predict(1), std::out_of_range);
}

// Two latents in a buffer of their own, as a caller with a multiphase denoiser would keep them.
class OwnLatents {
public:
    explicit OwnLatents(ggml_backend_t backend) {
        // With no_alloc the context holds only tensor headers, and the data comes from the backend
        // buffer.
        ggml_init_params params{.mem_size = 4 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true};
        ctx_.reset(ggml_init(params));
        for (TensorValue* value : {&first, &second}) {
            *value = core::wrap_tensor(ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_F32, 4), TensorShape::from_dims({4}),
                                       GGML_TYPE_F32);
        }
        // Has to follow the loop, because it allocates the tensors that exist in the context at
        // this moment.
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend));
    }
    TensorValue first, second;

private:
    // Declared before the buffer, so on destruction the buffer is released first and the context
    // after it.
    core::GgmlContextPtr ctx_;
    core::BackendBufferPtr buffer_;
};

TEST_F(DeviceDenoiserRuntimeTest, PhasesShareOnePersistentLatent) {
    OwnLatents latents(context_.backend());
    const auto phase = [&](float factor) {
        // The factor is copied because the returned builder outlives this call; the latents are
        // captured by reference and live to the end of the test.
        return [&, factor](core::ModuleBuildContext& context) { return doubling_phase(context, latents.first, factor); };
    };
    DeviceDenoiserRuntime runtime(context_, kConfig, {phase(1.0f), phase(-0.5f)}, {});
    // x2, x0.5, x2 in the order the graph list names the phases.
    EXPECT_EQ(runtime.sample({4, 4, 4, 4}, {3, {}, {0, 1, 0}}), std::vector<float>(4, 8.0f));
    // The list may repeat a phase and leave another out: 4 becomes 2, then 1.
    EXPECT_EQ(runtime.sample({4, 4, 4, 4}, {2, {}, {1, 1}}), std::vector<float>(4, 1.0f));

    try {
        DeviceDenoiserRuntime refused(
            context_, kConfig,
            {phase(1.0f),
             [&](core::ModuleBuildContext& context) { return doubling_phase(context, latents.second, 1.0f); }},
            {});
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Device denoiser phases must share one persistent latent tensor");
    }
}

TEST_F(DeviceDenoiserRuntimeTest, RefusesPhasesThatDoNotFitTogether) {
    // Creates a latent inside the graph's own context, unlike the separately allocated ones above.
    const auto input = [](core::ModuleBuildContext& context, ggml_type type, std::int64_t size) {
        TensorValue value = core::make_tensor(context, type, TensorShape::from_dims({size}));
        ggml_set_input(value.tensor);
        return value;
    };
    struct Case {
        const char* name;
        std::vector<DeviceDenoiserPhaseBuilder> builders;
        const char* message;
    };
    // Each entry breaks one rule. The F16 entry uses one tensor in all three places so that shapes
    // and types agree with each other, and the last entry uses phases that would be valid alone.
    const std::vector<Case> cases{
        {"none", {}, "Device denoiser requires at least one phase"},
        {"missing prediction",
         {[&](core::ModuleBuildContext& c) {
             const TensorValue latent = input(c, GGML_TYPE_F32, 4);
             return DeviceDenoiserGraph{latent, {}, latent};
         }},
         "Device denoiser requires latent, prediction and updated latent tensors"},
        {"updated shape",
         {[&](core::ModuleBuildContext& c) {
             const TensorValue latent = input(c, GGML_TYPE_F32, 4);
             return DeviceDenoiserGraph{latent, latent, input(c, GGML_TYPE_F32, 5)};
         }},
         "updated denoiser latent"},
        {"f16 latent",
         {[&](core::ModuleBuildContext& c) {
             const TensorValue latent = input(c, GGML_TYPE_F16, 4);
             return DeviceDenoiserGraph{latent, latent, latent};
         }},
         "Device denoiser sampling requires F32 latent state"},
        {"graph-owned latent with two phases",
         {[&](core::ModuleBuildContext& c) { return doubling_phase(c, input(c, GGML_TYPE_F32, 4), 1.0f); },
          [&](core::ModuleBuildContext& c) { return doubling_phase(c, input(c, GGML_TYPE_F32, 4), 1.0f); }},
         "Multiphase denoising requires separately allocated latent storage"},
    };
    for (const Case& c : cases) {
        try {
            // Construction alone has to throw, since no step is ever run.
            DeviceDenoiserRuntime runtime(context_, kConfig, c.builders, {});
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            // Looks for a part of the message, because some entries list only the words that
            // identify the tensor at fault.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace engine::modules
