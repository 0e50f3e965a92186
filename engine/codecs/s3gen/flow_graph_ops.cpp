/*
 * Loads linear, convolution and normalisation weights into a backend store, builds the ggml nodes
 * that use them, and owns the graphs those nodes end up in. The loaders choose a layout, and the
 * op builders later read that choice from the weights: a set transposed tensor selects the CPU
 * frame linear and the direct flag allows the CPU convolution. A stage goes through begin, node
 * building and then either finish, which gives it its own allocator, or close followed by
 * allocate_stages_together, which places several stages in one buffer. Only after that may compute
 * run.
 */
#include "engine/codecs/s3gen/flow_graph_ops.h"

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "engine/assets/tensor_conversion.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-products.h"
#include "ggml-cpu-ext-frames.h"

namespace engine::codecs::s3gen {

namespace {

// The weight's bytes as the store would hold them in its storage type, for widening to f32 on
// the CPU: a quantised or half-precision weight then gives exactly its dequantised values. Like
// the store, a quantised type whose blocks do not fit the rows keeps the file's values. In the
// file's own type these are the stored bytes, unconverted (a quarter of the f32 size for q8_0).
std::shared_ptr<const assets::TensorData> stored_tensor_data(const assets::TensorSource& source,
                                                             const std::string& name,
                                                             assets::TensorStorageType storage,
                                                             const std::vector<std::int64_t>& dims) {
    const assets::TensorStorageType stored = assets::tensor_storage_type_for_dtype(source.require_metadata(name).dtype);
    const assets::TensorStorageType resolved = storage == assets::TensorStorageType::native ? stored : storage;
    const ggml_type type = assets::ggml_type_for_tensor_storage(resolved);
    // For q8_0, whose blocks hold 32 values, a last dimension of 80 leaves 80 % 32 = 16 over, so
    // the file's own values are kept. A last dimension of 96 divides evenly and is converted. For
    // a convolution the last dimension is the kernel, so short kernels take the first path.
    const bool as_stored = resolved == stored || (ggml_is_quantized(type) && dims.back() % ggml_blck_size(type) != 0);
    return std::make_shared<const assets::TensorData>(
        source.require_tensor(name, as_stored ? assets::TensorStorageType::native : resolved, dims));
}

// Writes the rows of `data` widened to f32, as they stand.
core::BackendWeightStore::TensorWriter widening_writer(std::string name, std::shared_ptr<const assets::TensorData> data) {
    // The writer owns the tensor data through its captured shared pointer, so it can run after the
    // loader that made it has returned. The destination must have room for rows * width floats.
    return [name = std::move(name), data = std::move(data)](std::span<std::uint8_t> bytes) {
        const std::int64_t rows = data->shape.prefix_elements();
        const std::int64_t width = data->shape.last_dim();
        auto* out = reinterpret_cast<float*>(bytes.data());
        for (std::int64_t r = 0; r < rows; ++r) {
            assets::decode_tensor_row_f32(name, *data, r, {out + r * width, static_cast<std::size_t>(width)});
        }
    };
}

// One source matrix of a joined weight. The parts written together must share the same inner
// width, while their row counts add up. The name goes along with the data to the row decoder.
struct WidenedPart {
    std::string name;
    std::shared_ptr<const assets::TensorData> data;  // [rows, inner]
};

// Writes the parts widened to f32 and transposed, side by side: row i of the [inner, total rows]
// result holds column i of every part in turn. Rows are widened a tile at a time, so neither side
// is walked a whole row apart per value.
core::BackendWeightStore::TensorWriter transposing_writer(std::vector<WidenedPart> parts) {
    return [parts = std::move(parts)](std::span<std::uint8_t> bytes) {
        std::int64_t total = 0;
        // The full row count of all parts is needed before the first write, because it is the
        // stride between output rows.
        for (const WidenedPart& part : parts) total += part.data->shape.prefix_elements();
        auto* out = reinterpret_cast<float*>(bytes.data());
        constexpr std::int64_t kTile = 32;
        std::int64_t column = 0;
        for (const WidenedPart& part : parts) {
            const std::int64_t rows = part.data->shape.prefix_elements();
            const std::int64_t width = part.data->shape.last_dim();
            std::vector<float> tile(static_cast<std::size_t>(kTile * width));
            for (std::int64_t r0 = 0; r0 < rows; r0 += kTile) {
                // The last tile may be short: 80 rows are handled as 32, 32 and 16. The tile
                // buffer keeps its full size and only its first count rows are read back.
                const std::int64_t count = std::min(kTile, rows - r0);
                for (std::int64_t r = 0; r < count; ++r) {
                    assets::decode_tensor_row_f32(part.name, *part.data, r0 + r,
                                                  {tile.data() + r * width, static_cast<std::size_t>(width)});
                }
                for (std::int64_t i = 0; i < width; ++i) {
                    for (std::int64_t r = 0; r < count; ++r) {
                        // With two parts of 4 rows each, total is 8 and the second part starts at
                        // column 4. Its row 1, value 2 therefore lands at 2 * 8 + 4 + 1 = 21,
                        // which is row 2, column 5 of the result.
                        out[i * total + column + r0 + r] = tile[static_cast<std::size_t>(r * width + i)];
                    }
                }
            }
            // Moves the next part to the right of this one, so the order of the parts fixes the
            // order of the outputs.
            column += rows;
        }
    };
}

// The transposed weight's shape as the store keeps it: laid out as the frame linear's panels
// [out / width][in][width] where its outputs allow, else [in][out] (each run then packs what it reads).
core::TensorShape frame_linear_shape(std::int64_t in, std::int64_t out) {
    // A panel width of zero means the outputs cannot be laid out as panels. If the width were 16,
    // 64 outputs over 80 inputs would be stored as [4][80][16], the same 5120 values as the plain
    // [80][64].
    const std::int64_t width = ggml_cpu_frame_linear_panel_width(out);
    if (width == 0) return core::TensorShape::from_dims({in, out});
    return core::TensorShape::from_dims({out / width, in, width});
}

// The transposed weight that `transposed` writes, laid out as panels where the frame linear keeps
// them so.
core::BackendWeightStore::TensorWriter frame_linear_writer(core::BackendWeightStore::TensorWriter transposed,
                                                           std::int64_t in, std::int64_t out) {
    // This must make the same choice as frame_linear_shape, since the shape sizes the bytes handed
    // to the writer. Both ask for the panel width of the same output count.
    if (ggml_cpu_frame_linear_panel_width(out) == 0) return transposed;
    return [transposed = std::move(transposed), in, out](std::span<std::uint8_t> bytes) {
        // The panels are packed from a complete plain matrix, so loading briefly needs a second
        // f32 copy of the weight beside the destination.
        std::vector<float> plain(static_cast<std::size_t>(in * out));
        transposed({reinterpret_cast<std::uint8_t*>(plain.data()), plain.size() * sizeof(float)});
        ggml_cpu_frame_linear_pack(plain.data(), in, out, reinterpret_cast<float*>(bytes.data()));
    };
}

}  // namespace

// Keeps the weight as [out, in] in the requested storage and leaves transposed unset, which later
// sends linear_lastdim_product to ggml_mul_mat.
FlowLinearWeights load_flow_linear(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const std::string& name, std::int64_t out, std::int64_t in, bool has_bias,
                                   assets::TensorStorageType storage) {
    FlowLinearWeights w;
    w.weight = store.load_tensor(source, name + ".weight", storage, {out, in});
    if (has_bias) w.bias = store.load_f32_tensor(source, name + ".bias", {out});
    w.out = out;
    w.in = in;
    w.has_bias = has_bias;
    return w;
}

FlowLinearWeights load_flow_frame_linear(core::BackendWeightStore& store, const assets::TensorSource& source,
                                         const std::string& name, std::int64_t out, std::int64_t in, bool has_bias,
                                         assets::TensorStorageType storage, bool cpu) {
    // Off the CPU the ordinary layout is used, so callers can load through this one function for
    // either backend and build with the same ops.
    if (!cpu) {
        return load_flow_linear(store, source, name, out, in, has_bias, storage);
    }
    const std::string weight = name + ".weight";
    FlowLinearWeights w;
    // Only transposed is filled on this path and weight stays unset. The values are f32 in memory
    // whatever the storage argument says; storage only decides which rounding they have been
    // through.
    w.transposed = store.make_written(
        frame_linear_shape(in, out), GGML_TYPE_F32,
        frame_linear_writer(transposing_writer({{weight, stored_tensor_data(source, weight, storage, {out, in})}}),
                            in, out));
    if (has_bias) w.bias = store.load_f32_tensor(source, name + ".bias", {out});
    w.out = out;
    w.in = in;
    w.has_bias = has_bias;
    return w;
}

// Joins several equally sized linears over the same input into one product. Three names of 512
// outputs give 1536, with the second name at outputs 512 to 1023, so the caller must split the
// result in the order of names. No bias is read, and the transposed layout is used
// unconditionally.
FlowLinearWeights load_flow_frame_linears_joined(core::BackendWeightStore& store, const assets::TensorSource& source,
                                                 const std::vector<std::string>& names, std::int64_t out_each,
                                                 std::int64_t in, assets::TensorStorageType storage) {
    std::vector<WidenedPart> parts;
    for (const std::string& name : names) {
        const std::string weight = name + ".weight";
        parts.push_back({weight, stored_tensor_data(source, weight, storage, {out_each, in})});
    }
    FlowLinearWeights w;
    w.out = out_each * static_cast<std::int64_t>(names.size());
    w.in = in;
    w.transposed = store.make_written(frame_linear_shape(in, w.out), GGML_TYPE_F32,
                                      frame_linear_writer(transposing_writer(std::move(parts)), in, w.out));
    return w;
}

FlowConv1dWeights load_flow_conv1d(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel,
                                   assets::TensorStorageType storage, bool cpu) {
    FlowConv1dWeights w;
    if (cpu) {
        const std::string weight = name + ".weight";
        // The direct convolution is given f32 weights, so the stored values are widened once here
        // instead of at every run.
        w.weight = store.make_written(
            core::TensorShape::from_dims({out, in, kernel}), GGML_TYPE_F32,
            widening_writer(weight, stored_tensor_data(source, weight, storage, {out, in, kernel})));
    } else {
        w.weight = store.load_tensor(source, name + ".weight", storage, {out, in, kernel});
    }
    w.bias = store.load_f32_tensor(source, name + ".bias", {out});
    w.out = out;
    w.in = in;
    w.kernel = kernel;
    // Marks the weight as usable by the direct CPU convolution. Stride and padding are not set
    // here; a caller that needs other values changes them on the returned weights.
    w.direct = cpu;
    return w;
}

FlowLayerNormWeights load_flow_layer_norm(core::BackendWeightStore& store, const assets::TensorSource& source,
                                          const std::string& name, std::int64_t dim) {
    FlowLayerNormWeights w;
    w.weight = store.load_f32_tensor(source, name + ".weight", {dim});
    w.bias = store.load_f32_tensor(source, name + ".bias", {dim});
    return w;
}

// The input flag has the allocator place the tensor up front, and the output flag stops it from
// reusing that memory for later nodes. Without the second, the values could be overwritten during
// a run and would have to be uploaded again before the next one.
ggml_tensor* pinned_input(ggml_tensor* tensor, const char* name) {
    ggml_set_name(tensor, name);
    ggml_set_input(tensor);
    ggml_set_output(tensor);
    return tensor;
}

// Adds a copy node only when the layout requires it, so callers can apply it to permuted views and
// packed tensors alike.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) {
    return core::has_backend_addressable_layout(x) ? x : ggml_cont(ctx, x);
}

