/*
 * Builds the denoiser network as ggml graphs, one for a whole chunk of frames and one for a single
 * frame, and runs them with the recurrent state carried in and out as host vectors. Both
 * constructors take the same path: make a descriptor-only context, declare the inputs, chain the
 * layers, then call finish_graph, which allocates memory and so has to come after the last tensor
 * is declared. The GRU arithmetic and the set of state inputs are shared, so both graphs agree on
 * gate order and state layout. A run writes features and states, computes, then reads the results
 * back.
 */
#include "engine/models/enhancement/rnnoise/rnnoise_graphs.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/core/tensor_transfer.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/linear/linear_module.h"

namespace engine::audio {
namespace {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// Room for tensor descriptors and the graph structure, not for tensor data: the contexts are made
// with no_alloc, and the data lives in a back-end buffer.
constexpr std::size_t kSequenceContextBytes = 32ull * 1024 * 1024;
constexpr std::size_t kFrameContextBytes = 8ull * 1024 * 1024;
// Node limits given to ggml_new_graph_custom. The sequence graph needs far more because each frame
// of its capacity adds one step to each of three GRUs.
constexpr std::size_t kSequenceGraphNodes = 65536;
constexpr std::size_t kFrameGraphNodes = 4096;

TensorShape shape(std::initializer_list<std::int64_t> dims) { return TensorShape::from_dims(dims); }

// The tensor has no memory yet when this returns; it can be written once finish_graph has
// allocated the context.
TensorValue input_tensor(ModuleBuildContext& context, const TensorShape& tensor_shape) {
    TensorValue value = core::make_tensor(context, GGML_TYPE_F32, tensor_shape);
    ggml_set_input(value.tensor);
    return value;
}

// Meant for element-wise operations, whose result keeps the shape of the operand.
TensorValue same_shape(ggml_tensor* tensor, const TensorValue& like) { return TensorValue{tensor, like.shape, GGML_TYPE_F32}; }

TensorValue tanh_of(ModuleBuildContext& context, const TensorValue& x) {
    return same_shape(ggml_tanh(context.ggml, x.tensor), x);
}

TensorValue sigmoid_of(ModuleBuildContext& context, const TensorValue& x) {
    return same_shape(ggml_sigmoid(context.ggml, x.tensor), x);
}

TensorValue slice(ModuleBuildContext& context, const TensorValue& x, std::int64_t start, std::int64_t length) {
    return modules::SliceModule({0, start, length}).build(context, x);
}

// Joins along axis 0: end to end for vectors, and one below the other for [rows, columns]
// matrices.
TensorValue concat(ModuleBuildContext& context, const TensorValue& a, const TensorValue& b) {
    return modules::ConcatModule({0}).build(context, a, b);
}

TensorValue linear(ModuleBuildContext& context, const TensorValue& x, const modules::LinearWeights& weights,
                   std::int64_t in, std::int64_t out) {
    return modules::LinearModule({in, out, true}).build(context, x, weights);
}

// The layout is settled before the reshape because ggml reshapes contiguous tensors only.
TensorValue flat(ModuleBuildContext& context, const TensorValue& x, std::int64_t length) {
    return core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, x), shape({length}));
}


