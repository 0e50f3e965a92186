/*
 * Small ggml graphs are run and validated here against the CPU back end and against fake devices
 * that wrap it. The compute tests follow a graph from creation through an optional plan to its
 * result, including null arguments and the moving of a plan between records. The validation tests
 * build graphs without running them and compare the whole error text, so node order and tensor
 * names are part of what they check. RepackBufferTest keeps a quantised weight in the CPU's repack
 * buffer, and what it expects depends on the CPU target of the build.
 */
#include "engine/core/backend_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/execution_context.h"
#include "tests/engine/core/fake_backend_registry.h"
#include "tests/engine/core/core_test_support.h"
#include "tests/engine/tensor-ext/build_cpu_target.h"

namespace engine::core {
namespace {

using testing::expect_error;

// out = (a + b) * c, element-wise, with its inputs allocated on the back end.
struct SmallGraph {
    // The context must stay the first member, because the initialisers below create their tensors
    // in it. The buffer is last and is therefore freed before the context whose tensors point into
    // it.
    GgmlContextPtr ctx = testing::make_graph_context();
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor* b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor* c = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    // For the first element this gives (1 + 10) * 2 = 22.
    ggml_tensor* out = ggml_mul(ctx.get(), ggml_add(ctx.get(), a, b), c);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    BackendBufferPtr buffer;

