/*
 * Checks a sliding window of attention frames first as a graph module, then as state kept across
 * runs. The module appends the current frames to the cached ones for attention and derives the
 * next window from the same operands. The cache object pairs the graph's window inputs with those
 * next-window tensors, so a commit after a run makes its result the input of the following run.
 * StreamingGraph wires that loop once on the CPU, and the stream test drives it in the order zero,
 * run, commit, synchronize. The refusal tests pin the error messages and need no computation.
 */
#include "engine/modules/attention/streaming_frame_attention_cache.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// Serves operands whose shape and type matter but whose contents are never computed, as in the
// refusal tests below.
TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

// Frames f0, f1, ... of width 2 holding (f + base, -(f + base)).
std::vector<float> frames(int count, float base) {
    // Runs join without a seam when the base goes on counting: frames(2, 4) is {4, -4, 5, -5}, so
    // frames(4, 0) followed by frames(2, 4) equals frames(6, 0). The expected windows below rely
    // on this.
    std::vector<float> values;
    for (int f = 0; f < count; ++f) {
        values.push_back(static_cast<float>(f) + base);
        values.push_back(-(static_cast<float>(f) + base));
    }
    return values;
}

TEST(StreamingFrameAttentionCacheModuleTest, JoinsTheWindowAndKeepsItsLastFrames) {
    // The frame count is checked in the constructor, before any graph exists.
    expect_error([] { StreamingFrameAttentionCacheModule({0}); },
                 "StreamingFrameAttentionCacheModule requires positive cache_frames");
    ModuleGraph graph;
    // [1, 1, frames, 2]: cache frames 0..3 then current frames 4, 5 (value = key + 100).
    const StreamingFrameAttentionStep step = StreamingFrameAttentionCacheModule({4}).build(
        graph.context(), graph.input(dims({1, 1, 4, 2}), frames(4, 0)), graph.input(dims({1, 1, 4, 2}), frames(4, 100)),
        graph.input(dims({1, 1, 2, 2}), frames(2, 4)), graph.input(dims({1, 1, 2, 2}), frames(2, 104)));
    // The joined length is 4 cached + 2 current = 6 frames, while the next state stays at 4, so
    // its shape matches the cache input it will replace.
    expect_consistent(step.key, dims({1, 1, 6, 2}), GGML_TYPE_F32);
    expect_consistent(step.value, dims({1, 1, 6, 2}), GGML_TYPE_F32);
    expect_consistent(step.next_cache_key, dims({1, 1, 4, 2}), GGML_TYPE_F32);
    EXPECT_TRUE(core::has_backend_addressable_layout(step.next_cache_key.tensor));
    // The next state is computed apart from the attention operands.
    EXPECT_NE(step.next_cache_key.tensor->view_src, step.key.tensor);
    const auto values = graph.compute_all({step.key, step.value, step.next_cache_key, step.next_cache_value});
    EXPECT_EQ(values[0], frames(6, 0));
    EXPECT_EQ(values[1], frames(6, 100));
    // Of frames 0..5 the last four start at 2, hence base 2 for keys and 102 for values; the two
    // oldest frames have dropped out.
    EXPECT_EQ(values[2], frames(4, 2));
    EXPECT_EQ(values[3], frames(4, 102));
}

TEST(StreamingFrameAttentionCacheModuleTest, RefusesOperandsInOrder) {
    // A case varies the key operands alone. The value operands keep valid shapes and types, so the
    // message has to come from the key side.
    struct Case {
        TensorShape cache_key, current_key;
        ggml_type current_type;
        const char* message;
    };
    // The rows break, in turn, the rank, the type, the configured frame count, the head count and
    // the batch size. In the last two the current key also disagrees with the current value, and
    // the cache/current message is the one expected.
    const Case cases[] = {
        {dims({1, 4, 2}), dims({1, 1, 2, 2}), GGML_TYPE_F32,
         "StreamingFrameAttentionCacheModule expects rank-4 [batch, heads, frames, dim] tensors"},
        {dims({1, 1, 4, 2}), dims({1, 1, 2, 2}), GGML_TYPE_F16, "StreamingFrameAttentionCacheModule expects f32 tensors"},
        {dims({1, 1, 3, 2}), dims({1, 1, 2, 2}), GGML_TYPE_F32,
         "StreamingFrameAttentionCacheModule cache frame count does not match config"},
        {dims({1, 1, 4, 2}), dims({1, 2, 2, 2}), GGML_TYPE_F32,
         "StreamingFrameAttentionCacheModule cache/current shapes are incompatible"},
        {dims({1, 1, 4, 2}), dims({2, 1, 2, 2}), GGML_TYPE_F32,
         "StreamingFrameAttentionCacheModule cache/current shapes are incompatible"},
    };
    for (const Case& c : cases) {
        ModuleGraph graph;
        expect_error(
            [&] {
                StreamingFrameAttentionCacheModule({4}).build(graph.context(), zeros(graph, c.cache_key),
                                                              zeros(graph, dims({1, 1, 4, 2})),
                                                              zeros(graph, c.current_key, c.current_type),
                                                              zeros(graph, dims({1, 1, 2, 2})));
            },
            c.message);
    }
}