// The GRU step once the input projection gi (3H values, bias included) is known.
TensorValue gru_from_input_projection(ModuleBuildContext& context, const TensorValue& gi, const TensorValue& state,
                                      const TensorValue& ones, const GruGraphWeights& weights) {
    const std::int64_t h = weights.hidden_size;
    // One recurrent product on the unmodified state serves all three gates. The reset gate then
    // scales its third block, bias included, instead of scaling the state beforehand; weights
    // trained for the other order would give different results.
    const TensorValue gh =
        linear(context, state, weights.recurrent, weights.recurrent_in_features, weights.recurrent_out_features);
    ggml_context* g = context.ggml;
    // gi and gh each hold three blocks of H values. With H = 384, values 0 to 383 feed the reset
    // gate, 384 to 767 the update gate and 768 to 1151 the new candidate, so the weight rows must
    // be stored in that order.
    ggml_tensor* r = ggml_sigmoid(g, ggml_add(g, slice(context, gi, 0, h).tensor, slice(context, gh, 0, h).tensor));
    ggml_tensor* z = ggml_sigmoid(g, ggml_add(g, slice(context, gi, h, h).tensor, slice(context, gh, h, h).tensor));
    ggml_tensor* n = ggml_tanh(
        g, ggml_add(g, slice(context, gi, 2 * h, h).tensor, ggml_mul(g, r, slice(context, gh, 2 * h, h).tensor)));
    // A z near 1 keeps the old state, a z near 0 takes the candidate. For z = 0.9, n = 0.5 and an
    // old value of -0.2 the result is 0.1 * 0.5 + 0.9 * -0.2 = -0.13. ones must have as many
    // values as z.
    ggml_tensor* next = ggml_add(g, ggml_mul(g, ggml_sub(g, ones.tensor, z), n), ggml_mul(g, z, state.tensor));
    return TensorValue{next, state.shape, GGML_TYPE_F32};
}

// Row t of a contiguous [rows, columns] matrix as a [columns] view.
TensorValue row(ModuleBuildContext& context, const TensorValue& matrix, std::int64_t t) {
    const std::int64_t columns = matrix.shape.last_dim();
    // No data is copied. The offset is in bytes: with 1152 float columns, row 2 starts at 2 * 1152
    // * 4 = 9216.
    ggml_tensor* view = ggml_view_1d(context.ggml, matrix.tensor, columns, static_cast<std::size_t>(t) * matrix.tensor->nb[1]);
    return TensorValue{view, shape({columns}), GGML_TYPE_F32};
}

// Rows t-2, t-1 and t of [rows + 2, columns] side by side for t = 0 .. rows-1: the input of a
// causal kernel-3 convolution as one [rows, 3 x columns] matrix.
TensorValue three_frames(ModuleBuildContext& context, const TensorValue& extended, std::int64_t rows) {
    // Axis 1 puts the taps side by side, oldest first, which is the column order
    // make_rnnoise_conv_graph gives the weight matrix. Changing one order without the other would
    // multiply frames by the wrong taps.
    const modules::ConcatModule columns({1});
    TensorValue stacked = core::ensure_backend_addressable_layout(
        context, modules::SliceModule({0, 0, rows}).build(context, extended));
    // Each tap is the same matrix shifted down one row. For rows = 4 the slices are rows 0-3, 1-4
    // and 2-5, so output row 0 joins extended rows 0, 1 and 2: both remembered frames and the
    // first new one.
    for (std::int64_t tap = 1; tap < 3; ++tap) {
        const TensorValue next = core::ensure_backend_addressable_layout(
            context, modules::SliceModule({0, tap, rows}).build(context, extended));
        stacked = columns.build(context, stacked, next);
    }
    return stacked;
}

// The last two rows of [rows + 2, columns], flattened: the memory for the next chunk.
TensorValue last_two_rows(ModuleBuildContext& context, const TensorValue& extended, std::int64_t rows) {
    // This also holds for a chunk of one frame: with rows = 1 it takes rows 1 and 2, which are the
    // newer remembered frame and the new frame.
    const std::int64_t columns = extended.shape.last_dim();
    return flat(context, modules::SliceModule({0, rows, 2}).build(context, extended), 2 * columns);
}


// Besides the heads and GRU states, a step hands out the first convolution's output, because the
// caller needs it to shift the second convolution's memory.
struct StepOutputs {
    TensorValue conv1_output;
    TensorValue conv2_output;
    TensorValue gru1_state;
    TensorValue gru2_state;
    TensorValue gru3_state;
    TensorValue gains;
    TensorValue vad;
};

