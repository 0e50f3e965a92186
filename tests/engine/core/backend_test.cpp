// Back-end set-up with only the CPU registry of this build.
#include "engine/core/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/core/attention_preference.h"
#include "engine/core/backend_device.h"
#include "ggml-cpu.h"
#include "tests/engine/core/core_test_support.h"

namespace engine::core {
namespace {

using testing::expect_error;
using testing::threads_seen_by;

using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// The CPU device as ggml describes it, in the form of the device lists in messages.
std::string cpu_entry() {
    // Asked at run time, since the expected messages have to carry whatever description the CPU of
    // the test machine reports.
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    std::string display = ggml_backend_dev_description(cpu);
    // A CPU without a description is listed by its device name, so the expected entry follows the
    // same fallback.
    if (display.empty()) {
        display = ggml_backend_dev_name(cpu);
    }
    return "CPU:0 \"" + display + "\" [CPU]";
}

// The empty string and "default" both select the standard implementation, and the handle answers
// each CPU and host query with yes.
TEST(Backend, CpuWithStandardImplementation) {
    for (const char* impl : {"", "default"}) {
        BackendPtr backend = init_backend({BackendType::cpu, 0, 0, impl});
        ASSERT_TRUE(backend);
        EXPECT_TRUE(ggml_backend_is_cpu(backend.get()));
        EXPECT_EQ(backend_type(backend.get()), BackendType::cpu);
        EXPECT_TRUE(is_host_backend(backend.get()));
        EXPECT_TRUE(uses_host_graph_plan(backend.get()));
    }
}

// The CPU device is still listed as available: what finds no match is the implementation name
// "fast", and the error reports that as a missing backend.
TEST(Backend, CpuWithNamedImplementationEndsInMissingDevice) {
    expect_error([] { init_backend({BackendType::cpu, 0, 0, "fast"}); },
                 "CPU backend requested but it is not registered in this build (available: " + cpu_entry() + ")");
}

// With just the CPU registered, best resolves to it. A name such as "fast" is refused here with a
// message of its own, because an implementation name has a meaning only for a given backend type.
TEST(Backend, BestFallsBackToTheCpu) {
    BackendPtr backend = init_backend({BackendType::best, 0, 0, "default"});
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend_type(backend.get()), BackendType::cpu);
    expect_error([] { init_backend({BackendType::best, 0, 0, "fast"}); },
                 "A named backend implementation requires an explicit backend");
}

TEST(Backend, DeviceBackendsThatAreNotRegistered) {
    expect_error([] { init_backend({BackendType::metal, 0, 0, ""}); },
                 "Metal backend requested but it is not registered in this build (available: " + cpu_entry() + ")");
    // Metal above is checked with the full device list; these types are checked up to the start of
    // that list.
    const std::pair<BackendType, const char*> cases[] = {
        {BackendType::cuda, "CUDA"}, {BackendType::hip, "HIP"},       {BackendType::vulkan, "Vulkan"},
        {BackendType::webgpu, "WebGPU"}, {BackendType::sycl, "SYCL"},
    };
    for (const auto& [type, display] : cases) {
        // The init capture copies the structured binding, which a lambda could not portably
        // capture by name before C++20.
        EXPECT_THAT([type = type] { init_backend({type, 0, 0, ""}); },
                    ThrowsMessage<std::runtime_error>(
                        StartsWith(std::string(display) + " backend requested but it is not registered in this build")));
        // The registry is missing for these types too, yet the message is about the index, so the
        // index is checked before the registry lookup.
        expect_error([type = type] { init_backend({type, -1, 0, ""}); },
                     std::string(display) + " backend requested with negative device index");
    }
    // 42 is cast past the compiler's type check to reach the branch for values that no supported
    // type covers.
    expect_error([] { init_backend({static_cast<BackendType>(42), 0, 0, ""}); }, "Unsupported backend type");
}

// These queries have to accept null handles and answer with a neutral value, so callers need no
// check before asking.
TEST(Backend, Identification) {
    // A null handle is reported as best, so that value also stands for a backend whose type can't
    // be told.
    EXPECT_EQ(backend_type(nullptr), BackendType::best);
    EXPECT_FALSE(is_host_backend(nullptr));
    // The cast picks the overload that takes a backend handle; the calls after it use the one that
    // takes a BackendType.
    EXPECT_FALSE(uses_host_graph_plan(static_cast<ggml_backend_t>(nullptr)));
    EXPECT_TRUE(uses_host_graph_plan(BackendType::cpu));
    EXPECT_FALSE(uses_host_graph_plan(BackendType::best));
    EXPECT_FALSE(uses_host_graph_plan(BackendType::metal));
    EXPECT_TRUE(requested_backend_uses_host_graph_plan({BackendType::cpu, 0, 0, ""}));
    // In this build best would end up on the CPU, yet the answer is false: it follows the
    // requested type, not the backend that the request would produce.
    EXPECT_FALSE(requested_backend_uses_host_graph_plan({BackendType::best, 0, 0, ""}));
    EXPECT_FALSE(is_hip_buffer(nullptr));
    EXPECT_FALSE(vulkan_device_is_intel(nullptr));

    BackendPtr cpu = init_backend({BackendType::cpu, 0, 0, ""});
    EXPECT_FALSE(vulkan_device_is_intel(cpu.get()));
    // A raw ggml handle with no owner, hence the explicit free at the end.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu.get(), 64);
    EXPECT_FALSE(is_hip_buffer(buffer));
    ggml_backend_buffer_free(buffer);
}

// The lookup reports a miss with null instead of throwing. The CPU gets null as well although its
// device is registered, so null here doesn't mean that init_backend would fail.
TEST(Backend, NoRegistryBelongsToTheCpuOrBestTypes) {
    EXPECT_EQ(find_device_by_backend_type(BackendType::cpu, 0), nullptr);
    EXPECT_EQ(find_device_by_backend_type(BackendType::best, 0), nullptr);
    // A negative index gives null here, whereas init_backend throws on one.
    EXPECT_EQ(find_device_by_backend_type(BackendType::metal, -1), nullptr);
}

// The count is read from inside a running op, so the test sees what the backend really hands out
// and not just a stored setting. Before any call it is ggml's default.
TEST(Backend, SetBackendThreads) {
    BackendPtr cpu = init_backend({BackendType::cpu, 0, 0, ""});
    EXPECT_EQ(threads_seen_by(cpu.get()), GGML_DEFAULT_N_THREADS);
    set_backend_threads(cpu.get(), 3);
    EXPECT_EQ(threads_seen_by(cpu.get()), 3);
    set_backend_threads(nullptr, 3);  // nothing happens
}

// Case is ignored, and the switch words map onto the two explicit choices: "1" and "On" give
// flash, "0" and "off" give eager.
TEST(AttentionPreference, Parse) {
    const std::pair<const char*, AttentionPreference> cases[] = {
        {"auto", AttentionPreference::automatic}, {"AUTO", AttentionPreference::automatic},
        {"flash", AttentionPreference::flash},    {"FLASH", AttentionPreference::flash},
        {"1", AttentionPreference::flash},        {"On", AttentionPreference::flash},
        {"eager", AttentionPreference::eager},    {"0", AttentionPreference::eager},
        {"off", AttentionPreference::eager},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_attention_preference(text), expected) << text;
    }
    // Spaces are not trimmed, so " flash" is refused. The second argument names the setting in the
    // message; without it the message says "attention", as in the next check.
    expect_error([] { parse_attention_preference(" flash", "qwen3_tts.attention"); },
                 "qwen3_tts.attention must be 'auto', 'flash', or 'eager' (got ' flash')");
    expect_error([] { parse_attention_preference("Fast"); }, "attention must be 'auto', 'flash', or 'eager' (got 'Fast')");
}

// With a null backend there is nothing to query, and automatic then gives the same answer as
// flash.
TEST(AttentionPreference, FlashUnlessEager) {
    EXPECT_TRUE(resolve_flash_attention(nullptr, 16, AttentionPreference::automatic));
    EXPECT_TRUE(resolve_flash_attention(nullptr, 0, AttentionPreference::flash));
    EXPECT_FALSE(resolve_flash_attention(nullptr, 16, AttentionPreference::eager));
}

}  // namespace
}  // namespace engine::core
