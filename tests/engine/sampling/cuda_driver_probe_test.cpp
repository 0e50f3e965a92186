/*
 * Probes a fake CUDA driver with two devices and checks how the sampling policy is resolved from
 * the result. A policy pinned in the environment comes first, then the probed attributes, and when
 * the probe fails the mode decides between an exception and a logged default. The fake reads its
 * own mode variable on every call, so a test can change the driver's behaviour without reloading
 * it.
 */
#include "engine/sampling/cuda_driver_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sampling/torch_cuda_sampling_policy.h"
#include "tests/engine/debug/log_capture.h"
#include "tests/engine/sampling/error_text.h"
#include "tests/engine/sampling/scoped_environment.h"

// Runs under CTest with the stand-in driver of fake_cuda_driver/ first on the library path.

namespace {

using engine::core::BackendType;
using engine::sampling::CudaDriverProbeResult;
using engine::sampling::probe_cuda_driver;
using engine::sampling::resolve_torch_cuda_sampling_policy;
using Mode = engine::sampling::TorchCudaSamplingPolicyFailureMode;
using Status = CudaDriverProbeResult::Status;
using sampling_test::error_of;
using sampling_test::ScopedEnvironment;

// Captures log lines for each test and restores logging afterwards.
class FakeDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp before the capture is installed; the test body does not run,
        // but TearDown still does.
        if (std::getenv("QUILLMARSH_FAKE_CUDA_DRIVER") == nullptr) {
            GTEST_SKIP() << "needs the stand-in driver on the library path (run through ctest)";
        }
        capture_.install();
    }
    void TearDown() override { engine::debug::reset_logging(); }

    engine::debug::testing::LogCapture capture_;
    // Keeps a policy pinned in the caller's environment from hiding the probe; a test that wants a
    // pin sets its own on top.
    ScopedEnvironment no_pin_{"ENGINE_TORCH_SAMPLING_POLICY", std::nullopt};
};

TEST_F(FakeDriverTest, ProbeReadsDeviceAttributes) {
    ScopedEnvironment mode("FAKE_CUDA_DRIVER_MODE", std::nullopt);
    const CudaDriverProbeResult first = probe_cuda_driver(0);
    EXPECT_EQ(first.status, Status::ok);
    EXPECT_EQ(first.multiprocessor_count, 80);
    EXPECT_EQ(first.max_threads_per_multiprocessor, 2048);

    // Ordinal 1 becomes handle 101 in the fake, which reports 46 and 1536 rather than the 80 and
    // 2048 of device 0, so the ordinal must reach the driver.
    const auto policy = resolve_torch_cuda_sampling_policy(BackendType::cuda, 1, "tag", "ctx", Mode::error);
    EXPECT_EQ(policy.multiprocessor_count, 46);
    EXPECT_EQ(policy.max_threads_per_multiprocessor, 1536);
    EXPECT_TRUE(policy.cuda_fast_path);
    EXPECT_EQ(policy.device, 1);
    EXPECT_TRUE(capture_.lines.empty());

    // Off CUDA the driver is never asked.
    EXPECT_FALSE(resolve_torch_cuda_sampling_policy(BackendType::cpu, 0, "tag", "ctx", Mode::error).cuda_fast_path);
}

TEST_F(FakeDriverTest, PinnedPolicyWinsOverTheProbe) {
    // The text reads as count, then threads: 12 and 1024, where the fake would report 80 and 2048
    // for this device.
    ScopedEnvironment pin("ENGINE_TORCH_SAMPLING_POLICY", "12x1024");
    const auto policy = resolve_torch_cuda_sampling_policy(BackendType::cuda, 0, "tag", "ctx", Mode::error);
    EXPECT_EQ(policy.multiprocessor_count, 12);
    EXPECT_EQ(policy.max_threads_per_multiprocessor, 1024);
    EXPECT_FALSE(policy.cuda_fast_path);
}

TEST_F(FakeDriverTest, FailedQueriesFallBackOrFailByMode) {
    struct Case {
        const char* mode;
        int device;
    };
    // Three different causes with one status: initialisation fails, the thread count is 0, or
    // ordinal 5 lies beyond the two devices.
    const Case cases[] = {{"init_fails", 0}, {"zero_threads", 0}, {nullptr, 5}};
    for (const Case& c : cases) {
        ScopedEnvironment mode("FAKE_CUDA_DRIVER_MODE", c.mode ? std::optional<std::string>(c.mode) : std::nullopt);
        EXPECT_EQ(probe_cuda_driver(c.device).status, Status::attributes_invalid);
        EXPECT_EQ(error_of<std::runtime_error>([&] {
                      resolve_torch_cuda_sampling_policy(BackendType::cuda, c.device, "tag", "CosyVoice3 AR",
                                                         Mode::error);
                  }),
                  "CosyVoice3 AR CUDA sampling policy probe failed: CUDA device attributes are invalid");
        // Drops earlier lines so that the count below covers the fallback call alone.
        capture_.lines.clear();
        const auto policy = resolve_torch_cuda_sampling_policy(BackendType::cuda, c.device, "tag", "ctx",
                                                               Mode::fallback);
        EXPECT_EQ(policy.multiprocessor_count, 1);
        EXPECT_EQ(policy.max_threads_per_multiprocessor, 256);
        EXPECT_FALSE(policy.cuda_fast_path);
        // The default policy reports device 0 even when device 5 was asked for.
        EXPECT_EQ(policy.device, 0);
        ASSERT_EQ(capture_.lines.size(), 1u);
        EXPECT_EQ(capture_.lines[0].text,
                  "[warning][tag] using default Torch RNG layout policy (multiprocessor_count=1, "
                  "max_threads_per_multiprocessor=256): CUDA device attributes were not queried\n");
    }
}

}  // namespace