// Steps 1 to 10 of the network for one frame.
StepOutputs build_step(ModuleBuildContext& context, const RnnoiseWeights& w, const TensorValue& features,
                       const RnnoiseStateTensors& in) {
    const RnnoiseConfig& config = w.config;
    StepOutputs out;
    // The memory goes first so that the vector runs from oldest to newest: 130 remembered values
    // and 65 new ones make the same 195 inputs as one row from three_frames.
    const TensorValue a1 = concat(context, in.conv1_memory, features);
    out.conv1_output = tanh_of(context, linear(context, a1, w.conv1.linear, w.conv1.in_features, config.conv1_channels));
    const TensorValue a2 = concat(context, in.conv2_memory, out.conv1_output);
    const TensorValue c2 = tanh_of(context, linear(context, a2, w.conv2.linear, w.conv2.in_features, config.conv2_channels));
    out.conv2_output = flat(context, c2, config.conv2_channels);
    // Each later GRU reads the state the one before it has just produced for this frame, while its
    // own recurrent input is still the state from the previous frame.
    out.gru1_state = RnnoiseFrameGraph::gru(context, out.conv2_output, in.gru1_state, in.ones, w.gru1);
    out.gru2_state = RnnoiseFrameGraph::gru(context, out.gru1_state, in.gru2_state, in.ones, w.gru2);
    out.gru3_state = RnnoiseFrameGraph::gru(context, out.gru2_state, in.gru3_state, in.ones, w.gru3);
    // The heads' weight columns follow this order: second convolution, then GRU 1, 2 and 3. The
    // sequence graph joins its columns the same way, and both must change together.
    TensorValue cat = concat(context, out.conv2_output, out.gru1_state);
    cat = concat(context, cat, out.gru2_state);
    cat = concat(context, cat, out.gru3_state);
    out.gains = sigmoid_of(context, linear(context, cat, w.dense_out.linear, w.dense_out.in_features,
                                           w.dense_out.out_features));
    out.vad = sigmoid_of(context, linear(context, cat, w.vad_dense.linear, w.vad_dense.in_features,
                                         w.vad_dense.out_features));
    return out;
}

// Declares the inputs shared by both graphs. write_states refreshes all of them before a run
// except ones, which finish_graph fills a single time.
RnnoiseStateTensors make_state_inputs(ModuleBuildContext& context, const RnnoiseConfig& config) {
    RnnoiseStateTensors in;
    in.conv1_memory = input_tensor(context, shape({2 * config.input_features}));
    in.conv2_memory = input_tensor(context, shape({2 * config.conv1_channels}));
    in.gru1_state = input_tensor(context, shape({config.gru_size}));
    in.gru2_state = input_tensor(context, shape({config.gru_size}));
    in.gru3_state = input_tensor(context, shape({config.gru_size}));
    in.ones = input_tensor(context, shape({config.gru_size}));
    return in;
}

// Writes the five state vectors into the graph's inputs.
void write_states(const RnnoiseStateTensors& inputs, const std::vector<float>& conv1_memory,
                  const std::vector<float>& conv2_memory, const std::vector<float>& gru1_state,
                  const std::vector<float>& gru2_state, const std::vector<float>& gru3_state) {
    core::write_tensor_f32(inputs.conv1_memory, conv1_memory);
    core::write_tensor_f32(inputs.conv2_memory, conv2_memory);
    core::write_tensor_f32(inputs.gru1_state, gru1_state);
    core::write_tensor_f32(inputs.gru2_state, gru2_state);
    core::write_tensor_f32(inputs.gru3_state, gru3_state);
}

ModuleBuildContext build_context(ggml_context* context, const char* label, const RnnoiseWeights& weights) {
    ModuleBuildContext build;
    build.ggml = context;
    build.label = label;
    // Taken from the weights because the graph is allocated and computed on the back end they
    // carry.
    build.backend_type = weights.backend_type;
    return build;
}

