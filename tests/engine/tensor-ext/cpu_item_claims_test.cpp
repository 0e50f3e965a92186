#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-snake.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

// The attention, direct-convolution and SnakeBeta nodes hand out their work items from a counter kept in
// the node, which each run must leave ready for the next. The same node run again and again
// (new inputs each time, the thread count changing between runs, as a graph reused for every
// solver step runs it) must compute all of its output every time: a run that found the items
// still claimed from the one before would leave that run's values in place. Matrix products hand
// out their chunks of weight rows from counters kept in the thread pool, one per thread, which
// every product must find ready whichever product, thread count or compute path came before.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;
constexpr auto fill = tensor_ext_test::fill_normal;


std::vector<float> values_of(const ggml_tensor* t) {
    const float* data = static_cast<const float*>(t->data);
    return std::vector<float>(data, data + ggml_nelements(t));
}

// A node over inputs it names; `build` makes one in a context, returning the node and its inputs.
struct NodeUnderTest {
    ggml_tensor* node;
    std::vector<ggml_tensor*> inputs;
};

TEST(CpuItemClaims, EveryRunOfANodeComputesAllOfItsItems) {
    struct Case {
        std::string name;
        std::function<NodeUnderTest(ggml_context*)> build;
    };
    const std::vector<Case> cases = {
        {"attention at the flow decoder's shape",
         [](ggml_context* ctx) {
             ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8 * 64, 100, 2);
             ggml_tensor* keys_t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 100, 64, 8, 2);
             ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8 * 64, 100, 2);
             return NodeUnderTest{ggml_cpu_attention(ctx, q, keys_t, v, nullptr, 0.125f), {q, keys_t, v}};
         }},
        {"attention scores",
         [](ggml_context* ctx) {
             ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3 * 5, 29, 2);
             ggml_tensor* keys_t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 13, 5, 3, 2);
             return NodeUnderTest{ggml_cpu_attention_scores(ctx, q, keys_t), {q, keys_t}};
         }},
        {"attention values",
         [](ggml_context* ctx) {
             ggml_tensor* p = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 13, 29, 3, 2);
             ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3 * 5, 13, 2);
             return NodeUnderTest{ggml_cpu_attention_values(ctx, p, v), {p, v}};
         }},
        {"causal convolution with a bias",
         [](ggml_context* ctx) {
             ggml_tensor* kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 40, 70);
             ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 150, 40, 2);
             ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 70);
             return NodeUnderTest{ggml_cpu_conv_1d_direct(ctx, kernel, x, bias, 1, 2), {kernel, x, bias}};
         }},
        {"frames as channels of a one-tap convolution (a linear layer)",
         [](ggml_context* ctx) {
             ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 64, 300);
             ggml_tensor* weight_t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 200, 64, 1);
             return NodeUnderTest{ggml_cpu_conv_1d_direct(ctx, x, weight_t, nullptr, 1, 0), {x, weight_t}};
         }},
        {"transposed convolution, an upsampling stage",
         [](ggml_context* ctx) {
             ggml_tensor* kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 11, 24, 40);
             ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 150, 40);
             ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24);
             return NodeUnderTest{ggml_cpu_conv_transpose_1d_direct(ctx, kernel, x, bias, 5, 149 * 5 + 11),
                                  {kernel, x, bias}};
         }},
        {"SnakeBeta over rows longer than one item",
         [](ggml_context* ctx) {
             ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5000, 7, 2);
             ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
             ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
             return NodeUnderTest{ggml_cpu_snake_beta(ctx, x, a, b), {x, a, b}};
         }},
    };
    // More threads than some nodes have items, one thread, and back.
    const std::vector<int> runs = {3, 8, 1, 4, 4, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{64} << 20);
        const NodeUnderTest reused = c.build(ctx.get());
        std::mt19937 rng(17);
        for (std::size_t run = 0; run < runs.size(); ++run) {
            SCOPED_TRACE("run " + std::to_string(run) + " on " + std::to_string(runs[run]) + " threads");
            for (ggml_tensor* input : reused.inputs) fill(input, rng);
            compute(ctx.get(), reused.node, runs[run]);
            // A node run once, on the same inputs.
            const NodeUnderTest fresh = c.build(ctx.get());
            for (std::size_t i = 0; i < fresh.inputs.size(); ++i) {
                std::memcpy(fresh.inputs[i]->data, reused.inputs[i]->data, ggml_nbytes(reused.inputs[i]));
            }
            compute(ctx.get(), fresh.node, 1);
            const std::vector<float> got = values_of(reused.node);
            const std::vector<float> expected = values_of(fresh.node);
            ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        }
    }
}

// Quantizes standard normal values into a weight tensor of type q8_0, f16 or f32.
void fill_weights(ggml_tensor* t, std::mt19937& rng) {
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : values) v = normal(rng);
    ggml_quantize_chunk(t->type, values.data(), t->data, 0, t->ne[1], t->ne[0], nullptr);
}

TEST(CpuItemClaims, EveryProductOnAKeptPoolComputesAllOfItsRows) {
    struct Product {
        ggml_type type;
        std::int64_t in, rows, columns;
    };
    // Weight rows in many chunks and in one chunk per thread, fewer rows than threads, two
    // columns, and the weight types whose products of a column split the rows alone.
    const std::vector<Product> products = {
        {GGML_TYPE_Q8_0, 1024, 4096, 1}, {GGML_TYPE_Q8_0, 256, 72, 1}, {GGML_TYPE_Q8_0, 64, 5, 1},
        {GGML_TYPE_Q8_0, 512, 600, 2},   {GGML_TYPE_F16, 512, 700, 1}, {GGML_TYPE_F32, 96, 300, 1},
    };
    auto ctx = make_context(size_t{64} << 20);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    std::vector<ggml_tensor*> weights, columns, outputs;
    for (const Product& p : products) {
        weights.push_back(ggml_new_tensor_2d(ctx.get(), p.type, p.in, p.rows));
        columns.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, p.in, p.columns));
        outputs.push_back(ggml_mul_mat(ctx.get(), weights.back(), columns.back()));
        ggml_build_forward_expand(graph, outputs.back());
    }
    // One pool for every run, as a back end keeps one: the counters outlive each compute. More
    // threads than there are homes share them.
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(70);
    ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
    const std::vector<int> runs = {3, 8, 1, 4, 4, 2, 70, 8, 1};
    std::mt19937 rng(23);
    for (std::size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " on " + std::to_string(runs[run]) + " threads");
        for (ggml_tensor* w : weights) fill_weights(w, rng);
        for (ggml_tensor* c : columns) fill(c, rng);
        ggml_cplan plan = ggml_graph_plan(graph, runs[run], pool);
        std::vector<std::uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ASSERT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
        for (std::size_t i = 0; i < products.size(); ++i) {
            SCOPED_TRACE("product " + std::to_string(i));
            // The same product alone, on a pool of its own.
            ggml_tensor* fresh = ggml_mul_mat(ctx.get(), weights[i], columns[i]);
            compute(ctx.get(), fresh, 1);
            const std::vector<float> got = values_of(outputs[i]);
            const std::vector<float> expected = values_of(fresh);
            ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        }
    }
    ggml_threadpool_free(pool);
}

}  // namespace