ggml_tensor* linear_lastdim(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w) {
    ggml_tensor* y = linear_lastdim_product(ctx, x, w);
    if (w.has_bias) y = ggml_add(ctx, y, w.bias.tensor);
    return y;
}

ggml_tensor* linear_lastdim_product(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w) {
    ggml_tensor* y = nullptr;
    // The loaded layout decides the path, not a backend flag, so weights from either loader work
    // here. The bias is left to the caller, which lets the fused helpers below add it in one pass
    // with a residual or a GELU.
    if (w.transposed.tensor != nullptr) {
        // y[o, f] = sum over i of x[i, f] * weight[o, i], on the transposed weight
        y = ggml_cpu_frame_linear(ctx, contiguous(ctx, x), w.transposed.tensor, nullptr, nullptr, false);
    } else {
        y = ggml_mul_mat(ctx, w.weight.tensor, contiguous(ctx, x));
    }
    return y;
}

ggml_tensor* cpu_frame_linear_node(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w,
                                   ggml_tensor* residual, bool gelu) {
    // A null result means that the single-node form does not apply and the caller should build the
    // separate ops. A scattered x is copied into shape, but a scattered residual is refused.
    if (w.transposed.tensor == nullptr || (residual != nullptr && !ggml_is_contiguous(residual))) return nullptr;
    return ggml_cpu_frame_linear(ctx, contiguous(ctx, x), w.transposed.tensor, w.has_bias ? w.bias.tensor : nullptr,
                                 residual, gelu);
}