core::GgmlContextPtr make_descriptor_context(std::size_t bytes, const char* failure) {
    // The last field is no_alloc, so the byte count limits how many tensors can be described,
    // whatever their size.
    ggml_init_params params{bytes, nullptr, true};
    core::GgmlContextPtr context(ggml_init(params));
    if (!context) throw std::runtime_error(failure);
    return context;
}

// Reports failure as false so that each caller can throw its own message.
bool compute(const RnnoiseWeights& weights, ggml_cgraph* graph, const core::HostGraphPlan& plan, const char* label) {
    const ggml_status status = core::compute_backend_graph(weights.backend.get(), graph, plan.plan, label);
    // Waits for pending work, so results can be read, and a caller's lock released, as soon as
    // this returns.
    ggml_backend_synchronize(weights.backend.get());
    return status == GGML_STATUS_SUCCESS;
}

// The graph over the outputs (expanded in list order), every tensor of the context allocated in
// one buffer of the weights' back end, the ones written, and the host plan.
ggml_cgraph* finish_graph(ggml_context* context, std::size_t nodes, std::initializer_list<const TensorValue*> outputs,
                          const RnnoiseWeights& weights, const TensorValue& ones, const char* allocation_failure,
                          core::BackendBufferPtr& buffer, core::HostGraphPlan& plan) {
    // The graph object is carved out of the same context as the descriptors, so its size counts
    // against that context's bytes. No gradients are kept.
    ggml_cgraph* graph = ggml_new_graph_custom(context, nodes, false);
    for (const TensorValue* output : outputs) {
        ggml_set_output(output->tensor);
        ggml_build_forward_expand(graph, output->tensor);
    }
    // Gives memory to the tensors that exist in the context at this moment, which is why the whole
    // network must be built first. Null means the allocation failed.
    buffer.reset(ggml_backend_alloc_ctx_tensors(context, weights.backend.get()));
    if (!buffer) throw std::runtime_error(allocation_failure);
    // Needs the buffer, so it follows the allocation. One write lasts for the life of the graph,
    // since the tensor has its own memory and no operation writes to it.
    core::write_tensor_f32(ones, std::vector<float>(static_cast<std::size_t>(weights.config.gru_size), 1.0f));
    plan.plan = core::create_backend_graph_plan_if_host(weights.backend.get(), graph);
    // The back end is recorded only along with a plan, so both fields are set or both are null.
    plan.backend = plan.plan ? weights.backend.get() : nullptr;
    return graph;
}

}  // namespace

// Sized vectors start at 0.0, so a new stream behaves as if two all-zero feature frames and two
// all-zero first-layer outputs had come before it.
RnnoiseSequenceState::RnnoiseSequenceState(const RnnoiseConfig& config)
    : conv1_memory(static_cast<std::size_t>(2 * config.input_features)),
      conv2_memory(static_cast<std::size_t>(2 * config.conv1_channels)),
      gru1_state(static_cast<std::size_t>(config.gru_size)),
      gru2_state(static_cast<std::size_t>(config.gru_size)),
      gru3_state(static_cast<std::size_t>(config.gru_size)) {}

// The complete step for one frame. The sequence graph bypasses it: it projects the input of all
// frames in one product and calls the second half directly.
TensorValue RnnoiseFrameGraph::gru(ModuleBuildContext& context, const TensorValue& input, const TensorValue& state,
                                   const TensorValue& ones, const GruGraphWeights& weights) {
    const TensorValue gi = linear(context, input, weights.input, weights.input_in_features, weights.input_out_features);
    return gru_from_input_projection(context, gi, state, ones, weights);
}

