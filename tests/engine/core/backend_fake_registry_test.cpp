// Back-end set-up on a machine with device registries besides the CPU one, simulated by
// fake registries that wrap the CPU device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/core/backend.h"
#include "engine/core/backend_device.h"
#include "engine/core/backend_graph.h"
#include "engine/core/execution_context.h"
#include "engine/core/platform/proc_memory.h"
#include "tests/engine/core/fake_backend_registry.h"
#include "tests/engine/core/core_test_support.h"

namespace engine::core {
namespace {

using testing::expect_error;

using testing::FakeBackendRegistry;
using testing::FakeDeviceSpec;
using testing::fake_device;

constexpr std::size_t k_gib = 1024ull * 1024 * 1024;

// What the Vulkan variant hook last saw. The hook is a plain function pointer and cannot capture,
// so it leaves its trace in this process-wide record, which a test must reset before it counts
// calls.
struct VariantRecord {
    std::string requested;
    int calls = 0;
};
VariantRecord& variant_record() {
    static VariantRecord record;
    return record;
}

// A type ggml does not name, yet one the enumeration can hold (its values need three bits).
constexpr auto k_unnamed_device_type = static_cast<enum ggml_backend_dev_type>(GGML_BACKEND_DEVICE_TYPE_META + 1);

// Registered once per process after the CPU registry: MTL (one GPU), BLAS (one
// accelerator), Vulkan (two GPUs, variant hook exported) and an unnamed registry.
struct Registries {
    FakeBackendRegistry metal{"MTL", {metal_device()}};
    FakeBackendRegistry blas{"BLAS", {fake_device("BLAS", "", GGML_BACKEND_DEVICE_TYPE_ACCEL)}};
    // The order matters to the tests: index 0 is the Intel device with unusable memory figures,
    // index 1 the integrated one.
    FakeBackendRegistry vulkan{"Vulkan", {intel_vulkan_device(), fake_device("Vulkan1", "NVIDIA GeForce", GGML_BACKEND_DEVICE_TYPE_IGPU)}};
    FakeBackendRegistry unnamed{"", {fake_device("", "", k_unnamed_device_type)}};

    static FakeDeviceSpec metal_device() {
        FakeDeviceSpec spec = fake_device("MTL0", "Apple M9");
        spec.memory_free = 6 * k_gib;
        spec.memory_total = 8 * k_gib;
        // In order: async, host buffer, buffer from host pointer, events. ListWithDetails expects
        // these four values back.
        spec.caps = {true, false, true, true};
        // Refuses GELU alone. The op is compared first because ggml_get_unary_op is valid only for
        // a unary node.
        spec.rejects = [](const ggml_tensor* op) {
            return op->op == GGML_OP_UNARY && ggml_get_unary_op(op) == GGML_UNARY_OP_GELU;
        };
        return spec;
    }
    static FakeDeviceSpec intel_vulkan_device() {
        FakeDeviceSpec spec = fake_device("Vulkan0", "Intel(R) Arc(tm) A770 Graphics");
        spec.memory_free = 4;
        spec.memory_total = 2;  // free above total: unknown
        spec.device_id = "0000:03:00.0";
        return spec;
    }

    Registries() {
        // The unary plus turns the captureless lambda into the function pointer that is exported.
        // The hook records each request before it decides, so a refused name is seen too; a null
        // return is what init_backend reports as a failed initialisation.
        vulkan.export_function("ggml_backend_dev_init_with_impl",
                               +[](ggml_backend_dev_t device, const char* impl, const char* params) -> ggml_backend_t {
                                   variant_record().requested = impl;
                                   ++variant_record().calls;
                                   return std::strcmp(impl, "fast") == 0 ? ggml_backend_dev_init(device, params) : nullptr;
                               });
        // Loading the real back ends first puts the CPU registry ahead of the fakes. The calls
        // below then fix the order that the listings and error messages are checked against.
        ensure_backends_loaded();
        metal.register_with_ggml();
        blas.register_with_ggml();
        vulkan.register_with_ggml();
        unnamed.register_with_ggml();
    }
};

// The static is built on the first call and lives until the process ends. ggml's registry list is
// process-wide as well, so a set built per test would register the same names again.
Registries& registries() {
    static Registries instance;
    return instance;
}

class FakeRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { registries(); }

