/*
 * Checks a cache that uploads constant tensors once and hands the same tensors back whenever the
 * graph is rebuilt. A build runs from begin_graph through the tensor calls to finish_graph, and
 * ensure_uploaded then moves the collected host bytes to the backend. Later builds are matched by
 * position, so they must ask for the same shapes, types and sizes in the same order; the values
 * are not compared. Build plays one such round, and the tests replay it, alter it or starve it of
 * memory.
 */
#include "engine/core/constant_tensor_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/tensor_transfer.h"
#include "engine/debug/logging.h"
#include "tests/engine/core/core_test_support.h"
#include "tests/engine/debug/log_capture.h"

namespace engine::core {
namespace {

using testing::expect_error;
using testing::threads_seen_by;

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;
// Room for descriptors only, as the data goes to a backend buffer; far more than the three tensors
// of a Build need.
constexpr std::uint64_t k_context = 64 * 1024;

BackendPtr cpu_backend() {
    return init_backend({BackendType::cpu, 0, 2, ""});
}

// Consecutive values, so a misplaced element shows up: iota(3, 50) gives 50, 51, 52.
std::vector<float> iota(std::size_t count, float start) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = start + static_cast<float>(i);
    }
    return values;
}

// The constants of one graph build: a [4, 8] table, a [3] vector and a 4-D F16 tensor.
struct Build {
    TensorValue table;
    TensorValue bias;
    ggml_tensor* half = nullptr;

    // Every run makes the same three requests in the same order and only the values depend on
    // start, which is what lets a second run count as a replay.
    static Build run(ConstantTensorCache& cache, float start) {
        cache.begin_graph();
        Build build;
        build.table = cache.make_f32(TensorShape::from_dims({4, 8}), iota(32, start));
        build.bias = cache.make_f32(TensorShape::from_dims({3}), iota(3, start));
        // Twelve equal halves, 24 bytes, so the order of the elements plays no part in the later
        // comparison.
        const std::vector<ggml_fp16_t> half(2 * 1 * 2 * 3, ggml_fp32_to_fp16(start));
        build.half = cache.tensor_4d(GGML_TYPE_F16, 3, 2, 1, 2, half.data(), half.size() * sizeof(ggml_fp16_t));
        cache.finish_graph();
        return build;
    }
};

