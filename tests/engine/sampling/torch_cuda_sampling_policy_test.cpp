/*
 * Checks how the sampling policy is resolved from an environment variable, the back end and a
 * failure mode, and what the CUDA entry points answer when no CUDA runtime is built in. The policy
 * tests set the variable through ScopedEnvironment, call the resolver, then compare the returned
 * fields and the captured log text. A set variable is decided first, then the back end, then the
 * driver library. The log capture lives for a whole test, so a test that checks the log of several
 * calls clears it between them.
 */
#include "engine/sampling/torch_cuda_sampling_policy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sampling/torch_cuda_device_sampling.h"
#include "tests/engine/debug/log_capture.h"
#include "tests/engine/sampling/error_text.h"
#include "tests/engine/sampling/scoped_environment.h"

namespace {

using engine::core::BackendType;
using engine::sampling::resolve_torch_cuda_sampling_policy;
using engine::sampling::TorchCudaSamplingPolicy;
using Mode = engine::sampling::TorchCudaSamplingPolicyFailureMode;
using sampling_test::error_of;
using sampling_test::ScopedEnvironment;

constexpr const char* k_env = "ENGINE_TORCH_SAMPLING_POLICY";

// Each test gets its own fixture object and so starts with an empty capture. TearDown runs before
// capture_ is destroyed, so logging is reset while the capture still exists.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override { capture_.install(); }
    void TearDown() override { engine::debug::reset_logging(); }

    // Also checks the level of each captured line, so a test that compares only the text still
    // fails if a message is logged at another level. EXPECT does not return early, so the full
    // list comes back either way.
    std::vector<std::string> lines() {
        std::vector<std::string> texts;
        for (const auto& line : capture_.lines) {
            EXPECT_EQ(line.level, engine::debug::LogLevel::warning);
            texts.push_back(line.text);
        }
        return texts;
    }

    engine::debug::testing::LogCapture capture_;
};

void expect_policy(const TorchCudaSamplingPolicy& p, std::int64_t sm, std::int64_t threads, bool fast, int device) {
    EXPECT_EQ(p.multiprocessor_count, sm);
    EXPECT_EQ(p.max_threads_per_multiprocessor, threads);
    EXPECT_EQ(p.cuda_fast_path, fast);
    EXPECT_EQ(p.device, device);
}

TEST_F(PolicyTest, PinnedValuesWinOnEveryBackend) {
    struct Case {
        const char* value;
        std::int64_t sm;
        std::int64_t threads;
    };
    // Parsing stops after the second number: "80x2048abc" gives 80 and 2048, and "7x100x3" gives 7
    // and 100. The word "default" pins 1 and 256, the same pair the unpinned default uses, but it
    // is logged as pinned.
    const Case cases[] = {{"80x2048", 80, 2048}, {"80x2048abc", 80, 2048}, {"default", 1, 256}, {"7x100x3", 7, 100}};
    for (const Case& c : cases) {
        for (const BackendType backend : {BackendType::cpu, BackendType::cuda, BackendType::metal}) {
            ScopedEnvironment env(k_env, c.value);
            // Without this the second pass would find two lines and the comparison with a one-line
            // vector would fail.
            capture_.lines.clear();
            // Device 3 is requested, yet a pinned policy comes back with device 0 and the fast
            // path off, on CUDA as well. Mode::error does not throw here, because the pinned value
            // settles the result.
            expect_policy(resolve_torch_cuda_sampling_policy(backend, 3, "talker", "Qwen3 TTS", Mode::error), c.sm,
                          c.threads, false, 0);
            EXPECT_EQ(lines(), std::vector<std::string>{
                                   "[warning][talker] using pinned Torch RNG layout policy from "
                                   "ENGINE_TORCH_SAMPLING_POLICY (multiprocessor_count=" +
                                   std::to_string(c.sm) + ", max_threads_per_multiprocessor=" +
                                   std::to_string(c.threads) + ")\n"})
                << c.value;
        }
    }
}

TEST_F(PolicyTest, BadPinnedValuesFail) {
    const std::string format = "ENGINE_TORCH_SAMPLING_POLICY must be \"default\" or \"<sm>x<threads>\", got: ";
    const std::string positive = "ENGINE_TORCH_SAMPLING_POLICY values must be positive: ";
    // The first six values do not parse: a side is missing or is not a number, the number
    // overflows 64 bits, or the keyword has the wrong case. The last three parse and fail the
    // range check; "0x256" is read as 0 by 256, not as a hexadecimal number.
    const std::pair<const char*, std::string> cases[] = {
        {"80", format + "80"},
        {"x256", format + "x256"},
        {"80x", format + "80x"},
        {"abcx256", format + "abcx256"},
        {"99999999999999999999x256", format + "99999999999999999999x256"},
        {"Default", format + "Default"},
        {"0x256", positive + "0x256"},
        {"80x0", positive + "80x0"},
        {"-3x256", positive + "-3x256"},
    };
    for (const auto& [value, message] : cases) {
        ScopedEnvironment env(k_env, value);
        // Mode::fallback softens only a failed CUDA probe, so a malformed variable throws even in
        // this mode and on the CPU back end.
        EXPECT_EQ(error_of<std::runtime_error>([] {
                      resolve_torch_cuda_sampling_policy(BackendType::cpu, 0, "t", "ctx", Mode::fallback);
                  }),
                  message);
    }
    EXPECT_TRUE(capture_.lines.empty());
}