    // Allocation covers the tensors that exist in the context at that moment, the sum and the
    // output included. The inputs can be filled only afterwards, since before it they have no
    // memory.
    explicit SmallGraph(ggml_backend_t backend) {
        ggml_build_forward_expand(graph, out);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
        set(a, {1, 2, 3, 4});
        set(b, {10, 20, 30, 40});
        set(c, {2, 2, 2, 2});
    }
    // The byte count comes from the vector, so it must not hold more values than the tensor, which
    // has four here.
    static void set(ggml_tensor* t, std::vector<float> values) {
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    // Reads through the back end instead of the data pointer, so it works for the fake device as
    // well as for the CPU.
    std::vector<float> result() const {
        std::vector<float> values(4);
        ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
        return values;
    }
};

const std::vector<float> k_expected = {22, 44, 66, 88};

// Runs one graph first with a plan and then without. Freeing takes the plan variable by reference
// and sets it to null, which is why a second call on it does nothing.
TEST(BackendGraph, ComputeThroughAPlanOrDirectly) {
    BackendPtr cpu = init_backend({BackendType::cpu, 0, 0, ""});
    SmallGraph g(cpu.get());
    ggml_backend_graph_plan_t plan = create_backend_graph_plan_if_host(cpu.get(), g.graph);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(compute_backend_graph(cpu.get(), g.graph, plan, "small"), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g.result(), k_expected);
    free_backend_graph_plan(cpu.get(), plan);
    EXPECT_EQ(plan, nullptr);
    free_backend_graph_plan(cpu.get(), plan);  // a null plan is left alone

    // The new factor changes the expected output to a + b. With the old one, values left over from
    // the first run would pass as a result.
    SmallGraph::set(g.c, {1, 1, 1, 1});
    EXPECT_EQ(compute_backend_graph(cpu.get(), g.graph, nullptr), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g.result(), (std::vector<float>{11, 22, 33, 44}));

    // A missing back end or graph is reported through the status, or as a null plan, and not by an
    // exception.
    EXPECT_EQ(compute_backend_graph(nullptr, g.graph, nullptr), GGML_STATUS_FAILED);
    EXPECT_EQ(compute_backend_graph(cpu.get(), nullptr, nullptr), GGML_STATUS_FAILED);
    EXPECT_EQ(create_backend_graph_plan_if_host(nullptr, g.graph), nullptr);
    EXPECT_EQ(create_backend_graph_plan_if_host(cpu.get(), nullptr), nullptr);
}

// A device back end gets no plan and computes the graph directly. The registry is used without
// being registered with ggml, and it is declared first so that it outlives the back end made from
// it.
TEST(BackendGraph, NoPlanForDeviceBackends) {
    testing::FakeBackendRegistry metal{"MTL", {testing::fake_device("MTL0", "Fake Metal")}};
    BackendPtr backend(metal.make_backend(0));
    SmallGraph g(backend.get());
    EXPECT_EQ(create_backend_graph_plan_if_host(backend.get(), g.graph), nullptr);
    EXPECT_EQ(compute_backend_graph(backend.get(), g.graph, nullptr), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g.result(), k_expected);
}

TEST(BackendGraph, HostGraphPlanOfAnExecutionContext) {
    ExecutionContext context({BackendType::cpu, 0, 2, ""});
    SmallGraph g(context.backend());
    HostGraphPlan plan;
    prepare_host_graph_plan(context, g.graph, plan);
    ASSERT_NE(plan.plan, nullptr);
    // The record keeps the back end beside the plan, because freeing a plan needs the back end
    // that made it.
    EXPECT_EQ(plan.backend, context.backend());
    // The second round shows that one plan serves repeated runs.
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(compute_graph(context, g.graph, plan, "small"), GGML_STATUS_SUCCESS);
        EXPECT_EQ(g.result(), k_expected);
    }
    // Re-preparing replaces the plan; a moved record takes it along.
    prepare_host_graph_plan(context, g.graph, plan);
    // After the move the source holds neither plan nor back end, so only the new record has
    // something to free.
    HostGraphPlan moved = std::move(plan);
    EXPECT_EQ(plan.plan, nullptr);
    EXPECT_EQ(plan.backend, nullptr);
    EXPECT_EQ(compute_graph(context, g.graph, moved), GGML_STATUS_SUCCESS);
    moved.reset();
    EXPECT_EQ(moved.plan, nullptr);
    EXPECT_EQ(compute_graph(context, g.graph, moved), GGML_STATUS_SUCCESS);  // without a plan
    EXPECT_EQ(compute_graph(context, nullptr, moved), GGML_STATUS_FAILED);
}

// The scale is node 0 and is supported, so the check must go past it and name node 1. The test
// covers an empty tensor name, the default graph label and a label given by the caller.
TEST(BackendGraph, UnsupportedNodeIsNamed) {
    BackendPtr cpu = init_backend({BackendType::cpu, 0, 0, ""});
    GgmlContextPtr ctx = testing::make_graph_context();
    // The CPU cannot multiply an F32 weight by F16 activations.
    ggml_tensor* weight = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 4);
    ggml_tensor* input = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 8, 2);
    ggml_tensor* scaled = ggml_scale(ctx.get(), weight, 0.5f);
    ggml_set_name(scaled, "scaled");
    ggml_tensor* product = ggml_mul_mat(ctx.get(), scaled, input);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, product);
    ggml_set_name(product, "");  // ggml names unnamed nodes when it builds the graph

    expect_error([&] { validate_backend_graph_supported(cpu.get(), graph); },
                 "graph contains unsupported backend op 'MUL_MAT' at node 1 tensor '<unnamed>'");
    ggml_set_name(product, "mm");
    expect_error([&] { validate_backend_graph_supported(cpu.get(), graph, "decoder"); },
                 "decoder contains unsupported backend op 'MUL_MAT' at node 1 tensor 'mm'");
    expect_error([&] { validate_backend_graph_supported(nullptr, graph); },
                 "Cannot validate backend graph support for null backend or graph");
    expect_error([&] { validate_backend_graph_with_cpu_extra_buffers(cpu.get(), nullptr); },
                 "Cannot validate backend graph support for null backend or graph");
}

// Every byte of a buffer becomes zero, whether its workers share it in pieces (sizes around a
// whole number of pieces and a ragged end, any thread count) or the back end clears it alone (a
// small buffer); a null buffer is left alone.
TEST(BackendGraph, ClearBufferZeroesEveryByte) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::int32_t threads;
    };
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // If a piece is 8 MiB, as the second case's name implies, 17 MiB + 123 bytes makes three
    // pieces with a short last one for eight workers, and 40 MiB + 5 bytes makes six pieces for
    // three.
    const Case cases[] = {
        {"small, the back end alone", kMiB + 3, 4},
        {"two pieces exactly, one per worker", 16 * kMiB, 2},
        {"pieces and a ragged end, more workers than pieces", 17 * kMiB + 123, 8},
        {"pieces over fewer workers", 40 * kMiB + 5, 3},
        {"a worker per processor", 24 * kMiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackendBufferPtr buffer(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), c.bytes));
        ASSERT_NE(buffer, nullptr);
        // The buffer may be larger than the request, so the test fills, clears and counts the size
        // it reports.
        const std::size_t size = ggml_backend_buffer_get_size(buffer.get());
        ASSERT_GE(size, c.bytes);
        auto* bytes = static_cast<unsigned char*>(ggml_backend_buffer_get_base(buffer.get()));
        // A pattern that is not zero, so a byte the clearing skips lowers the count below.
        std::fill(bytes, bytes + size, 0xA5);
        clear_buffer(buffer.get(), c.threads);
        EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size));
    }
    clear_buffer(nullptr, 4);
}

