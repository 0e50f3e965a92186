/*
 * Computes on the host the normal, uniform and exponential numbers of Torch's CUDA Philox
 * generator, keeping no state between calls. The plain fills give each value its own subsequence,
 * so it depends on seed and position alone. The tensor-iterator functions spread values over a
 * grid of device threads, so element count and policy also decide which number lands where.
 * Filling, offset counting and single-element lookup all size that grid with launch_threads and
 * must keep agreeing on it.
 */
#include "engine/sampling/torch_cuda_random.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/sampling/philox.h"

namespace engine::sampling {

namespace {

constexpr std::uint64_t k_threads_per_block = 256;
constexpr std::uint64_t k_values_per_thread = 4;

// Has to pass before launch_threads runs, which casts both numbers to unsigned and divides by the
// first: zero would divide by zero, a negative would become a huge count.
bool has_device_properties(std::int64_t multiprocessor_count, std::int64_t max_threads_per_multiprocessor) {
    return multiprocessor_count >= 1 && max_threads_per_multiprocessor >= 1;
}

// Caller has checked both policy numbers are positive and count is positive.
std::uint64_t launch_threads(std::uint64_t count, std::int64_t multiprocessor_count,
                             std::int64_t max_threads_per_multiprocessor) {
    const auto threads_per_sm = static_cast<std::uint64_t>(max_threads_per_multiprocessor);
    // Fewer than 256 threads still count as one block; above that the remainder is dropped, so
    // 1000 gives 3 blocks and 1024 gives 4.
    const std::uint64_t blocks_per_sm = threads_per_sm < k_threads_per_block ? 1 : threads_per_sm / k_threads_per_block;
    const auto sms = static_cast<std::uint64_t>(multiprocessor_count);
    // Saturates instead of wrapping for absurd pinned policies.
    const std::uint64_t resident_blocks = blocks_per_sm > std::numeric_limits<std::uint64_t>::max() / sms
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : sms * blocks_per_sm;
    // Rounds up without first adding 255, which could wrap for a huge count. With {2, 1024} there
    // is room for 8 blocks and 1000 elements need 4, giving 1024 threads; with {1, 256} the same
    // count is held to 1 block, 256 threads.
    const std::uint64_t needed_blocks = count / k_threads_per_block + (count % k_threads_per_block != 0 ? 1 : 0);
    std::uint64_t grid = needed_blocks < resident_blocks ? needed_blocks : resident_blocks;
    if (grid < 1) {
        grid = 1;
    }
    return grid * k_threads_per_block;
}

inline float with_precision(float value, TorchRandnPrecision precision) {
    return precision == TorchRandnPrecision::bf16 ? round_to_bfloat16(value) : value;
}

}  // namespace

float round_to_bfloat16(float value) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // Adds just under half a unit of the last kept bit, and one more when that bit is odd, so ties
    // go to even: 0x3F808000 ends as 0x3F800000, but 0x3F818000 as 0x3F820000.
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    bits &= 0xFFFF0000u;
    return std::bit_cast<float>(bits);
}

void fill_torch_cuda_randn(float* out, std::size_t count, std::uint64_t seed, TorchRandnPrecision precision,
                           std::uint64_t offset) {
    // Null is accepted for a zero count because data() of an empty vector may be null.
    if (out == nullptr && count > 0) {
        throw std::invalid_argument("torch CUDA randn output pointer is null");
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Words 2 and 3 of the block go unused. The next value takes the next subsequence, so a
        // call with offset 5 starts with what a call with offset 0 puts at index 5.
        const Philox4 block = philox_4x32_10(philox_counter(0, offset + i), seed);
        out[i] = with_precision(philox_box_muller(block[0], block[1]).first, precision);
    }
}

std::vector<float> generate_torch_cuda_randn(std::size_t count, std::uint64_t seed, TorchRandnPrecision precision,
                                             std::uint64_t offset) {
    std::vector<float> values(count);
    fill_torch_cuda_randn(values.data(), count, seed, precision, offset);
    return values;
}

void fill_torch_cuda_uniform(float* out, std::size_t count, std::uint64_t seed, std::uint64_t offset) {
    if (out == nullptr && count > 0) {
        throw std::invalid_argument("torch CUDA uniform output pointer is null");
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = philox_uniform(philox_4x32_10(philox_counter(0, offset + i), seed)[0]);
    }
}

std::vector<float> generate_torch_cuda_uniform(std::size_t count, std::uint64_t seed, std::uint64_t offset) {
    std::vector<float> values(count);
    fill_torch_cuda_uniform(values.data(), count, seed, offset);
    return values;
}

