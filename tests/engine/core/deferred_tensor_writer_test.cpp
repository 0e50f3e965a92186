/*
 * Checks a writer that holds tensor values until the tensors have memory. Values are queued while
 * the graph is described, the context is then allocated on the backend, and flush writes them out.
 * Flushing earlier would leave no place to write to. The fixture keeps those steps apart, so each
 * test chooses when the allocation happens.
 */
#include "engine/core/deferred_tensor_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "engine/core/backend.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/core/core_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::core {
namespace {

using ::testing::ElementsAre;

class DeferredTensorWriterTest : public ::testing::Test {
protected:
    DeferredTensorWriterTest() {
        ctx_ = testing::make_graph_context(16);
        build_.ggml = ctx_.get();
    }
    // Call it after the last tensor is declared, as it gives memory to the tensors the context
    // holds at that moment.
    void allocate() { buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get())); }

    // Declared first and so destroyed last, after the buffer that was allocated from it.
    BackendPtr backend_ = init_backend({BackendType::cpu, 0, 0, ""});
    GgmlContextPtr ctx_;
    BackendBufferPtr buffer_;
    ModuleBuildContext build_;
};

TEST_F(DeferredTensorWriterTest, ValuesWaitForTheAllocation) {
    DeferredTensorWriter writer;
    std::vector<float> floats = {1, 2, 3, 4, 5, 6};
    const TensorValue f = writer.make_f32_tensor(build_, TensorShape::from_dims({2, 3}), floats);
    const TensorValue i = writer.make_i32_tensor(build_, TensorShape::from_dims({2}), {9, -9});
    floats[0] = 100;  // the writer keeps its own copy
    EXPECT_EQ(f.type, GGML_TYPE_F32);
    EXPECT_EQ(i.type, GGML_TYPE_I32);
    // The context holds descriptors only, so there is no data pointer yet.
    EXPECT_EQ(f.tensor->data, nullptr);
    allocate();
    writer.flush();
    EXPECT_THAT(read_tensor_f32(f.tensor), ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_THAT(read_tensor_i32(i.tensor), ElementsAre(9, -9));

    // The queues are kept: a second flush writes the same values again.
    write_tensor_f32(f, {0, 0, 0, 0, 0, 0});
    writer.flush();
    EXPECT_THAT(read_tensor_f32(f.tensor), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_F(DeferredTensorWriterTest, CountsAreCheckedAtFlush) {
    const TensorValue a = make_tensor(build_, GGML_TYPE_F32, TensorShape::from_dims({2}));
    const TensorValue b = make_tensor(build_, GGML_TYPE_F32, TensorShape::from_dims({3}));
    const TensorValue ids = make_tensor(build_, GGML_TYPE_I32, TensorShape::from_dims({2}));
    ggml_set_name(b.tensor, "b");
    allocate();
    // Known zeros, so that the check after the failure can tell untouched memory from written
    // values.
    write_tensor_i32(ids, {0, 0});

    DeferredTensorWriter writer;
    // Queueing accepts a wrong count without complaint. flush stops at the first bad entry and
    // undoes nothing: a has its new values, while ids is never reached.
    writer.queue_f32(a, {1, 2});
    writer.queue_f32(b, {1, 2});  // one short
    writer.queue_i32(ids, {5, 6});
    test_support::expect_error([&] { writer.flush(); }, "write_tensor_f32 value count does not match tensor shape for tensor 'b': expected 3, got 2");
    EXPECT_THAT(read_tensor_f32(a.tensor), ElementsAre(1, 2));  // written before the failure
    EXPECT_THAT(read_tensor_i32(ids.tensor), ElementsAre(0, 0));

    DeferredTensorWriter ints;
    ints.queue_i32(ids, {1, 2, 3});
    test_support::expect_error([&] { ints.flush(); }, "write_tensor_i32 value count does not match tensor shape");
}

}  // namespace
}  // namespace engine::core