    // The CPU description depends on the machine, so it is read from the device and not written
    // out.
    static std::string cpu_entry() {
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        return "CPU:0 \"" + std::string(ggml_backend_dev_description(cpu)) + "\" [CPU]";
    }
    // The device list as error messages print it: registry, index within that registry, quoted
    // display text and type. BLAS has no description and shows its name; the last device has
    // neither, so its quoted part is left out.
    static std::string all_entries() {
        return cpu_entry() +
               ", MTL:0 \"Apple M9\" [GPU], BLAS:0 \"BLAS\" [ACCEL], Vulkan:0 \"Intel(R) Arc(tm) A770 Graphics\" [GPU], "
               "Vulkan:1 \"NVIDIA GeForce\" [IGPU], <unnamed>:0 [UNKNOWN]";
    }
};

// The CPU comes first in the registry list and is still passed over for the MTL device. The name
// "default" is accepted with a best request, while "fast" is refused before a device is chosen for
// it.
TEST_F(FakeRegistryTest, BestPicksTheFirstGpu) {
    BackendPtr best = init_backend({BackendType::best, 0, 0, "default"});
    ASSERT_TRUE(best);
    EXPECT_EQ(ggml_backend_get_device(best.get()), registries().metal.device(0));
    EXPECT_EQ(backend_type(best.get()), BackendType::metal);
    expect_error([] { init_backend({BackendType::best, 0, 0, "fast"}); },
                 "A named backend implementation requires an explicit backend");
}

TEST_F(FakeRegistryTest, MetalDevices) {
    BackendPtr metal = init_backend({BackendType::metal, 0, 0, ""});
    EXPECT_EQ(backend_type(metal.get()), BackendType::metal);
    // The fake computes on the CPU device underneath, yet it must count as a device back end, or
    // graph plans would be made for it.
    EXPECT_FALSE(is_host_backend(metal.get()));
    EXPECT_FALSE(uses_host_graph_plan(metal.get()));

    // MTL has one device, so index 1 is just past the end and the message lists what exists. A
    // negative index gets a message of its own without the list.
    expect_error([] { init_backend({BackendType::metal, 1, 0, ""}); },
                 "Metal backend requested but registry 'MTL' has no device 1 (available: " + all_entries() + ")");
    expect_error([] { init_backend({BackendType::metal, -1, 0, ""}); },
                 "Metal backend requested with negative device index");
    // The MTL registry exports no variant hook, so a named implementation cannot be started there.
    expect_error([] { init_backend({BackendType::metal, 0, 0, "fast"}); },
                 "Failed to initialize Metal backend on device 0 with implementation 'fast'");
    // A CPU request naming an implementation still finds no registry of its own.
    expect_error([] { init_backend({BackendType::cpu, 0, 0, "fast"}); },
                 "CPU backend requested but it is not registered in this build (available: " + all_entries() + ")");
}

TEST_F(FakeRegistryTest, ImplementationNameReachesTheRegistry) {
    // Clears what earlier tests left in the shared record, or the count at the end would depend on
    // test order.
    variant_record() = {};
    BackendPtr fast = init_backend({BackendType::vulkan, 1, 0, "fast"});
    ASSERT_TRUE(fast);
    EXPECT_EQ(variant_record().requested, "fast");
    EXPECT_EQ(ggml_backend_get_device(fast.get()), registries().vulkan.device(1));
    expect_error([] { init_backend({BackendType::vulkan, 0, 0, "tiled"}); },
                 "Failed to initialize Vulkan backend on device 0 with implementation 'tiled'");
    // The refused name was recorded as well, which shows that the failure came from the hook and
    // not from a check ahead of it.
    EXPECT_EQ(variant_record().requested, "tiled");
    // The standard names never reach the hook.
    BackendPtr standard = init_backend({BackendType::vulkan, 0, 0, "default"});
    // The two calls are "fast" and "tiled"; the "default" request added none.
    EXPECT_EQ(variant_record().calls, 2);
}

// The type is derived from the back end's registry. BLAS and the unnamed registry match no type a
// caller can request, and for those the answer is BackendType::best.
TEST_F(FakeRegistryTest, BackendTypeOfEachRegistry) {
    auto type_of = [](FakeBackendRegistry& reg, std::size_t index) {
        BackendPtr backend(reg.make_backend(index));
        return backend_type(backend.get());
    };
    EXPECT_EQ(type_of(registries().metal, 0), BackendType::metal);
    EXPECT_EQ(type_of(registries().blas, 0), BackendType::best);
    EXPECT_EQ(type_of(registries().vulkan, 0), BackendType::vulkan);
    EXPECT_EQ(type_of(registries().unnamed, 0), BackendType::best);
}

TEST_F(FakeRegistryTest, VulkanIntelDetection) {
    BackendPtr intel(registries().vulkan.make_backend(0));
    BackendPtr other(registries().vulkan.make_backend(1));
    BackendPtr metal(registries().metal.make_backend(0));
    EXPECT_TRUE(vulkan_device_is_intel(intel.get()));
    EXPECT_FALSE(vulkan_device_is_intel(other.get()));  // an integrated GPU, and not Intel
    EXPECT_FALSE(vulkan_device_is_intel(metal.get()));
}

// Without details the listing gives identity only. Memory stays unknown even for the CPU, and the
// capability flags stay false although the MTL device declares async support.
TEST_F(FakeRegistryTest, ListWithoutDetails) {
    const auto devices = list_backend_devices(false);
    ASSERT_EQ(devices.size(), 6u);
    const auto& cpu = devices[0];
    EXPECT_EQ(cpu.registry, "CPU");
    EXPECT_EQ(cpu.backend, "cpu");
    EXPECT_EQ(cpu.type, "CPU");
    EXPECT_FALSE(cpu.memory.known);
    EXPECT_FALSE(cpu.pci_bus_id.has_value());

    const auto& metal = devices[1];
    EXPECT_EQ(metal.registry, "MTL");
    EXPECT_EQ(metal.index, 0);
    EXPECT_EQ(metal.display, "Apple M9");
    EXPECT_EQ(metal.type, "GPU");
    EXPECT_EQ(metal.backend, "metal");
    EXPECT_EQ(metal.name, "MTL0");
    EXPECT_EQ(metal.description, "Apple M9");
    EXPECT_FALSE(metal.async);

    EXPECT_EQ(devices[2].display, "BLAS");  // no description: the name
    // An empty string marks a registry that no requestable back end stands for.
    EXPECT_EQ(devices[2].backend, "");
    EXPECT_EQ(devices[2].type, "ACCEL");
    // The index restarts in each registry: the fifth entry of the list is Vulkan's second device,
    // hence 1.
    EXPECT_EQ(devices[4].index, 1);
    EXPECT_EQ(devices[4].type, "IGPU");
    EXPECT_EQ(devices[4].backend, "vulkan");
    EXPECT_EQ(devices[5].registry, "<unnamed>");
    EXPECT_EQ(devices[5].display, "");
    EXPECT_EQ(devices[5].type, "UNKNOWN");

    EXPECT_EQ(describe_backend_device(devices[5]), "<unnamed>:0 [UNKNOWN]");
    EXPECT_EQ(describe_backend_device(metal), "MTL:0 \"Apple M9\" [GPU]");
}

TEST_F(FakeRegistryTest, ListWithDetails) {
    const auto devices = list_backend_devices(true);
    ASSERT_EQ(devices.size(), 6u);
    const auto& metal = devices[1];
    EXPECT_TRUE(metal.memory.known);
    EXPECT_EQ(metal.memory.total_bytes, 8 * k_gib);
    EXPECT_EQ(metal.memory.free_bytes, 6 * k_gib);
    // Used memory is total minus free: 8 GiB - 6 GiB = 2 GiB.
    EXPECT_EQ(metal.memory.used_bytes, 2 * k_gib);
    EXPECT_FALSE(metal.pci_bus_id.has_value());  // empty id
    EXPECT_TRUE(metal.async);
    EXPECT_FALSE(metal.host_buffer);
    EXPECT_TRUE(metal.buffer_from_host_ptr);
    EXPECT_TRUE(metal.events);

    const auto& vulkan = devices[3];
    EXPECT_EQ(vulkan.pci_bus_id, std::optional<std::string>("0000:03:00.0"));
    EXPECT_FALSE(vulkan.memory.known);  // free above total
    // The BLAS device sets no memory figures, and a total of zero is treated as unknown, not as a
    // full device.
    EXPECT_FALSE(devices[2].memory.known);  // total 0

    // The CPU device reports all memory as free; the listing uses the host's own figure.
    const auto& cpu = devices[0];
    ASSERT_TRUE(cpu.memory.known);
    std::size_t free = 0;
    std::size_t total = 0;
    // Only the total is compared with ggml's figure; the free value read here is not used.
    ggml_backend_dev_memory(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), &free, &total);
    EXPECT_EQ(cpu.memory.total_bytes, total);
    EXPECT_LT(cpu.memory.free_bytes, total);
    EXPECT_EQ(cpu.memory.used_bytes, total - cpu.memory.free_bytes);
    std::ifstream meminfo("/proc/meminfo");
    std::stringstream text;
    text << meminfo.rdbuf();
    std::string line;
    std::uint64_t available_kib = 0;
    while (std::getline(text, line)) {
        // sscanf returns 1 only on the line that starts with this label and holds a number, so the
        // loop passes over the other lines.
        if (std::sscanf(line.c_str(), "MemAvailable: %lu kB", &available_kib) == 1) {
            break;
        }
    }
    const double available = static_cast<double>(available_kib) * 1024.0;
    // Available memory moves between the two readings, so they may differ by 5% of the total,
    // about 0.8 GiB on a 16 GiB host.
    EXPECT_NEAR(static_cast<double>(cpu.memory.free_bytes), available, 0.05 * static_cast<double>(total));
}

