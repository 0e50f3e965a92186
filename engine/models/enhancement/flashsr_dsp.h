#pragma once

// The FlashSR network as plain loops on the calling thread over host copies of the weights.
// Signals are channel-major: [32][T], each channel's frames contiguous.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/models/enhancement/flashsr_model.h"

namespace engine::audio {

struct FlashSrDspWeights {
    struct Block {
        std::int32_t kernel_size = 0;
        std::array<std::vector<float>, 3> convs1_weight;  // [output][input][tap]
        std::array<std::vector<float>, 3> convs1_bias;
        std::array<std::vector<float>, 3> convs2_weight;
        std::array<std::vector<float>, 3> convs2_bias;
        std::array<std::vector<float>, 6> alpha;
        std::array<std::vector<float>, 6> inv_beta;
    };

    std::vector<float> conv_pre_weight;   // [output channel][tap], 32 x 7
    std::vector<float> conv_pre_bias;     // 32
    std::vector<float> conv_post_weight;  // [input channel][tap], 32 x 7
    Block first_block;                    // kernel 11
    Block second_block;                   // kernel 3
    std::vector<float> post_alpha;
    std::vector<float> post_inv_beta;
    std::vector<float> lowpass;           // the checkpoint's 12 taps f
    std::vector<float> upsampling;        // 2 f[11 - k]
    std::vector<float> downsampling;      // f[k]
};

// The working signals of one run. A caller running several segments in a row keeps one set, so
// each run writes into the pages of the one before instead of fresh ones.
struct FlashSrDspBuffers {
    std::vector<float> pre;
    std::vector<float> interpolated;
    std::vector<float> block_a;
    std::vector<float> block_b;
    std::vector<float> scratch;
    std::vector<float> scratch_up;
    std::vector<float> scratch_snake;
    std::vector<float> conv_padded;
};

class FlashSrDsp {
public:
    explicit FlashSrDsp(FlashSrDspWeights weights) : weights_(std::move(weights)) {}

    // Reads every weight back from the model's back end once.
    static FlashSrDspWeights make_weights(const FlashSrWeights& weights);

    // 3 n samples of the network's output for n samples (n >= 1). Keeps no state: several
    // threads may run one instance.
    std::vector<float> run(const std::vector<float>& samples) const;
    // The same, in the caller's buffers (one caller at a time per set).
    std::vector<float> run(const std::vector<float>& samples, FlashSrDspBuffers& buffers) const;

    const FlashSrDspWeights& weights() const { return weights_; }

private:
    FlashSrDspWeights weights_;
};

// Fills one block's host copy from its back-end weights.
void flashsr_dsp_load_block(FlashSrDspWeights::Block& block, const FlashSrWeights::ResBlockWeights& weights,
                            std::int32_t kernel_size);

// 32-to-32-channel convolution over [32][T] keeping the frame count: y[o][t] = b[o] (or 0) +
// sum over input channels i and taps j of w[o][i][j] x[i][t + d (j - (K - 1) / 2)], with x zero
// outside [0, T). `padding` equals d (K - 1) / 2. Each output is one chain of fused
// multiply-adds in (input channel, tap) order. `padded` is working space, grown as needed and
// kept for the next call.
void conv1d_direct(std::int64_t frames, std::int32_t kernel, std::int32_t dilation, std::int32_t padding,
                   const float* input, const float* weight, const float* bias, float* output,
                   std::vector<float>& padded);

// The middle 2T values of one channel's lowpass upsampling by 2 (replicate-padded by 5 frames,
// transposed convolution, frames 15 ... 2T + 14): value 2p into even[p], 2p + 1 into odd[p];
// `padded` holds T + 10 floats.
void flashsr_dsp_upsample(std::int64_t frames, const float* x, const float* upsampling, float* padded, float* even,
                          float* odd);

// Anti-aliased Snake over [32][T]: replicate-padded lowpass upsampling by 2, Snake on the middle
// 2T values, replicate-padded lowpass downsampling by 2; reads only frames inside [0, T).
// scratch_up holds 3T + 10 floats, scratch_snake 2T + 11.
void activation1d_dsp(std::int64_t frames, const float* input, const float* alpha, const float* inv_beta,
                      const float* upsampling, const float* downsampling, float* scratch_up, float* scratch_snake,
                      float* output);

// One residual block over [32][T] into `output`; scratch holds three [32][T] buffers, scratch_up
// and scratch_snake are the activation's, conv_padded the convolutions'.
void flashsr_dsp_resblock(std::int64_t frames, const FlashSrDspWeights::Block& block, const float* input,
                          const FlashSrDspWeights& weights, float* scratch, float* scratch_up, float* scratch_snake,
                          std::vector<float>& conv_padded, float* output);

}  // namespace engine::audio