// The weights are kept by reference and must outlive the graph, as run reads their configuration,
// head size and back end.
RnnoiseSequenceGraph::RnnoiseSequenceGraph(const RnnoiseWeights& weights, std::int64_t capacity)
    : weights_(weights), capacity_(capacity) {
    if (capacity < 1) throw std::runtime_error("RNNoise sequence graph capacity must be positive");
    const RnnoiseConfig& config = weights.config;
    context_ = make_descriptor_context(kSequenceContextBytes, "failed to create RNNoise sequence graph context");
    ModuleBuildContext build = build_context(context_.get(), "rnnoise.sequence", weights);

    features_ = input_tensor(build, shape({capacity, config.input_features}));
    inputs_ = make_state_inputs(build, config);

    // The frames of a chunk run layer by layer: everything that does not depend on the GRU
    // states (convolutions, GRU input projections, heads) is one product over all frames, so
    // each weight is read once per chunk, and each GRU's recurrence then runs frame by frame
    // with its recurrent matrix hot in cache. The arithmetic is that of the per-frame network.
    const std::int64_t frames = capacity;
    // The two remembered rows go on top, so frame t of the chunk sits in row t + 2 and the first
    // two frames find their past without a special case.
    const TensorValue x_ext = concat(build, core::reshape_tensor(build, inputs_.conv1_memory, shape({2, config.input_features})),
                                     features_);
    const TensorValue c1 = tanh_of(build, linear(build, three_frames(build, x_ext, frames), weights.conv1.linear,
                                                 weights.conv1.in_features, config.conv1_channels));
    // The second convolution gets its past from remembered first-layer outputs, so these are never
    // recomputed from older features.
    const TensorValue c1_ext =
        concat(build, core::reshape_tensor(build, inputs_.conv2_memory, shape({2, config.conv1_channels})), c1);
    const TensorValue c2 = tanh_of(build, linear(build, three_frames(build, c1_ext, frames), weights.conv2.linear,
                                                 weights.conv2.in_features, config.conv2_channels));

    // The graph itself lives in the same context, so its room is reserved from the budget.
    const std::size_t graph_bytes = ggml_graph_overhead_custom(kSequenceGraphNodes, false);
    // Entry i of these three arrays belongs to the same GRU; the loop below relies on that.
    const GruGraphWeights* grus[] = {&weights.gru1, &weights.gru2, &weights.gru3};
    TensorValue* final_states[] = {&gru1_state_out_, &gru2_state_out_, &gru3_state_out_};
    const TensorValue initial_states[] = {inputs_.gru1_state, inputs_.gru2_state, inputs_.gru3_state};
    TensorValue layer_input = c2;
    // Starts with the second convolution and gains one block of columns per GRU.
    TensorValue cat = c2;
    for (std::size_t layer = 0; layer < 3; ++layer) {
        const GruGraphWeights& gru = *grus[layer];
        const TensorValue gi =
            linear(build, layer_input, gru.input, gru.input_in_features, gru.input_out_features);  // [frames, 3H]
        // Declared without contents; the loop fills row t at step t, so every row is set before
        // the next layer reads it.
        TensorValue outputs = core::make_tensor(build, GGML_TYPE_F32, shape({frames, gru.hidden_size}));
        TensorValue h = initial_states[layer];
        for (std::int64_t t = 0; t < frames; ++t) {
            const std::size_t used_before = ggml_used_mem(context_.get());
            h = gru_from_input_projection(build, row(build, gi, t), h, inputs_.ones, gru);
            // The result must replace outputs.tensor: each write then depends on the one before,
            // and whoever reads the last one pulls all steps into the graph. The offset is in
            // bytes, so with H = 384 row 3 starts at 3 * 384 * 4 = 4608.
            outputs.tensor = ggml_set_1d_inplace(build.ggml, outputs.tensor, h.tensor,
                                                 static_cast<std::size_t>(t * gru.hidden_size) * sizeof(float));
            if (layer == 0 && t == 0) {
                // Every recurrence step of the three layers adds as many tensors as this one,
                // so it tells whether the whole graph fits its node and descriptor budgets.
                const std::size_t step_bytes = ggml_used_mem(context_.get()) - used_before;
                // The extra 1 covers the remainder of the division, so the estimate errs on the
                // high side.
                const std::size_t step_tensors = step_bytes / ggml_tensor_overhead() + 1;
                const std::size_t used_tensors = used_before / ggml_tensor_overhead();
                const auto steps = static_cast<std::size_t>(3 * frames);
                const std::size_t reserve = 64;  // heads, outputs and layout nodes
                // As an illustration, with 60 tensors before the loop and 30 per step, 700 frames
                // need 60 + 2100 * 30 + 64 = 63124 nodes and fit, while 730 frames need 65824 and
                // do not.
                const bool nodes_fit = used_tensors + steps * step_tensors + reserve <= kSequenceGraphNodes;
                const bool bytes_fit = used_before + steps * step_bytes + graph_bytes +
                                           reserve * ggml_tensor_overhead() <= kSequenceContextBytes;
                if (!nodes_fit || !bytes_fit) {
                    // Thrown after the first step, before the remaining steps use up the context.
                    throw std::runtime_error("RNNoise sequence graph capacity exceeds the graph budget: " +
                                             std::to_string(capacity));
                }
            }
        }
        *final_states[layer] = h;
        // The next GRU projects the states of all frames at once, which works because this layer's
        // recurrence is complete by then.
        layer_input = outputs;
        // Axis 1 keeps one row per frame, so the heads see only values belonging to the same
        // frame.
        cat = modules::ConcatModule({1}).build(build, cat, outputs);
    }
    gains_ = sigmoid_of(build, linear(build, cat, weights.dense_out.linear, weights.dense_out.in_features,
                                      weights.dense_out.out_features));
    vad_ = sigmoid_of(build, linear(build, cat, weights.vad_dense.linear, weights.vad_dense.in_features,
                                    weights.vad_dense.out_features));
    conv1_memory_out_ = last_two_rows(build, x_ext, frames);
    conv2_memory_out_ = last_two_rows(build, c1_ext, frames);
    // The two memory outputs feed neither head, so they are computed only because they are listed
    // here.
    graph_ = finish_graph(context_.get(), kSequenceGraphNodes,
                          {&gains_, &vad_, &conv1_memory_out_, &conv2_memory_out_, &gru1_state_out_, &gru2_state_out_,
                           &gru3_state_out_},
                          weights, inputs_.ones, "failed to allocate RNNoise sequence graph buffer", buffer_, plan_);
    // Sized for the full capacity once; run overwrites it on each call.
    input_scratch_.assign(static_cast<std::size_t>(capacity * config.input_features), 0.0f);
}