TEST(ConstantTensorCache, ReplayReturnsTheUploadedTensorsWithoutASecondUpload) {
    BackendPtr backend = cpu_backend();
    ConstantTensorCache cache(backend.get(), 2, "dit", k_context);
    const Build first = Build::run(cache, 1.0f);
    // finish_graph only closes the sequence; the tensors get their memory in ensure_uploaded.
    EXPECT_FALSE(cache.uploaded());
    EXPECT_EQ(first.table.shape, TensorShape::from_dims({4, 8}));
    // TensorShape lists the outermost dimension first and ggml the innermost, so {4, 8} becomes
    // ne[0] = 8 and ne[1] = 4.
    EXPECT_EQ(first.table.tensor->ne[0], 8);
    EXPECT_EQ(first.table.tensor->ne[1], 4);
    EXPECT_EQ(cache.entries().size(), 3u);
    // Dimensions given to tensor_4d are kept in ggml's own order, without reversal.
    EXPECT_EQ(cache.entries()[2].dims, (std::vector<std::int64_t>{3, 2, 1, 2}));

    EXPECT_GE(cache.ensure_uploaded(), 0.0);
    ASSERT_TRUE(cache.uploaded());
    ggml_backend_buffer_t buffer = first.table.tensor->buffer;
    EXPECT_EQ(ggml_backend_buffer_get_usage(buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(first.bias.tensor->buffer, buffer);
    // Once the backend holds the data, the host copies are dropped, so a constant doesn't occupy
    // memory twice.
    for (const auto& entry : cache.entries()) {
        EXPECT_TRUE(entry.host_bytes.empty());
    }

    // other values on the replay: the first build's stay
    const Build again = Build::run(cache, 50.0f);
    EXPECT_EQ(again.table.tensor, first.table.tensor);
    EXPECT_EQ(again.bias.tensor, first.bias.tensor);
    EXPECT_EQ(again.half, first.half);
    EXPECT_EQ(cache.entries().size(), 3u);
    // Exactly zero tells that nothing was left to upload.
    EXPECT_EQ(cache.ensure_uploaded(), 0.0);
    EXPECT_EQ(again.table.tensor->buffer, buffer);
    // The replay passed values from 50 on, but the tensors still hold those from 1 on. A caller
    // whose constants change needs another cache.
    EXPECT_EQ(read_tensor_f32(again.table.tensor), iota(32, 1.0f));
    EXPECT_EQ(read_tensor_f32(again.bias.tensor), iota(3, 1.0f));
    EXPECT_EQ(read_tensor_f16(again.half), std::vector<float>(12, 1.0f));
}

TEST(ConstantTensorCache, ReplaysThatDifferFromTheFirstBuildAreRefused) {
    BackendPtr backend = cpu_backend();
    ConstantTensorCache cache(backend.get(), 1, "dit", k_context);
    Build::run(cache, 1.0f);
    cache.ensure_uploaded();

    const std::vector<float> table = iota(32, 0.0f);
    const std::vector<float> bias = iota(3, 0.0f);
    const std::vector<ggml_fp16_t> half(12);
    // Leaves the build open after two of the three tensors, so each case can go wrong at the third
    // or later.
    auto table_and_bias = [&] {
        cache.begin_graph();
        cache.make_f32(TensorShape::from_dims({4, 8}), table);
        cache.make_f32(TensorShape::from_dims({3}), bias);
    };
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] {
             // All three known tensors match; the fourth has no place in the uploaded buffer.
             table_and_bias();
             cache.tensor_4d(GGML_TYPE_F16, 3, 2, 1, 2, half.data(), 24);
             cache.make_f32(TensorShape::from_dims({3}), bias);
         },
         "dit constant tensor cache saw a new tensor after upload"},
        {[&] {
             // Stopping after two tensors is noticed only in finish_graph, since each request so
             // far was correct.
             table_and_bias();
             cache.finish_graph();
         },
         "dit constant tensor cache graph used a different tensor sequence"},
        {[&] {
             // Also 32 floats and 128 bytes, so the order of the dimensions alone must cause the
             // refusal.
             cache.begin_graph();
             cache.make_f32(TensorShape::from_dims({8, 4}), table);
         },
         "dit constant tensor cache tensor sequence mismatch"},
        {[&] {
             // 48 is the right size for twelve F32 values, which leaves the type as the difference
             // from the first build.
             table_and_bias();
             cache.tensor_4d(GGML_TYPE_F32, 3, 2, 1, 2, half.data(), 48);
         },
         "dit constant tensor cache tensor sequence mismatch"},
        {[&] {
             // The table needs 128 bytes. After an upload a wrong size is reported as a sequence
             // mismatch and not as a byte size mismatch.
             cache.begin_graph();
             cache.make_tensor(TensorShape::from_dims({4, 8}), GGML_TYPE_F32, table.data(), 64);
         },
         "dit constant tensor cache tensor sequence mismatch"},
    };
    for (const auto& [call, message] : cases) {
        expect_error(call, message);
        // the cache stays uploaded and serves a correct build
        EXPECT_NO_THROW(Build::run(cache, 0.0f)) << message;
    }
}

// Too few and too many bytes are both refused: the {2, 3} F32 shape needs 24 bytes and gets 20,
// while six F16 values need 12 and get 24.
TEST(ConstantTensorCache, ByteCountsMustMatchTheShape) {
    BackendPtr backend = cpu_backend();
    ConstantTensorCache cache(backend.get(), 1, "dit", k_context);
    cache.begin_graph();
    expect_error([&] { cache.make_f32(TensorShape::from_dims({2, 3}), iota(5, 0.0f)); },
                 "dit constant tensor cache byte size mismatch");
    const std::vector<float> values = iota(6, 0.0f);
    expect_error([&] { cache.make_tensor(TensorShape::from_dims({2, 3}), GGML_TYPE_F32, values.data(), 20); },
                 "dit constant tensor cache byte size mismatch");
    expect_error([&] { cache.tensor_1d(GGML_TYPE_F16, 6, values.data(), 24); },
                 "dit constant tensor cache byte size mismatch");
}