TEST_F(PolicyTest, DefaultPolicyOffCuda) {
    for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnvironment env(k_env, unset);
        capture_.lines.clear();
        // Mode::error does not turn this into a failure: a back end other than CUDA yields the
        // default policy and a warning.
        expect_policy(resolve_torch_cuda_sampling_policy(BackendType::cpu, 0, "framework.hift", "HiFT", Mode::error), 1,
                      256, false, 0);
        EXPECT_EQ(lines(), std::vector<std::string>{"[warning][framework.hift] using default Torch RNG layout policy "
                                                    "(multiprocessor_count=1, max_threads_per_multiprocessor=256): "
                                                    "backend is not CUDA\n"});
    }
}

// Tries the versioned name first, then the plain one, and closes the handle again, since only the
// presence of the library matters.
bool cuda_driver_present() {
    for (const char* name : {"libcuda.so.1", "libcuda.so"}) {
        if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
            dlclose(handle);
            return true;
        }
    }
    return false;
}

TEST_F(PolicyTest, CudaWithoutDriverLibrary) {
    // The messages expected below name a missing library, so they cannot appear on a machine where
    // it loads.
    if (cuda_driver_present()) {
        GTEST_SKIP() << "a CUDA driver library is installed";
    }
    ScopedEnvironment env(k_env, std::nullopt);
    // Device 1 is requested, but the fallback policy reports device 0, as the pinned one does.
    expect_policy(resolve_torch_cuda_sampling_policy(BackendType::cuda, 1, "cosyvoice3.ar.sampling", "CosyVoice3 AR",
                                                     Mode::fallback),
                  1, 256, false, 0);
    EXPECT_EQ(lines(), std::vector<std::string>{"[warning][cosyvoice3.ar.sampling] using default Torch RNG layout "
                                                "policy (multiprocessor_count=1, max_threads_per_multiprocessor=256): "
                                                "CUDA driver library was not found\n"});
    // Drops the fallback's warning, so the final check shows that the throwing call logs nothing
    // itself.
    capture_.lines.clear();
    EXPECT_EQ(error_of<std::runtime_error>([] {
                  resolve_torch_cuda_sampling_policy(BackendType::cuda, 0, "qwen3_tts.talker.cuda_sampling_policy",
                                                     "Qwen3 TTS", Mode::error);
              }),
              "Qwen3 TTS CUDA sampling policy probe failed: CUDA driver library was not found");
    EXPECT_TRUE(capture_.lines.empty());
}

TEST(TorchCudaDeviceSampling, EntryPointsReportNoCudaRuntime) {
    using namespace engine::sampling;
    // Serves only to fill the argument lists; the calls that take it are expected to throw.
    const TorchCudaSamplingPolicy policy;
    EXPECT_FALSE(torch_cuda_sample_topk_exponential_pairs_available());
    // Unlike the calls below, this one answers with null instead of throwing.
    EXPECT_EQ(torch_cuda_backend_stream(nullptr), nullptr);
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { torch_cuda_sample_topk_exponential_pairs(nullptr, 1, 8, 1.0f, 4, nullptr, nullptr, 0, policy, nullptr); }),
              "torch CUDA top-k exponential sampler is unavailable in this build");
    // The depth frame calls share this one message, which differs from the top-k sampler's.
    const std::string depth = "torch CUDA depth frame runtime is unavailable in this build";
    EXPECT_EQ(error_of<std::runtime_error>([&] { torch_cuda_depth_frame_ensure(1, 8, 16, policy); }), depth);
    EXPECT_EQ(error_of<std::runtime_error>([] { torch_cuda_depth_frame_begin(nullptr, nullptr, 1, nullptr); }), depth);
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { torch_cuda_depth_frame_sample(nullptr, 0, 0, 8, 1.0f, 4, policy, nullptr); }),
              depth);
    EXPECT_EQ(error_of<std::runtime_error>([] { torch_cuda_depth_frame_residual_fill(nullptr, 0, 0, 16, nullptr); }),
              depth);
    EXPECT_EQ(error_of<std::runtime_error>(
                  [] { torch_cuda_depth_frame_accumulate_hidden(nullptr, 0, 0, 16, nullptr); }),
              depth);
    EXPECT_EQ(error_of<std::runtime_error>([] { torch_cuda_depth_frame_end(nullptr, nullptr, 1, 1, 16, nullptr); }),
              depth);
}

}  // namespace
