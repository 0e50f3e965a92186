#pragma once

// The checkpoint's layers as weight records on the back end: each causal kernel-3 convolution
// becomes one linear layer over three stacked frames, the GRUs and heads keep the training
// layout (gate rows reset, update, new).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/linear/linear_module.h"

namespace engine::audio {

// Host floats of one convolution, weight laid out [out][in][tap].
struct Conv1dWeights {
    std::vector<float> weight;
    std::vector<float> bias;
    std::int64_t out_channels = 0;
    std::int64_t in_channels = 0;
    std::int64_t kernel_size = 0;
};

struct ConvGraphWeights {
    modules::LinearWeights linear;  // [out, kernel x in], bias [out]
    std::int64_t linear_out_features = 0;
    std::int64_t in_features = 0;  // kernel x in
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
};

struct GruGraphWeights {
    modules::LinearWeights input;  // [3H, I], bias [3H]
    std::int64_t input_out_features = 0;
    std::int64_t input_in_features = 0;
    modules::LinearWeights recurrent;  // [3H, H], bias [3H]
    std::int64_t recurrent_out_features = 0;
    std::int64_t recurrent_in_features = 0;
    std::int64_t input_size = 0;
    std::int64_t hidden_size = 0;
};

struct DenseGraphWeights {
    modules::LinearWeights linear;
    std::int64_t out_features = 0;
    std::int64_t in_features = 0;
};

// prefix + ".weight" [out, in, kernel] and prefix + ".bias" [out], read now as host floats.
Conv1dWeights load_conv1d(const assets::TensorSource& source, const std::string& prefix, std::int64_t out,
                          std::int64_t in, std::int64_t kernel);
// M[o][t·I + i] = weight[o][i][t] (tap 0 the oldest frame) added to the store with the bias.
ConvGraphWeights make_rnnoise_conv_graph(core::BackendWeightStore& store, Conv1dWeights conv);
// The four tensors of one GRU layer, input and hidden size 384, read at upload.
GruGraphWeights load_gru_graph(core::BackendWeightStore& store, const assets::TensorSource& source,
                               const std::string& prefix);
// prefix + ".weight" [out, 1536] and prefix + ".bias" [out], read at upload.
DenseGraphWeights load_dense_graph(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const std::string& prefix, std::int64_t out);

}  // namespace engine::audio