ggml_tensor* cpu_normed_frame_linear_node(ggml_context* ctx, ggml_tensor* x, const FlowLayerNormWeights& norm,
                                          float epsilon, const FlowLinearWeights& w, bool gelu,
                                          std::int64_t keys_first, std::int64_t keys_count) {
    // Unlike cpu_frame_linear_node, this does not copy a scattered x; it returns null so that the
    // caller can build the normalisation and the linear separately.
    if (w.transposed.tensor == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[3] != 1) {
        return nullptr;
    }
    return ggml_cpu_frame_linear_normed(ctx, x, norm.weight.tensor, norm.bias.tensor, epsilon, w.transposed.tensor,
                                        w.has_bias ? w.bias.tensor : nullptr, nullptr, gelu, keys_first, keys_count);
}

ggml_tensor* cpu_frame_feed_forward_node(ggml_context* ctx, ggml_tensor* x, const FlowLayerNormWeights& norm,
                                         float epsilon, const FlowLinearWeights& up, const FlowLinearWeights& down) {
    const auto laid_out = [](const FlowLinearWeights& w) {
        // Panels [out / width][in][width] appear in ggml order as ne = {width, in, out / width},
        // while a plain transposed matrix has ne[2] = 1. The test therefore accepts panel weights
        // with at least two panels; a weight that fills just one panel is turned away too.
        return w.transposed.tensor != nullptr && w.transposed.tensor->ne[2] > 1 && w.has_bias;
    };
    // Both linears must qualify, and the second must come back to the width of x. Otherwise null
    // tells the caller to build the block from separate nodes.
    if (!laid_out(up) || !laid_out(down) || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[3] != 1 ||
        down.out != x->ne[0]) {
        return nullptr;
    }
    return ggml_cpu_frame_feed_forward(ctx, x, norm.weight.tensor, norm.bias.tensor, epsilon, up.transposed.tensor,
                                       up.bias.tensor, down.transposed.tensor, down.bias.tensor);
}

