// The optional CUDA-family calls, against fake CUDA, MUSA and ROCm registries.
#include "engine/core/cuda_backend_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "tests/engine/core/fake_backend_registry.h"
#include "tests/support/expected_error.h"

namespace engine::core {
namespace {

using ::testing::ElementsAre;
using testing::FakeBackendRegistry;
using testing::fake_device;

// The fake exports are plain function pointers and can't capture anything, so they record their
// calls in this shared log.
std::vector<std::string>& calls() {
    static std::vector<std::string> log;
    return log;
}

// Only its address matters: it serves as the stream handle that the fakes return and, cast, as a
// graph pointer.
int stream_token = 0;

// The unary plus turns each lambda into a function pointer. The stream getter writes no log entry,
// so a test checks it by its return value.
void export_all(FakeBackendRegistry& reg) {
    reg.export_function("ggml_backend_cuda_trim_pools", +[](ggml_backend_t) { calls().push_back("trim"); });
    reg.export_function("ggml_backend_cuda_set_stream_priority",
                        +[](ggml_backend_t, int priority) { calls().push_back("priority " + std::to_string(priority)); });
    reg.export_function("ggml_backend_cuda_set_round_bf16_fusion",
                        +[](ggml_backend_t, bool enabled) { calls().push_back(enabled ? "bf16 on" : "bf16 off"); });
    reg.export_function("ggml_backend_cuda_get_stream", +[](ggml_backend_t) -> void* { return &stream_token; });
    reg.export_function("ggml_backend_cuda_clear_graph", +[](ggml_backend_t, ggml_cgraph*) { calls().push_back("clear"); });
}

// Each fake registry has one device. The bare one is given no functions, while the Metal one gets
// the full set, so tests can tell a refusal by registry name from a missing export.
struct Registries {
    FakeBackendRegistry cuda{"CUDA", {fake_device("CUDA0", "Fake CUDA")}};
    FakeBackendRegistry musa{"MUSA", {fake_device("MUSA0", "Fake MUSA")}};
    FakeBackendRegistry rocm{"ROCm", {fake_device("ROCm0", "Fake ROCm")}};
    FakeBackendRegistry bare{"CUDA", {fake_device("CUDA9", "No exports")}};  // same name, no functions
    FakeBackendRegistry metal{"MTL", {fake_device("MTL0", "Fake Metal")}};

    Registries() {
        export_all(cuda);
        export_all(musa);
        export_all(rocm);
        export_all(metal);  // exported, but the registry is not of the CUDA family
    }
};

// Built on first use and kept until the program ends, so the registries outlive the backends that
// tests make from them.
Registries& registries() {
    static Registries instance;
    return instance;
}

class CudaBackendCallsTest : public ::testing::Test {
protected:
    // The log is shared by all tests, so entries of an earlier one would otherwise spoil the
    // comparisons.
    void SetUp() override { calls().clear(); }