RnnoiseSequenceRunOutput RnnoiseSequenceGraph::run(const float* features, std::int64_t count,
                                                   RnnoiseSequenceState& state) const {
    if (features == nullptr || count < 1 || count > capacity_) {
        throw std::runtime_error("RNNoise sequence graph input shape mismatch");
    }
    const auto feature_count = static_cast<std::size_t>(count * weights_.config.input_features);
    std::copy(features, features + feature_count, input_scratch_.begin());
    // The scratch still holds the previous call's frames, so the tail has to be cleared. With
    // capacity 100 and count 40, 2600 values are copied and the other 3900 set to zero.
    std::fill(input_scratch_.begin() + static_cast<std::ptrdiff_t>(feature_count), input_scratch_.end(), 0.0f);
    core::write_tensor_f32(features_, input_scratch_);
    write_states(inputs_, state.conv1_memory, state.conv2_memory, state.gru1_state, state.gru2_state, state.gru3_state);
    if (!compute(weights_, graph_, plan_, "RNNoise sequence")) {
        throw std::runtime_error("RNNoise sequence GGML graph compute failed");
    }
    RnnoiseSequenceRunOutput output;
    core::read_tensor_f32_into(gains_.tensor, output.gains);
    core::read_tensor_f32_into(vad_.tensor, output.vad);
    // The tensors always hold capacity rows. Rows are stored frame by frame, so cutting the end
    // leaves exactly the first count frames.
    output.gains.resize(static_cast<std::size_t>(count * weights_.dense_out.out_features));
    output.vad.resize(static_cast<std::size_t>(count));
    // Padding rows reach the memories too: with count = capacity - 1 the first memory ends up as
    // the last real frame followed by a zero frame, and with fewer rows it is all zeros.
    core::read_tensor_f32_into(conv1_memory_out_.tensor, state.conv1_memory);
    core::read_tensor_f32_into(conv2_memory_out_.tensor, state.conv2_memory);
    core::read_tensor_f32_into(gru1_state_out_.tensor, state.gru1_state);
    core::read_tensor_f32_into(gru2_state_out_.tensor, state.gru2_state);
    core::read_tensor_f32_into(gru3_state_out_.tensor, state.gru3_state);
    return output;
}