ggml_tensor* cpu_linear_bias_residual(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w,
                                      ggml_tensor* residual) {
    // The fused node is tried first. When it is refused only because the residual is scattered,
    // the fallback still computes the product on the transposed weight.
    if (ggml_tensor* y = cpu_frame_linear_node(ctx, x, w, residual, false)) return y;
    return ggml_cpu_bias_residual(ctx, linear_lastdim_product(ctx, x, w), w.bias.tensor, residual);
}

ggml_tensor* cpu_linear_bias_gelu(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w) {
    // With no residual to check, the fused node is refused only when the weight was loaded
    // untransposed.
    if (ggml_tensor* y = cpu_frame_linear_node(ctx, x, w, nullptr, true)) return y;
    return ggml_cpu_bias_gelu_erf(ctx, linear_lastdim_product(ctx, x, w), w.bias.tensor);
}

ggml_tensor* permute_tensor(ggml_context* ctx, ggml_tensor* x, int rank, const std::array<int, 4>& axes) {
    int position[4] = {0, 1, 2, 3};
    for (int i = 0; i < rank; ++i) {
        // The axes name, outermost first, which input dimension each output dimension takes,
        // whereas ggml_permute counts from the innermost and wants the destination of each source
        // dimension. For rank 3 and axes {0, 2, 1} this gives positions {1, 0, 2, 3}, a swap of
        // the two inner dimensions. The axes must be a permutation of 0 to rank - 1. The result is
        // a view, so its memory is not rearranged.
        position[rank - 1 - axes[static_cast<std::size_t>(i)]] = rank - 1 - i;
    }
    return ggml_permute(ctx, x, position[0], position[1], position[2], position[3]);
}

ggml_tensor* layer_norm_lastdim(ggml_context* ctx, ggml_tensor* x, const FlowLayerNormWeights& w, float epsilon,
                                bool cpu) {
    // The CPU node needs only the values within a row to be adjacent, so views permuted in their
    // outer dimensions pass without a copy. Other inputs are made contiguous, normalised along the
    // innermost dimension, then scaled and shifted.
    if (cpu && x->nb[0] == sizeof(float)) return ggml_cpu_layer_norm(ctx, x, w.weight.tensor, w.bias.tensor, epsilon);
    ggml_tensor* y = ggml_norm(ctx, contiguous(ctx, x), epsilon);
    return ggml_add(ctx, ggml_mul(ctx, y, w.weight.tensor), w.bias.tensor);
}