    static BackendPtr backend_of(FakeBackendRegistry& reg) { return BackendPtr(reg.make_backend(0)); }
    static ggml_cgraph* graph() { return reinterpret_cast<ggml_cgraph*>(&stream_token); }  // never dereferenced
};

// ElementsAre checks the order too, and the arguments are part of the log text, so this also shows
// that the priority and the flag arrive unchanged.
TEST_F(CudaBackendCallsTest, CudaRegistryGetsEveryCall) {
    BackendPtr cuda = backend_of(registries().cuda);
    trim_backend_pools(cuda.get());
    set_backend_stream_priority(cuda.get(), -2);
    set_backend_round_bf16_fusion(cuda.get(), true);
    release_backend_graph_resources(cuda.get(), graph(), true);
    EXPECT_EQ(backend_cuda_stream(cuda.get()), &stream_token);
    EXPECT_THAT(calls(), ElementsAre("trim", "priority -2", "bf16 on", "clear"));
}

// The ROCm registry does export the fusion switch, so its absence from the log comes from the
// registry name. MUSA gets the call, with its false passed on.
TEST_F(CudaBackendCallsTest, RocmSkipsTheBf16Fusion) {
    BackendPtr rocm = backend_of(registries().rocm);
    BackendPtr musa = backend_of(registries().musa);
    set_backend_round_bf16_fusion(rocm.get(), true);
    set_backend_round_bf16_fusion(musa.get(), false);
    trim_backend_pools(rocm.get());
    EXPECT_EQ(backend_cuda_stream(rocm.get()), &stream_token);
    EXPECT_THAT(calls(), ElementsAre("bf16 off", "trim"));
}

// Metal exports all the functions here, so an empty log shows that the registry name is checked
// and not just the presence of an export. The stream lookup answers null for these backends
// instead of throwing.
TEST_F(CudaBackendCallsTest, OtherBackEndsAreLeftAlone) {
    BackendPtr metal = backend_of(registries().metal);
    BackendPtr cpu = init_backend({BackendType::cpu, 0, 0, ""});
    for (ggml_backend_t backend : {metal.get(), cpu.get(), static_cast<ggml_backend_t>(nullptr)}) {
        trim_backend_pools(backend);
        set_backend_stream_priority(backend, 1);
        set_backend_round_bf16_fusion(backend, true);
        release_backend_graph_resources(backend, graph(), true);
        EXPECT_EQ(backend_cuda_stream(backend), nullptr);
    }
    EXPECT_TRUE(calls().empty());
}

// Trimming and graph release are optional, so a missing export is passed over in silence. The
// stream lookup has to return something, and for a CUDA backend it throws when it can't.
TEST_F(CudaBackendCallsTest, MissingFunctions) {
    BackendPtr bare = backend_of(registries().bare);
    trim_backend_pools(bare.get());
    release_backend_graph_resources(bare.get(), graph(), true);
    EXPECT_TRUE(calls().empty());
    test_support::expect_error([&] { backend_cuda_stream(bare.get()); }, "CUDA backend stream lookup failed: backend does not export ggml_backend_cuda_get_stream");

    BackendPtr detached = backend_of(registries().cuda);
    // The device is taken away only for the lookup and put back afterwards, so the backend is
    // complete again when its owner frees it.
    ggml_backend_dev_t device = detached->device;
    detached->device = nullptr;
    test_support::expect_error([&] { backend_cuda_stream(detached.get()); }, "CUDA backend stream lookup failed: backend has no device");
    detached->device = device;
}

// Either a false switch or a null graph is enough to suppress the call.
TEST_F(CudaBackendCallsTest, GraphReleaseNeedsAGraphAndTheSwitch) {
    BackendPtr cuda = backend_of(registries().cuda);
    release_backend_graph_resources(cuda.get(), graph(), false);
    release_backend_graph_resources(cuda.get(), nullptr, true);
    EXPECT_TRUE(calls().empty());
}

// This overload trusts the type it is given. The Metal and CUDA registries both export the clear
// function, so the types cuda and hip reach it on either backend, while the type metal stops it
// even on a CUDA one.
TEST_F(CudaBackendCallsTest, GraphReleaseByType) {
    BackendPtr metal = backend_of(registries().metal);
    BackendPtr cuda = backend_of(registries().cuda);
    // The type decides, not the registry name.
    release_backend_graph_resources(BackendType::cuda, metal.get(), graph(), true);
    release_backend_graph_resources(BackendType::hip, cuda.get(), graph(), true);
    release_backend_graph_resources(BackendType::metal, cuda.get(), graph(), true);
    release_backend_graph_resources(BackendType::cuda, cuda.get(), graph(), false);
    release_backend_graph_resources(BackendType::cuda, cuda.get(), nullptr, true);
    release_backend_graph_resources(BackendType::cuda, nullptr, graph(), true);
    // Two entries, from the first two calls; the other four each fail one condition: the type, the
    // switch, the graph or the backend.
    EXPECT_THAT(calls(), ElementsAre("clear", "clear"));
}

TEST_F(CudaBackendCallsTest, HipBuffers) {
    // A buffer type like the CPU one, but belonging to the ROCm device.
    ggml_backend_buffer_type rocm_buft = *ggml_backend_cpu_buffer_type();
    rocm_buft.device = registries().rocm.device(0);
    ggml_backend_buffer_type cuda_buft = *ggml_backend_cpu_buffer_type();
    cuda_buft.device = registries().cuda.device(0);
    ggml_backend_buffer_type no_device = *ggml_backend_cpu_buffer_type();
    // A buffer type need not belong to a device, and the query must then answer false instead of
    // following the null pointer.
    no_device.device = nullptr;

    // A buffer keeps a pointer to its type, so the local copies above must stay alive until the
    // buffers are freed.
    ggml_backend_buffer_t rocm = ggml_backend_buft_alloc_buffer(&rocm_buft, 64);
    ggml_backend_buffer_t cuda = ggml_backend_buft_alloc_buffer(&cuda_buft, 64);
    ggml_backend_buffer_t orphan = ggml_backend_buft_alloc_buffer(&no_device, 64);
    EXPECT_TRUE(is_hip_buffer(rocm));
    EXPECT_FALSE(is_hip_buffer(cuda));
    EXPECT_FALSE(is_hip_buffer(orphan));
    ggml_backend_buffer_free(rocm);
    ggml_backend_buffer_free(cuda);
    ggml_backend_buffer_free(orphan);
}

}  // namespace
}  // namespace engine::core