// Holds the weights by reference, so they must outlive this graph as well.
RnnoiseFrameGraph::RnnoiseFrameGraph(const RnnoiseWeights& weights) : weights_(weights) {
    const RnnoiseConfig& config = weights.config;
    context_ = make_descriptor_context(kFrameContextBytes, "failed to create RNNoise graph context");
    ModuleBuildContext build = build_context(context_.get(), "rnnoise.frame", weights);

    inputs_ = make_state_inputs(build, config);
    features_ = input_tensor(build, shape({config.input_features}));
    const StepOutputs out = build_step(build, weights, features_, inputs_);
    gains_ = out.gains;
    vad_ = out.vad;
    conv1_output_ = out.conv1_output;
    conv2_output_ = out.conv2_output;
    gru1_out_ = out.gru1_state;
    gru2_out_ = out.gru2_state;
    gru3_out_ = out.gru3_state;
    graph_ = finish_graph(context_.get(), kFrameGraphNodes,
                          {&gains_, &vad_, &conv1_output_, &conv2_output_, &gru1_out_, &gru2_out_, &gru3_out_}, weights,
                          inputs_.ones, "failed to allocate RNNoise graph buffer", buffer_, plan_);
}

void RnnoiseFrameGraph::run(const float* features, const std::vector<float>& conv1_memory,
                            const std::vector<float>& conv2_memory, const std::vector<float>& gru1_state,
                            const std::vector<float>& gru2_state, const std::vector<float>& gru3_state,
                            std::vector<float>& conv1_output, std::vector<float>& conv2_output,
                            std::vector<float>& gru1_out, std::vector<float>& gru2_out, std::vector<float>& gru3_out,
                            std::vector<float>& gains, float& vad) const {
    core::write_tensor_f32(features_, features, static_cast<std::size_t>(weights_.config.input_features));
    // Copies the caller's vectors into this graph's own tensors, which is why it can happen before
    // the lock is taken.
    write_states(inputs_, conv1_memory, conv2_memory, gru1_state, gru2_state, gru3_state);
    {
        // The back end is shared with the model and the other sessions of these weights.
        const std::lock_guard<std::mutex> lock(weights_.mutex);
        // compute waits for the back end, so the lock is held until the work has ended. The scope
        // releases it on a throw too.
        if (!compute(weights_, graph_, plan_, "RNNoise")) throw std::runtime_error("RNNoise GGML graph compute failed");
    }
    // By now the inputs have been consumed, so writing a new state over the vector it came from
    // does no harm.
    core::read_tensor_f32_into(conv1_output_.tensor, conv1_output);
    core::read_tensor_f32_into(conv2_output_.tensor, conv2_output);
    core::read_tensor_f32_into(gru1_out_.tensor, gru1_out);
    core::read_tensor_f32_into(gru2_out_.tensor, gru2_out);
    core::read_tensor_f32_into(gru3_out_.tensor, gru3_out);
    core::read_tensor_f32_into(gains_.tensor, gains);
    // Reads a single float, so the voice head must have one output.
    ggml_backend_tensor_get(vad_.tensor, &vad, 0, sizeof(float));
}

}  // namespace engine::audio