void fill_torch_cuda_tensor_iterator_randn(float* out, std::size_t count, std::uint64_t seed, std::uint64_t offset,
                                           const TorchCudaSamplingPolicy& policy, TorchRandnPrecision precision) {
    if (out == nullptr && count > 0) {
        throw std::invalid_argument("torch CUDA TensorIterator randn output pointer is null");
    }
    // Leaves before the policy checks, so an empty draw accepts any policy, and keeps count - 1
    // below from wrapping.
    if (count == 0) {
        return;
    }
    if (policy.cuda_fast_path) {
        throw std::runtime_error("torch CUDA TensorIterator randn fast path was requested but CUDA runtime was not built");
    }
    if (!has_device_properties(policy.multiprocessor_count, policy.max_threads_per_multiprocessor)) {
        throw std::invalid_argument("torch CUDA TensorIterator randn requires CUDA device properties");
    }
    const std::uint64_t threads =
        launch_threads(count, policy.multiprocessor_count, policy.max_threads_per_multiprocessor);
    const std::uint64_t stride = k_values_per_thread * threads;
    const std::uint64_t passes = (count - 1) / stride + 1;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        const std::uint64_t pass_base = pass * stride;
        // Once a thread's first element is past the end, its later ones are too, since they lie
        // further on by multiples of threads.
        for (std::uint64_t t = 0; t < threads && pass_base + t < count; ++t) {
            const Philox4 block = philox_4x32_10(philox_counter(offset + pass, t), seed);
            const auto [sin0, cos0] = philox_box_muller(block[0], block[1]);
            const auto [sin1, cos1] = philox_box_muller(block[2], block[3]);
            const float values[4] = {sin0, cos0, sin1, cos1};
            for (std::uint64_t k = 0; k < k_values_per_thread; ++k) {
                // A thread's four values lie threads apart, not side by side: with 256 threads,
                // thread 44 fills elements 44, 300, 556 and 812 in pass 0.
                const std::uint64_t element = pass_base + t + k * threads;
                if (element < count) {
                    out[element] = with_precision(values[k], precision);
                }
            }
        }
    }
}

std::vector<float> generate_torch_cuda_tensor_iterator_randn(std::size_t count, std::uint64_t seed,
                                                             std::uint64_t offset,
                                                             const TorchCudaSamplingPolicy& policy,
                                                             TorchRandnPrecision precision) {
    std::vector<float> values(count);
    fill_torch_cuda_tensor_iterator_randn(values.data(), count, seed, offset, policy, precision);
    return values;
}

std::uint64_t torch_cuda_tensor_iterator_offset_blocks(std::uint64_t count, const TorchCudaSamplingPolicy& policy) {
    if (count == 0) {
        throw std::invalid_argument("torch CUDA TensorIterator offset requires elements");
    }
    if (!has_device_properties(policy.multiprocessor_count, policy.max_threads_per_multiprocessor)) {
        throw std::invalid_argument("torch CUDA TensorIterator offset requires CUDA device properties");
    }
    // Has to match the pass count of the fill, or the next draw would repeat or skip blocks: 3000
    // elements with {1, 256} take 3 passes of up to 1024.
    const std::uint64_t threads =
        launch_threads(count, policy.multiprocessor_count, policy.max_threads_per_multiprocessor);
    return (count - 1) / (k_values_per_thread * threads) + 1;
}

float torch_cuda_tensor_iterator_exponential_element_at_offset(std::uint64_t seed, std::uint64_t numel,
                                                               std::uint64_t index, std::uint64_t block_offset,
                                                               std::int64_t multiprocessor_count,
                                                               std::int64_t max_threads_per_multiprocessor) {
    if (index >= numel) {
        throw std::invalid_argument("torch CUDA TensorIterator exponential element index is out of range");
    }
    if (!has_device_properties(multiprocessor_count, max_threads_per_multiprocessor)) {
        throw std::invalid_argument("torch CUDA TensorIterator exponential requires CUDA device properties");
    }
    const std::uint64_t threads = launch_threads(numel, multiprocessor_count, max_threads_per_multiprocessor);
    // Inverts the fill's element layout without generating the other values. With 256 threads,
    // index 2500 is slot 9, thread 196, and so reads word 1 of the block at block_offset + 2.
    const std::uint64_t slot = index / threads;
    const std::uint64_t thread = index - slot * threads;
    const Philox4 block =
        philox_4x32_10(philox_counter(block_offset + slot / k_values_per_thread, thread), seed);
    // The uniform value is above 0 and at most 1, so the logarithm stays finite.
    return -std::log(philox_uniform(block[slot % k_values_per_thread]));
}

float torch_cuda_tensor_iterator_exponential_element(std::uint64_t seed, std::uint64_t numel, std::uint64_t index,
                                                     std::uint64_t draw_index, std::int64_t multiprocessor_count,
                                                     std::int64_t max_threads_per_multiprocessor) {
    // Takes every earlier draw to have had this same numel, starting from block 0: with 3000
    // elements and {1, 256}, draw_index 2 begins at block 6.
    const std::uint64_t increment =
        torch_cuda_tensor_iterator_offset_blocks(numel, {multiprocessor_count, max_threads_per_multiprocessor});
    return torch_cuda_tensor_iterator_exponential_element_at_offset(
        seed, numel, index, draw_index * increment, multiprocessor_count, max_threads_per_multiprocessor);
}

}  // namespace engine::sampling