// A graph without constants is valid. Nothing is allocated, so uploaded stays false even after
// ensure_uploaded, and callers can't take false as a sign of failure.
TEST(ConstantTensorCache, EmptyCacheUploadsNothing) {
    BackendPtr backend = cpu_backend();
    ConstantTensorCache cache(backend.get(), 1, "dit", k_context);
    cache.begin_graph();
    cache.finish_graph();
    EXPECT_EQ(cache.ensure_uploaded(), 0.0);
    EXPECT_FALSE(cache.uploaded());
}

TEST(ConstantTensorCache, ConstructionAndThreads) {
    expect_error([] { ConstantTensorCache cache(nullptr, 1, "dit", k_context); },
                 "dit constant cache backend is not initialized");
    // Thread counts below one are raised to one before they reach the backend.
    for (const std::int32_t threads : {0, -3}) {
        BackendPtr backend = cpu_backend();
        ConstantTensorCache cache(backend.get(), threads, "dit", k_context);
        Build::run(cache, 1.0f);
        cache.ensure_uploaded();
        EXPECT_EQ(threads_seen_by(backend.get()), 1) << threads;
    }
    BackendPtr backend = cpu_backend();
    ConstantTensorCache cache(backend.get(), 3, "dit", k_context);
    Build::run(cache, 1.0f);
    cache.ensure_uploaded();
    EXPECT_EQ(threads_seen_by(backend.get()), 3);
}

TEST(ConstantTensorCache, FullDescriptorContextIsReportedInsteadOfStoppingTheProcess) {
    BackendPtr backend = cpu_backend();
    // Space for exactly two descriptors, so the third request is the first that can't be met.
    ConstantTensorCache cache(backend.get(), 1, "dit", 2 * ggml_tensor_overhead());
    cache.begin_graph();
    const std::vector<float> values = iota(4, 0.0f);
    cache.tensor_1d(GGML_TYPE_F32, 4, values.data(), 16);
    cache.tensor_1d(GGML_TYPE_F32, 4, values.data(), 16);
    expect_error([&] { cache.tensor_1d(GGML_TYPE_F32, 4, values.data(), 16); },
                 "failed to allocate dit constant tensor cache");
    // The failed request left no entry behind.
    EXPECT_EQ(cache.entries().size(), 2u);
}

// The budget is a quarter of the free memory but at least 64 MiB: 8192 free allows 2048, and 200
// free allows 64 instead of 50. A request within the budget passes unchanged and unlogged, as 64
// does with 100 free. Zero free memory sets no limit, so 4096 stays 4096.
TEST(ConstantTensorCache, DescriptorContextIsFittedToTheHostMemory) {
    struct Case {
        std::uint64_t free;
        std::uint64_t requested;
        std::uint64_t fitted;
        std::string warning;
    };
    const std::vector<Case> cases{
        {8192 * k_mib, 4096 * k_mib, 2048 * k_mib,
         "[warning][constant_cache] dit descriptor context 4096 MiB exceeds the memory budget; using 2048 MiB "
         "(host has 8192 MiB free)"},
        {200 * k_mib, 100 * k_mib, 64 * k_mib,
         "[warning][constant_cache] dit descriptor context 100 MiB exceeds the memory budget; using 64 MiB "
         "(host has 200 MiB free)"},
        {100 * k_mib, 64 * k_mib, 64 * k_mib, ""},
        {8192 * k_mib, 2048 * k_mib, 2048 * k_mib, ""},
        {0, 4096 * k_mib, 4096 * k_mib, ""},
    };
    debug::testing::LogCapture log;
    log.install();
    for (const Case& c : cases) {
        // The capture serves all cases, so lines of the previous one must go before the count is
        // checked.
        log.lines.clear();
        EXPECT_EQ(detail::fit_constant_context_bytes(c.requested, "dit", c.free), c.fitted);
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, debug::LogLevel::warning);
            EXPECT_EQ(log.lines[0].text, c.warning + "\n");
        }
    }
    // The capture is a local object, so logging must let go of it before the test returns.
    debug::set_log_callback(nullptr, nullptr);
}

}  // namespace
}  // namespace engine::core
