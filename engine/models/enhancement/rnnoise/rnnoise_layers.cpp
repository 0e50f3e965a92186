/*
 * Loads the network's weights from a tensor source and puts them on the back end in the form the
 * graphs multiply with. GRU and dense tensors go to the store as they are, while convolutions take
 * two steps: load_conv1d reads them into host memory and make_rnnoise_conv_graph rearranges them
 * into one matrix for a linear layer.
 */
#include "engine/models/enhancement/rnnoise/rnnoise_layers.h"

#include <utility>

#include "engine/core/tensor_shape.h"

namespace engine::audio {
namespace {

// Used as both input and hidden width of a GRU, so the layer feeding the first one must also give
// 384 values.
constexpr std::int64_t kGruSize = 384;
// 4 * 384: the second convolution's output and three GRU states.
constexpr std::int64_t kHeadInputs = 1536;

modules::LinearWeights f32_linear(core::BackendWeightStore& store, const assets::TensorSource& source,
                                  const std::string& weight_name, const std::string& bias_name, std::int64_t out,
                                  std::int64_t in) {
    modules::LinearWeights linear;
    linear.weight = store.load_f32_tensor(source, weight_name, {out, in});
    linear.bias = store.load_f32_tensor(source, bias_name, {out});
    linear.has_bias = true;
    return linear;
}

}  // namespace

Conv1dWeights load_conv1d(const assets::TensorSource& source, const std::string& prefix, std::int64_t out,
                          std::int64_t in, std::int64_t kernel) {
    Conv1dWeights conv;
    conv.weight = source.require_f32(prefix + ".weight", {out, in, kernel});
    conv.bias = source.require_f32(prefix + ".bias", {out});
    conv.out_channels = out;
    conv.in_channels = in;
    conv.kernel_size = kernel;
    return conv;
}

// Takes the convolution by value so that the bias can be moved out. The weights are copied, as
// their order changes.
ConvGraphWeights make_rnnoise_conv_graph(core::BackendWeightStore& store, Conv1dWeights conv) {
    const std::int64_t out = conv.out_channels;
    const std::int64_t in = conv.in_channels;
    const std::int64_t taps = conv.kernel_size;
    std::vector<float> matrix(static_cast<std::size_t>(out * taps * in));
    for (std::int64_t o = 0; o < out; ++o) {
        for (std::int64_t i = 0; i < in; ++i) {
            for (std::int64_t t = 0; t < taps; ++t) {
                // Moves the tap index outside the channel index, because the input holds all
                // channels of the oldest frame, then the next. With 65 channels and 3 taps, output
                // 0, channel 4, tap 2 moves from 4 * 3 + 2 = 14 to 2 * 65 + 4 = 134.
                matrix[static_cast<std::size_t>(o * taps * in + t * in + i)] =
                    conv.weight[static_cast<std::size_t>((o * in + i) * taps + t)];
            }
        }
    }
    ConvGraphWeights graph;
    graph.linear.weight = store.make_f32(core::TensorShape::from_dims({out, taps * in}), std::move(matrix));
    graph.linear.bias = store.make_f32(core::TensorShape::from_dims({out}), std::move(conv.bias));
    graph.linear.has_bias = true;
    graph.linear_out_features = out;
    graph.in_features = taps * in;
    graph.in_channels = in;
    graph.out_channels = out;
    graph.kernel_size = taps;
    return graph;
}

GruGraphWeights load_gru_graph(core::BackendWeightStore& store, const assets::TensorSource& source,
                               const std::string& prefix) {
    GruGraphWeights gru;
    // The 3 * 384 rows are the reset, update and new blocks, which the GRU step slices apart in
    // that order.
    gru.input = f32_linear(store, source, prefix + ".weight_ih_l0", prefix + ".bias_ih_l0", 3 * kGruSize, kGruSize);
    gru.input_out_features = 3 * kGruSize;
    gru.input_in_features = kGruSize;
    gru.recurrent =
        f32_linear(store, source, prefix + ".weight_hh_l0", prefix + ".bias_hh_l0", 3 * kGruSize, kGruSize);
    gru.recurrent_out_features = 3 * kGruSize;
    gru.recurrent_in_features = kGruSize;
    gru.input_size = kGruSize;
    gru.hidden_size = kGruSize;
    return gru;
}

// Shared by both heads, which differ only in tensor names and output count.
DenseGraphWeights load_dense_graph(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const std::string& prefix, std::int64_t out) {
    DenseGraphWeights dense;
    dense.linear = f32_linear(store, source, prefix + ".weight", prefix + ".bias", out, kHeadInputs);
    dense.out_features = out;
    dense.in_features = kHeadInputs;
    return dense;
}

}  // namespace engine::audio