// A query that cannot be answered returns an unknown record and does not throw: index 3 is out of
// range, and Vulkan device 0 reports more free than total. CPU and best requests are unknown here
// too, although the detailed listing does give CPU figures.
TEST_F(FakeRegistryTest, QueryBackendMemory) {
    const BackendMemoryInfo metal = query_backend_memory({BackendType::metal, 0, 0, ""});
    EXPECT_TRUE(metal.known);
    EXPECT_EQ(metal.free_bytes, 6 * k_gib);
    EXPECT_FALSE(query_backend_memory({BackendType::metal, 3, 0, ""}).known);
    EXPECT_FALSE(query_backend_memory({BackendType::cpu, 0, 0, ""}).known);
    EXPECT_FALSE(query_backend_memory({BackendType::best, 0, 0, ""}).known);
    EXPECT_FALSE(query_backend_memory({BackendType::vulkan, 0, 0, ""}).known);
    EXPECT_FALSE(query_backend_memory(nullptr, 0).known);

    BackendPtr backend(registries().metal.make_backend(0));
    // The index 7 does not exist in MTL. The figures still arrive, because a live back end is
    // asked about its own device.
    const BackendMemoryInfo own = query_backend_memory(backend.get(), 7);
    EXPECT_TRUE(own.known);
    EXPECT_EQ(own.total_bytes, 8 * k_gib);
}