// Compares names by content and returns null when none matches; the fixture takes null to mean
// that this CPU offers no such buffer.
ggml_backend_buffer_type_t find_buffer_type(const std::vector<ggml_backend_buffer_type_t>& types, const char* name) {
    for (ggml_backend_buffer_type_t buft : types) {
        if (std::string(ggml_backend_buft_name(buft)) == name) {
            return buft;
        }
    }
    return nullptr;
}

// Holds a Q4_0 weight in the repack buffer and a separate context for the graph of each test. The
// weight has its own context so that allocate_inputs gives ordinary CPU memory to the test's
// tensors only.
class RepackBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_ = init_backend({BackendType::cpu, 0, 0, ""});
        // The build's kernels interleave Q4_0 weights on x86 with AVX2 and on arm64 with dot
        // products; a portable build's take the weight as it is, and the CPU cannot multiply by
        // it from the repack buffer.
        repacks_q4_0_ = build_cpu_target::repacks_q4_0();
        repack_ = find_buffer_type(cpu_extra_buffer_types(cpu_.get()), "CPU_REPACK");
        if (repack_ == nullptr) {
            // A missing repack buffer is an error only where the build should have the kernels.
            // Elsewhere the test is skipped, and its body does not run with the null members.
            ASSERT_FALSE(repacks_q4_0_) << "the CPU back end offers no repack buffer on CPU target "
                                        << QUILLMARSH_CPU_TARGET_NAME;
            GTEST_SKIP() << "this CPU offers no repacked weights";
        }
        // A Q4_0 weight of 16 rows of 64, held in the repack buffer.
        weight_ctx_ = testing::make_graph_context(4);
        // Q4_0 stores 32 values to a block, so each row of 64 is two whole blocks.
        weight_ = ggml_new_tensor_2d(weight_ctx_.get(), GGML_TYPE_Q4_0, 64, 16);
        ggml_set_name(weight_, "w");
        // The repack buffer sets up the tensor during this allocation and leaves its chosen layout
        // in the weight's extra field, which a later test reads.
        weight_buffer_.reset(ggml_backend_alloc_ctx_tensors_from_buft(weight_ctx_.get(), repack_));
        ASSERT_TRUE(weight_buffer_);
        ctx_ = testing::make_graph_context();
    }

    // Call this after the graph is built: a tensor added to ctx_ later would get no memory from
    // it.
    void allocate_inputs() { input_buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), cpu_.get())); }

    // Members are destroyed in reverse order, so each buffer goes before its context and the back
    // end goes last.
    BackendPtr cpu_;
    ggml_backend_buffer_type_t repack_ = nullptr;
    bool repacks_q4_0_ = false;
    GgmlContextPtr weight_ctx_;
    ggml_tensor* weight_ = nullptr;
    BackendBufferPtr weight_buffer_;
    GgmlContextPtr ctx_;
    BackendBufferPtr input_buffer_;
};

// The fake wraps the CPU device, yet it gets no extra buffer types, and neither does a null back
// end.
TEST_F(RepackBufferTest, ExtraBufferTypesOnlyForTheCpu) {
    testing::FakeBackendRegistry metal{"MTL", {testing::fake_device("MTL0", "Fake Metal")}};
    BackendPtr gpu(metal.make_backend(0));
    EXPECT_TRUE(cpu_extra_buffer_types(gpu.get()).empty());
    EXPECT_TRUE(cpu_extra_buffer_types(nullptr).empty());
}

// A view addresses the weight by plain row offsets, which do not hold for an interleaved layout.
// The view is node 0, so the error falls there and not on the scale that uses it.
TEST_F(RepackBufferTest, ViewOfARepackedWeightIsRefused) {
    ggml_tensor* row = ggml_view_1d(ctx_.get(), weight_, 64, 0);
    ggml_set_name(row, "row");
    ggml_tensor* out = ggml_scale(ctx_.get(), row, 2.0f);
    ggml_cgraph* graph = ggml_new_graph(ctx_.get());
    ggml_build_forward_expand(graph, out);
    expect_error([&] { validate_backend_graph_with_cpu_extra_buffers(cpu_.get(), graph, "talker"); },
                 "talker views weight 'w', held in a CPU_REPACK buffer, at node 0 tensor 'row'");
}