// A streaming graph of one layer on the CPU back end whose buffers outlive several runs.
class StreamingGraph {
public:
    // The order matters: inputs, the module's nodes, the layer registration and the graph come
    // first and the buffer last, because the allocation covers the tensors that exist in the
    // context at that moment. A tensor made afterwards would have no memory behind it.
    StreamingGraph() {
        // With no_alloc the context stores tensor headers and the graph object but no data. The
        // budget is 64 headers, so a larger graph built here needs a higher number.
        ggml_init_params params{.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead(),
                                .mem_buffer = nullptr,
                                .no_alloc = true};
        ctx_.reset(ggml_init(params));
        // The build context borrows the pointer; ctx_ keeps the ownership.
        context_.ggml = ctx_.get();
        const auto input = [&](const TensorShape& shape) {
            TensorValue value = core::make_tensor(context_, GGML_TYPE_F32, shape);
            ggml_set_input(value.tensor);
            return value;
        };
        key_in_ = input(dims({1, 1, 4, 2}));
        value_in_ = input(dims({1, 1, 4, 2}));
        current_key_ = input(dims({1, 1, 2, 2}));
        current_value_ = input(dims({1, 1, 2, 2}));
        step_ = StreamingFrameAttentionCacheModule({4}).build(context_, key_in_, value_in_, current_key_, current_value_);
        // Inputs come first, then the next-state tensors that refresh them, keys before values in
        // both pairs.
        cache.add_layer(key_in_.tensor, value_in_.tensor, step_.next_cache_key.tensor, step_.next_cache_value.tensor);
        cache.set_outputs();
        graph_ = ggml_new_graph(ctx_.get());
        // The joined keys are a root because run reads them back. The joined values are not made a
        // root, so their contents should not be read after a run.
        ggml_build_forward_expand(graph_, step_.key.tensor);
        cache.build_forward_expand(graph_);
        // Tensors get their own place in one buffer with no reuse between nodes, which is why the
        // window inputs keep their contents from one run to the next.
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
    }

    ggml_backend_t backend() const { return backend_.get(); }

    // Runs one step over current frames; returns the joined keys.
    std::vector<float> run(const std::vector<float>& current) {
        // Keys and values receive the same data, so the cached keys and cached values can be held
        // to the same expectation. The window inputs stay as they were until commit_outputs.
        core::write_tensor_f32(current_key_, current);
        core::write_tensor_f32(current_value_, current);
        EXPECT_EQ(ggml_backend_graph_compute(backend_.get(), graph_), GGML_STATUS_SUCCESS);
        return core::read_tensor_f32(step_.key.tensor);
    }
    // Writes the key window and leaves the value window alone.
    void write_cache(const std::vector<float>& values) { core::write_tensor_f32(key_in_, values); }
    // Reads the input side of the cache, that is, the state the next run will start from, not the
    // output of the last one.
    std::vector<float> cached_key() const { return core::read_tensor_f32(key_in_.tensor); }
    std::vector<float> cached_value() const { return core::read_tensor_f32(value_in_.tensor); }

    StreamingFrameAttentionCache cache;

private:
    // Declared first among the private members, so it is ready before the constructor body
    // allocates on it and is destroyed after the buffer and the context that depend on it.
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::GgmlContextPtr ctx_;
    core::BackendBufferPtr buffer_;
    core::ModuleBuildContext context_;
    TensorValue key_in_, value_in_, current_key_, current_value_;
    StreamingFrameAttentionStep step_;
    // Lives in the memory of ctx_ and is not freed on its own.
    ggml_cgraph* graph_ = nullptr;
};

