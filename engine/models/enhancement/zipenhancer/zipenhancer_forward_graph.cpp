/*
 * Builds the ZipEnhancer network as a ggml graph for one fixed frame count, then runs it by
 * copying the input in, computing, and copying three outputs back to host arrays. Construction
 * goes in a strict order: describe the tensors, mark inputs and outputs, allocate, fill the
 * constants, and only then make the plan. Tensor addresses and shapes are settled at that point,
 * so another frame count needs another graph, which zipenhancer_graph_for swaps into the model
 * state's cache.
 */
#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"

#include <stdexcept>

#include "engine/models/enhancement/zipenhancer/zipenhancer_network.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::audio {
namespace {

constexpr std::size_t kGraphContextBytes = 96ull * 1024 * 1024;

ZipEnhancerHostArray read_output(const ggml_tensor* tensor, const core::TensorShape& shape) {
    ZipEnhancerHostArray array;
    // Ranks below 4 are filled up with trailing ones, so a rank-3 shape {1, 201, 50} is reported
    // as {1, 201, 50, 1}.
    for (std::size_t i = 0; i < 4; ++i) array.dims[i] = i < shape.rank ? shape.dims[i] : 1;
    array.values.resize(static_cast<std::size_t>(shape.num_elements()));
    // This reads one contiguous run of floats from the start of the tensor, which is why the
    // constructor gives each output an addressable layout first.
    ggml_backend_tensor_get(tensor, array.values.data(), 0, array.values.size() * sizeof(float));
    return array;
}

}  // namespace

ZipEnhancerForwardGraph::ZipEnhancerForwardGraph(const ZipEnhancerModelState& state, std::int64_t frames)
    : backend_(state.backend.get()), backend_type_(state.backend_type), frames_(frames) {
    if (backend_ == nullptr) throw std::runtime_error("ZipEnhancer backend is not initialized");
    if (frames < 1) throw std::runtime_error("ZipEnhancer forward graph frame count must be positive");
    // The final true is no_alloc: the context holds only tensor and graph descriptions, and the
    // data memory comes from the graph allocator below.
    context_.reset(ggml_init(ggml_init_params{kGraphContextBytes, nullptr, true}));
    if (!context_) throw std::runtime_error("failed to initialize ZipEnhancer forward graph context");
    core::ModuleBuildContext build;
    build.ggml = context_.get();
    build.label = "zipenhancer.forward";
    build.backend_type = backend_type_;
    const core::TensorValue input =
        core::make_tensor(build, GGML_TYPE_F32, core::TensorShape::from_dims({1, 2, frames, kZipEnhancerBins}));
    ggml_set_input(input.tensor);
    input_ = input.tensor;

    // The builder also records in constants_ the tensors whose values must be filled in once they
    // have memory.
    const zipenhancer::NetworkOutputs out =
        zipenhancer::graph_zipenhancer_network(build, constants_, input, state.params);
    // Outputs must be addressable from offset 0 for the read-back.
    const core::TensorValue magnitude = core::ensure_backend_addressable_layout(build, out.magnitude);
    const core::TensorValue phase_real = core::ensure_backend_addressable_layout(build, out.phase_real);
    const core::TensorValue phase_imag = core::ensure_backend_addressable_layout(build, out.phase_imag);
    magnitude_ = magnitude.tensor;
    phase_real_ = phase_real.tensor;
    phase_imag_ = phase_imag.tensor;
    magnitude_shape_ = magnitude.shape;
    // The imaginary part is read back with this shape too, so both phase outputs must have the
    // same dims.
    phase_shape_ = phase_real.shape;
    // The flag has to be set before allocation; without it the allocator could reuse an output's
    // memory for later nodes and run() would read overwritten values.
    for (ggml_tensor* output : {magnitude_, phase_real_, phase_imag_}) ggml_set_output(output);

    graph_ = ggml_new_graph_custom(context_.get(), kZipEnhancerGraphNodes, false);
    // All three outputs go into one graph; nodes they share are added once, so the common part of
    // the network is computed a single time.
    for (ggml_tensor* output : {magnitude_, phase_real_, phase_imag_}) ggml_build_forward_expand(graph_, output);
    allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (allocator_ == nullptr || !ggml_gallocr_reserve(allocator_, graph_) ||
        !ggml_gallocr_alloc_graph(allocator_, graph_)) {
        // A constructor that throws never reaches the destructor, so the raw allocator handle has
        // to be freed by hand here and in the catch below. The context is a smart pointer and
        // frees itself.
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        allocator_ = nullptr;
        throw std::runtime_error("failed to allocate ZipEnhancer forward graph");
    }
    try {
        // Constants can be written only now, because their tensors had no memory before the
        // allocation.
        zipenhancer::fill_graph_constants(constants_);
    } catch (...) {
        ggml_gallocr_free(allocator_);
        throw;
    }
    plan_ = core::create_backend_graph_plan_if_host(backend_, graph_);
}

ZipEnhancerForwardGraph::~ZipEnhancerForwardGraph() {
    // The graph's back-end resources and the plan go before the allocator that owns the tensor
    // memory; the context holding the graph itself is a member and is destroyed after this body.
    core::release_backend_graph_resources(backend_, graph_, false);
    if (plan_ != nullptr) core::free_backend_graph_plan(backend_, plan_);
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
}

int ZipEnhancerForwardGraph::node_count() const { return ggml_graph_n_nodes(graph_); }

ZipEnhancerGraphOutput ZipEnhancerForwardGraph::run(const std::vector<float>& input) const {
    // The size is all that is checked, not the layout: for T = 100 the input must hold 2 * 100 *
    // 201 = 40200 floats.
    if (static_cast<std::int64_t>(input.size()) != 2 * frames_ * kZipEnhancerBins) {
        throw std::runtime_error("ZipEnhancer forward graph input size mismatch");
    }
    ggml_backend_tensor_set(input_, input.data(), 0, input.size() * sizeof(float));
    const ggml_status status = core::compute_backend_graph(backend_, graph_, plan_, "ZipEnhancer forward");
    // Waits for outstanding back-end work before the status is judged and the outputs are read.
    ggml_backend_synchronize(backend_);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("ZipEnhancer forward graph compute failed");
    ZipEnhancerGraphOutput output;
    output.magnitude = read_output(magnitude_, magnitude_shape_);
    output.phase_real = read_output(phase_real_, phase_shape_);
    output.phase_imag = read_output(phase_imag_, phase_shape_);
    return output;
}

const ZipEnhancerForwardGraph& zipenhancer_graph_for(const ZipEnhancerModelState& state, std::int64_t frames) {
    // The frame count must match exactly, since the input shape is built into the graph; a larger
    // graph cannot serve a shorter input. The returned reference lasts until a call with another
    // count replaces the graph.
    if (!state.forward_graph || state.forward_graph->frames() != frames) {
        state.forward_graph.reset();
        state.forward_graph = std::make_unique<ZipEnhancerForwardGraph>(state, frames);
    }
    if (state.forward_graph->frames() != frames) {
        throw std::runtime_error("ZipEnhancer forward graph input shape changed without rebuild");
    }
    return *state.forward_graph;
}

}  // namespace engine::audio