TEST_F(RepackBufferTest, NonContiguousInputIsRefused) {
    ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, 3, 64);
    // The transpose turns 3 x 64 into 64 x 3, which fits the weight's rows of 64. It only swaps
    // the strides, so the values of a row are not adjacent in memory. As the transpose is node 0,
    // the product is node 1.
    ggml_tensor* product = ggml_mul_mat(ctx_.get(), weight_, ggml_transpose(ctx_.get(), x));
    ggml_set_name(product, "mm");
    ggml_cgraph* graph = ggml_new_graph(ctx_.get());
    ggml_build_forward_expand(graph, product);
    allocate_inputs();
    expect_error([&] { validate_backend_graph_with_cpu_extra_buffers(cpu_.get(), graph); },
                 "graph multiplies a non-contiguous input by weight 'w', held in a CPU_REPACK buffer, at node 1 tensor 'mm'");
}

// The buffer names the interleaved layout it chose for the weight exactly where the build's
// kernels have one.
TEST_F(RepackBufferTest, WeightIsInterleavedWhereTheBuildsKernelsAre) {
    EXPECT_EQ(weight_->extra != nullptr, repacks_q4_0_) << "CPU target " << QUILLMARSH_CPU_TARGET_NAME;
}

TEST_F(RepackBufferTest, ContiguousMultiplicationPasses) {
    // The same shape as the transposed input of NonContiguousInputIsRefused, but laid out in
    // order, so contiguity is the only difference between the two inputs.
    ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, 64, 3);
    ggml_tensor* product = ggml_mul_mat(ctx_.get(), weight_, x);
    ggml_cgraph* graph = ggml_new_graph(ctx_.get());
    ggml_build_forward_expand(graph, product);
    allocate_inputs();
    if (repacks_q4_0_) {
        EXPECT_NO_THROW(validate_backend_graph_with_cpu_extra_buffers(cpu_.get(), graph));
    } else {
        // Weight and input are leaves, which makes the product node 0. It was given no name, so
        // ggml called it 'node_0' when the graph was built.
        expect_error([&] { validate_backend_graph_with_cpu_extra_buffers(cpu_.get(), graph); },
                     "graph contains unsupported backend op 'MUL_MAT' at node 0 tensor 'node_0'");
    }
}

// The last two arguments are the row length and the row count of the weight to be tried. The probe
// answers false for sizes and pointers it cannot use, so a caller can ask about a weight before
// creating it.
TEST_F(RepackBufferTest, MatmulWeightProbe) {
    ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(cpu_.get());
    EXPECT_TRUE(buffer_type_supports_matmul_weight(cpu_.get(), plain, GGML_TYPE_F32, 64, 16));
    EXPECT_EQ(buffer_type_supports_matmul_weight(cpu_.get(), repack_, GGML_TYPE_Q4_0, 64, 16), repacks_q4_0_);
    // The repack buffer holds only types and row counts its kernels interleave.
    EXPECT_FALSE(buffer_type_supports_matmul_weight(cpu_.get(), repack_, GGML_TYPE_F32, 64, 16));
    EXPECT_FALSE(buffer_type_supports_matmul_weight(cpu_.get(), repack_, GGML_TYPE_Q4_0, 64, 3));

    // A Q4_0 row must be a multiple of 32 values, and 33 leaves one over.
    EXPECT_FALSE(buffer_type_supports_matmul_weight(cpu_.get(), plain, GGML_TYPE_Q4_0, 33, 16));  // not whole blocks
    EXPECT_FALSE(buffer_type_supports_matmul_weight(cpu_.get(), plain, GGML_TYPE_F32, 64, 0));
    EXPECT_FALSE(buffer_type_supports_matmul_weight(cpu_.get(), plain, GGML_TYPE_F32, 0, 16));
    EXPECT_FALSE(buffer_type_supports_matmul_weight(cpu_.get(), nullptr, GGML_TYPE_F32, 64, 16));
    EXPECT_FALSE(buffer_type_supports_matmul_weight(nullptr, plain, GGML_TYPE_F32, 64, 16));
}

}  // namespace
}  // namespace engine::core