namespace {

// Columns [in * kernel, frames, batch] times the weight, back to {frames, out, batch} plus bias.
ggml_tensor* convolve(ggml_context* ctx, ggml_tensor* x, const FlowConv1dWeights& w, int padding) {
    // The direct kernel is used here only for stride 1 without padding; other cases go through a
    // matrix product.
    if (w.direct && w.stride == 1 && padding == 0) {
        return ggml_cpu_conv_1d_direct(ctx, w.weight.tensor, contiguous(ctx, x), w.has_bias ? w.bias.tensor : nullptr,
                                       1, 0);
    }
    ggml_tensor* y = nullptr;
    // With a kernel of one, each column would be just the channels of one frame, so a transpose
    // replaces the im2col step.
    if (w.kernel == 1 && w.stride == 1 && padding == 0) {
        ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // {C, T, B}
        y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.weight.tensor, w.in, w.out), xt);
    } else {
        // Padding applies to both ends. 100 frames with kernel 3, stride 2 and padding 1 give (100
        // + 2 - 3) / 2 + 1 = 50 columns of 3 * in values.
        ggml_tensor* columns = ggml_im2col(ctx, w.weight.tensor, contiguous(ctx, x), static_cast<int>(w.stride), 0,
                                           padding, 0, 1, 0, false, GGML_TYPE_F32);
        y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.weight.tensor, w.kernel * w.in, w.out), columns);
    }
    y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // {T, out, B}
    // The bias has one value per channel, and channels are now the second dimension. Reshaping it
    // to {1, out, 1} makes it broadcast over frames and batch instead of being matched against the
    // frames.
    if (w.has_bias) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, w.bias.tensor, 1, w.out, 1));
    return y;
}

}  // namespace

ggml_tensor* flow_conv1d_bct_backend(ggml_context* ctx, ggml_tensor* x, const FlowConv1dWeights& w) {
    return convolve(ctx, x, w, static_cast<int>(w.padding));
}

ggml_tensor* causal_conv1d_bct(ggml_context* ctx, ggml_tensor* x, const FlowConv1dWeights& w) {
    // Each output frame sees only itself and the kernel - 1 frames before it, so kernel 3 needs
    // two zeros on the left and none on the right, and stride 1 keeps the frame count. The
    // weights' own padding field is ignored here.
    if (w.direct && w.stride == 1 && w.kernel - 1 <= modules::kCpuDirectConvMaxPaddedReach) {
        // The kernel takes the zero frames on the left itself.
        return ggml_cpu_conv_1d_direct(ctx, w.weight.tensor, contiguous(ctx, x), w.has_bias ? w.bias.tensor : nullptr,
                                       1, static_cast<int>(w.kernel - 1));
    }
    if (w.kernel > 1) {
        // Kernels whose reach is too long for built-in padding get explicit zeros first. The
        // convolution then runs unpadded, and may still take the direct kernel.
        x = ggml_pad_ext(ctx, contiguous(ctx, x), static_cast<int>(w.kernel - 1), 0, 0, 0, 0, 0, 0, 0);
    }
    return convolve(ctx, x, w, 0);
}

StageGraph::~StageGraph() { release(); }

void StageGraph::release() {
    // The backend's resources for the graph go first, while the graph still exists: it lives in
    // the context's memory, which is freed below. The checks make release harmless on a stage that
    // was never begun or was already released.
    if (execution != nullptr && context && graph != nullptr) {
        core::release_backend_graph_resources(execution->backend(), graph, false);
    }
    plan.reset();
    allocator.reset();
    graph = nullptr;
    context.reset();
    constants = core::DeferredTensorWriter{};
}

ggml_context* StageGraph::begin(const core::ExecutionContext& owner, std::size_t nodes, const std::string& failure) {
    // Dropping the previous graph first lets one stage object be rebuilt for another size. The
    // owner is kept by pointer and must outlive the stage.
    release();
    execution = &owner;
    // Metadata only: room for every tensor a graph of that many nodes can hold.
    const std::size_t bytes = ggml_tensor_overhead() * nodes * 2 + ggml_graph_overhead_custom(nodes, false);
    // The final true means no tensor data is allocated here, so tensors have no memory until an
    // allocator places them. Pass the same node count to finish or close, because this arena is
    // sized for a graph of that many nodes.
    context.reset(ggml_init({bytes, nullptr, true}));
    if (!context) throw std::runtime_error(failure);
    return context.get();
}