TEST(StreamingFrameAttentionCacheTest, StreamCarriesTheWindowFromStepToStep) {
    StreamingGraph stream;
    ASSERT_EQ(stream.cache.layer_count(), 1u);
    // State left from an earlier stream is cleared at the start.
    stream.write_cache(frames(4, 50));
    stream.cache.zero_inputs(stream.backend());
    EXPECT_EQ(stream.cached_key(), std::vector<float>(8, 0.0f));
    EXPECT_EQ(stream.cached_value(), std::vector<float>(8, 0.0f));

    // Four floats are two frames of width 2, so two of these make an empty window.
    const std::vector<float> silence(4, 0.0f);
    const auto joined = [&](std::vector<float> front, const std::vector<float>& back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    EXPECT_EQ(stream.run(frames(2, 1)), joined(joined(silence, silence), frames(2, 1)));
    // The commit moves the next window into the inputs. The synchronize comes before the host
    // reads them, since a back end may finish its work asynchronously.
    stream.cache.commit_outputs(stream.backend());
    ggml_backend_synchronize(stream.backend());
    EXPECT_EQ(stream.cached_key(), joined(silence, frames(2, 1)));
    // The joined keys are now two zero frames, then 1 and 2 from the first step, then 3 and 4 from
    // this one.
    EXPECT_EQ(stream.run(frames(2, 3)), joined(silence, frames(4, 1)));
    stream.cache.commit_outputs(stream.backend());
    ggml_backend_synchronize(stream.backend());
    EXPECT_EQ(stream.cached_key(), frames(4, 1));
    EXPECT_EQ(stream.cached_value(), frames(4, 1));

    // Another graph of the same layout continues from this state.
    StreamingGraph other;
    // The second graph has its own back end and buffers and has not run, so what it holds
    // afterwards can only come from the import.
    other.cache.import_from(other.backend(), stream.cache);
    EXPECT_EQ(other.cached_key(), frames(4, 1));
    EXPECT_EQ(other.run(frames(2, 5)), frames(6, 1));
}

TEST(StreamingFrameAttentionCacheTest, RefusesBadLayersAndMismatchedCaches) {
    ModuleGraph graph;
    // The two shapes hold 8 and 12 floats, enough to provoke a size mismatch.
    ggml_tensor* small = zeros(graph, dims({1, 1, 4, 2})).tensor;
    ggml_tensor* large = zeros(graph, dims({1, 1, 6, 2})).tensor;
    StreamingFrameAttentionCache cache;
    expect_error([&] { cache.add_layer(small, small, nullptr, small); }, "StreamingFrameAttentionCache missing layer tensor");
    expect_error([&] { cache.add_layer(small, small, large, small); },
                 "StreamingFrameAttentionCache layer tensor sizes do not match");
    // A refused layer leaves nothing behind, so the count is still zero after both failures.
    EXPECT_EQ(cache.layer_count(), 0u);
    expect_error([&] { cache.build_forward_expand(nullptr); },
                 "StreamingFrameAttentionCache requires graph before build_forward_expand");

    // One tensor may fill all four roles here, because the checks compare counts and layouts and
    // no data moves.
    StreamingFrameAttentionCache two, three, wide;
    for (int i = 0; i < 2; ++i) {
        two.add_layer(small, small, small, small);
        three.add_layer(small, small, small, small);
        wide.add_layer(large, large, large, large);
    }
    three.add_layer(small, small, small, small);
    // Failures come before the back end is touched, so no back end is needed here.
    expect_error([&] { two.copy_from_outputs(nullptr, three); }, "StreamingFrameAttentionCache layer count mismatch");
    // Both caches have two layers, so the count check passes and the tensor sizes decide.
    expect_error([&] { two.import_from(nullptr, wide); }, "StreamingFrameAttentionCache import tensor sizes do not match");
    // Equal byte counts in another layout cannot be copied tensor to tensor either.
    ggml_tensor* transposed = zeros(graph, dims({1, 1, 2, 4})).tensor;
    // Shapes [1, 1, 4, 2] and [1, 1, 2, 4] both hold 8 floats, so comparing bytes alone would
    // accept the pair. Two layers are added to get past the count check.
    StreamingFrameAttentionCache reshaped;
    reshaped.add_layer(transposed, transposed, transposed, transposed);
    reshaped.add_layer(transposed, transposed, transposed, transposed);
    expect_error([&] { two.copy_from_outputs(nullptr, reshaped); },
                 "StreamingFrameAttentionCache import tensor sizes do not match");
}

}  // namespace
}  // namespace engine::modules