// Once the context exists, the best request has become a concrete device, so the snapshot has
// figures where query_backend_memory with BackendType::best has none.
TEST_F(FakeRegistryTest, BestExecutionContextReportsTheChosenDevice) {
    ExecutionContext best({BackendType::best, 0, 0, ""});
    EXPECT_EQ(best.backend_type(), BackendType::metal);
    EXPECT_FALSE(best.uses_host_graph_plan());
    const BackendMemoryInfo memory = best.memory_snapshot();
    EXPECT_TRUE(memory.known);
    EXPECT_EQ(memory.free_bytes, 6 * k_gib);

    ExecutionContext cpu({BackendType::cpu, 0, 0, ""});
    EXPECT_FALSE(cpu.memory_snapshot().known);
}

// The leaf x is not a node, so the scale is node 0 and the GELU node 1, as the message says. A
// unary node is reported with its function, since 'UNARY' alone would not tell which one is
// refused.
TEST_F(FakeRegistryTest, UnsupportedUnaryOperationIsNamed) {
    GgmlContextPtr owner = testing::make_graph_context(16);
    ggml_context* ctx = owner.get();
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* scaled = ggml_scale(ctx, x, 2.0f);
    ggml_tensor* act = ggml_gelu(ctx, scaled);
    ggml_set_name(act, "act");
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, act);

    BackendPtr metal(registries().metal.make_backend(0));
    expect_error([&] { validate_backend_graph_supported(metal.get(), graph, "vocoder"); },
                 "vocoder contains unsupported backend op 'UNARY/GELU' at node 1 tensor 'act'");
    // The same graph passes on the real CPU back end, so the refusal above comes from the fake
    // device's rule and not from the graph.
    BackendPtr cpu = init_backend({BackendType::cpu, 0, 0, ""});
    EXPECT_NO_THROW(validate_backend_graph_supported(cpu.get(), graph, "vocoder"));
}

}  // namespace
}  // namespace engine::core