void StageGraph::finish(std::initializer_list<ggml_tensor*> outputs, std::size_t nodes,
                        const std::string& allocation_failure) {
    close(outputs, nodes, allocation_failure);
    allocate_graph_or_throw(execution->backend(), graph, allocator, allocation_failure);
    // Constants can be written only once the allocator has given their tensors memory, so this
    // follows allocation and precedes any compute.
    constants.flush();
    core::prepare_host_graph_plan(*execution, graph, plan);
}

void StageGraph::close(std::initializer_list<ggml_tensor*> outputs, std::size_t nodes, std::string failure) {
    // Kept so that allocate_stages_together can report a failure in this stage's own words.
    allocation_failure = std::move(failure);
    graph = ggml_new_graph_custom(context.get(), nodes, false);
    for (ggml_tensor* output : outputs) {
        // The output flag keeps later nodes from reusing the result's memory, so it can be read
        // after the run. Expanding then adds everything the output depends on, and nodes shared
        // between outputs enter once.
        ggml_set_output(output);
        ggml_build_forward_expand(graph, output);
    }
}

void allocate_stages_together(ggml_backend_t backend, const std::vector<StageGraph*>& stages,
                              ggml_gallocr_ptr& allocator) {
    // An empty list leaves the caller's allocator untouched. Otherwise it is replaced, and it must
    // stay alive as long as any of these stages is computed. The stages share its memory, so read
    // one stage's outputs before running another.
    if (stages.empty()) return;
    allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    if (!allocator) throw std::runtime_error(stages.front()->allocation_failure);
    // Sized first without memory, then the buffer made once for the largest: placing each graph
    // after that never grows it, so no graph placed earlier loses its addresses.
    StageGraph* largest = nullptr;
    std::size_t largest_bytes = 0;
    for (StageGraph* stage : stages) {
        std::size_t bytes = 0;
        ggml_gallocr_reserve_n_size(allocator.get(), stage->graph, nullptr, nullptr, &bytes);
        // The null check ensures that a stage is picked even if every size is zero. Among equals
        // the first wins: sizes 40, 64 and 64 select the second stage.
        if (largest == nullptr || bytes > largest_bytes) {
            largest = stage;
            largest_bytes = bytes;
        }
    }
    if (!ggml_gallocr_reserve(allocator.get(), largest->graph)) {
        allocator.reset();
        throw std::runtime_error(largest->allocation_failure);
    }
    for (StageGraph* stage : stages) {
        if (!ggml_gallocr_alloc_graph(allocator.get(), stage->graph)) {
            // Resetting frees the buffer for the stages already placed as well, so after a failure
            // none of them can be computed until they are allocated again.
            allocator.reset();
            throw std::runtime_error(stage->allocation_failure);
        }
        stage->constants.flush();
        core::prepare_host_graph_plan(*stage->execution, stage->graph, stage->plan);
    }
}

void StageGraph::compute(const std::string& failure) const {
    // The graph must have been placed and planned by finish or allocate_stages_together
    // beforehand.
    if (core::compute_graph(*execution, graph, plan) != GGML_STATUS_SUCCESS) throw std::runtime_error(failure);
}

void allocate_graph_or_throw(ggml_backend_t backend, ggml_cgraph* graph, ggml_gallocr_ptr& allocator,
                             const std::string& failure) {
    allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    // Evaluation stops at the first failure, and the allocator is cleared before throwing so the
    // caller never keeps a partly prepared one. On success it owns the memory behind the graph's
    // tensors and has to outlive their use.
    if (!allocator || !ggml_gallocr_reserve(allocator.get(), graph) ||
        !ggml_gallocr_alloc_graph(allocator.get(), graph)) {
        allocator.reset();
        throw std::runtime_error(failure);
    }
}

bool same_backend_key(const core::BackendConfig& a, const core::BackendConfig& b) {
    // Counts below one are treated as one thread, so 0 and 1 compare equal while 0 and 4 do not.
    const auto threads = [](std::int32_t t) { return t < 1 ? 1 : t; };
    return a.type == b.type && a.device == b.device && threads(a.threads) == threads(b.threads);
}

}  // namespace engine::codecs::s3gen
