/*
 * Checks the Philox generator and the Torch CUDA random values built on it, from raw blocks up to
 * whole tensors. Known-answer vectors anchor the block function, and later tests use that function
 * to build their references. Two layouts are covered: one with a subsequence per element, and the
 * tensor-iterator one, where a thread spreads the four words of a block across the tensor. For the
 * second, a plain walk over passes and threads produces the expected tensors, with thread counts
 * worked out by hand from each policy. The last test fixes which bad arguments raise which error.
 */
#include "engine/sampling/torch_cuda_random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sampling/philox.h"
#include "tests/engine/sampling/error_text.h"

namespace {

using namespace engine::sampling;
using sampling_test::error_of;

// Published Philox-4x32-10 known answers (Random123).
TEST(Philox, KnownAnswerVectors) {
    struct Case {
        Philox4 counter;
        std::uint64_t key;
        Philox4 expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         0xffffffffffffffffull,
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         0x299f31d0a4093822ull,
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(philox_4x32_10(c.counter, c.key), c.expected) << std::hex << c.counter[0];
    }
}

TEST(Philox, CounterWordsHoldBlockOffsetThenSubsequence) {
    // Each 64-bit half is split with its low word first, so 0x85a308d3243f6a88 becomes 0x243f6a88,
    // 0x85a308d3. The result is the counter of the third known-answer case above.
    EXPECT_EQ(philox_counter(0x85a308d3243f6a88ull, 0x0370734413198a2eull),
              (Philox4{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}));
}

// The fused step rounds once; in double the product and sum are exact, so a single rounding
// to float gives the same value.
float uniform_reference(std::uint32_t word) {
    // The inner cast first rounds the word to float precision. The word 0xFFFFFFFF becomes 2^32,
    // the sum is 1 + 2^-33, and the outer cast rounds that to 1.
    return static_cast<float>(static_cast<double>(static_cast<float>(word)) * 0x1p-32 + 0x1p-33);
}

TEST(Philox, WordConversions) {
    // The added half step keeps the smallest uniform above zero, so its logarithm stays finite.
    EXPECT_EQ(philox_uniform(0), 0x1p-33f);
    EXPECT_EQ(philox_uniform(0xFFFFFFFFu), 1.0f);
    // The last two words lie on either side of a rounding edge. Floats just below 2^32 are 256
    // apart: 0xFFFFFF7F rounds down to 2^32 - 256, while 0xFFFFFF80 is exactly halfway and goes to
    // the even neighbour, 2^32.
    for (const std::uint32_t word : {1u, 0x6627e8d5u, 0x80000000u, 0xFFFFFF7Fu, 0xFFFFFF80u}) {
        EXPECT_EQ(philox_uniform(word), uniform_reference(word)) << word;
    }
    // A uniform of exactly 1 gives a zero radius and a negative-zero exponential value.
    const auto [sin_part, cos_part] = philox_box_muller(0xFFFFFFFFu, 12345u);
    EXPECT_EQ(sin_part, 0.0f);
    EXPECT_EQ(cos_part, 0.0f);
    const float exponential = -std::log(philox_uniform(0xFFFFFFFFu));
    EXPECT_EQ(exponential, 0.0f);
    // Needed besides the comparison with zero, because negative zero compares equal to positive
    // zero.
    EXPECT_TRUE(std::signbit(exponential));
}

TEST(TorchCudaRandom, OneStreamValuesUseTheFirstWordsOfSubsequenceOffsetPlusI) {
    // Seed 0, subsequence 0, block 0 is the first known-answer block.
    const double u = uniform_reference(0x6627e8d5u);
    const double angle = static_cast<double>(static_cast<float>(0xe169c58du)) * 1.4629181e-9 + 7.3145906e-10;
    const double normal = std::sin(angle) * std::sqrt(-2.0 * std::log(u));
    // The first word sets the radius and the second the angle, and a single value takes the sine
    // part. A tolerance is used because the reference works in double precision.
    EXPECT_NEAR(generate_torch_cuda_randn(1, 0, TorchRandnPrecision::f32, 0)[0], normal, 1e-5);
    EXPECT_EQ(generate_torch_cuda_uniform(1, 0, 0)[0], static_cast<float>(u));

    // Needs more than 32 bits, so both words of the Philox key take part.
    const std::uint64_t seed = 0x1234567890ull;
    const auto three = generate_torch_cuda_uniform(3, seed, 5);
    ASSERT_EQ(three.size(), 3u);
    // Element i of a draw at offset 5 equals a single value drawn at offset 5 + i. A tensor can
    // therefore be filled in pieces without changing its values, provided the offset moves by one
    // per element.
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(three[i], generate_torch_cuda_uniform(1, seed, 5 + i)[0]);
    }
    const auto normals = generate_torch_cuda_randn(3, seed, TorchRandnPrecision::f32, 5);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(normals[i], generate_torch_cuda_randn(1, seed, TorchRandnPrecision::f32, 5 + i)[0]);
    }
}

TEST(TorchCudaRandom, BfloatRoundingIsNearestTiesToEven) {
    struct Case {
        float in;
        float out;
    };
    // A bfloat16 keeps 7 fraction bits, so its values between 1 and 2 are 2^-7 apart and adding
    // 2^-8 lands halfway. For 1 + 3 * 2^-8 the neighbours are 1 + 2^-7, whose last bit is odd, and
    // 1 + 2^-6, which is even and wins the tie.
    const Case cases[] = {
        {1.0f, 1.0f},
        {1.0f + 0x1p-8f, 1.0f},                       // halfway, even stays
        {1.0f + 3 * 0x1p-8f, 1.0f + 0x1p-6f},         // halfway, odd rounds up
        {1.0f + 0x1p-8f + 0x1p-20f, 1.0f + 0x1p-7f},  // above halfway
        {-(1.0f + 0x1p-8f + 0x1p-20f), -(1.0f + 0x1p-7f)},
        {0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_to_bfloat16(c.in), c.out) << c.in;
    }
    // The bf16 result has to be the f32 result rounded afterwards, with the same random words
    // behind it.
    const auto plain = generate_torch_cuda_randn(64, 3, TorchRandnPrecision::f32, 0);
    const auto rounded = generate_torch_cuda_randn(64, 3, TorchRandnPrecision::bf16, 0);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(rounded[i], round_to_bfloat16(plain[i]));
    }
}

// Naive walk of Torch's CUDA tensor-iterator kernel: thread t in pass r evaluates the block at
// block offset `offset` + r of subsequence t; its value k goes to element t + 4 T r + k T.
template <typename Visit>
void for_each_tensor_iterator_value(std::size_t count, std::uint64_t seed, std::uint64_t offset,
                                    std::uint64_t threads, Visit visit) {
    // Rounds up, since a pass yields four values per thread: with 256 threads, 2500 elements need
    // (2500 + 1023) / 1024 = 3 passes.
    const std::uint64_t passes = (count + 4 * threads - 1) / (4 * threads);
    for (std::uint64_t r = 0; r < passes; ++r) {
        for (std::uint64_t t = 0; t < threads; ++t) {
            const Philox4 block = philox_4x32_10(philox_counter(offset + r, t), seed);
            for (std::uint64_t k = 0; k < 4; ++k) {
                const std::uint64_t element = t + 4 * threads * r + k * threads;
                // The last pass usually runs past the end of the tensor. Those values are dropped,
                // yet their blocks still belong to the draw.
                if (element < count) {
                    visit(element, block, k);
                }
            }
        }
    }
}

// Box-Muller normals: sin and cos parts of (w0, w1), then of (w2, w3).
std::vector<float> naive_tensor_iterator_randn(std::size_t count, std::uint64_t seed, std::uint64_t offset,
                                               std::uint64_t threads) {
    // An element the walk misses stays NaN, and since NaN is unequal even to itself, the
    // comparison of whole vectors then fails.
    std::vector<float> out(count, NAN);
    for_each_tensor_iterator_value(count, seed, offset, threads, [&](std::uint64_t element, const Philox4& block,
                                                                     std::uint64_t k) {
        // k = 0 and 1 are the sine and cosine parts of the first word pair, and k = 2 and 3 those
        // of the second.
        const auto [sin_part, cos_part] = philox_box_muller(block[k < 2 ? 0 : 2], block[k < 2 ? 1 : 3]);
        out[element] = k % 2 == 0 ? sin_part : cos_part;
    });
    return out;
}

TEST(TorchCudaRandom, TensorIteratorLayoutWithDefaultPolicy) {
    const TorchCudaSamplingPolicy policy;  // {1, 256}: 256 threads whatever the count
    const std::uint64_t seed = 42;
    const std::uint64_t offset = 7;
    const auto values = generate_torch_cuda_tensor_iterator_randn(2500, seed, offset, policy, TorchRandnPrecision::f32);
    const Philox4 thread0_pass0 = philox_4x32_10(philox_counter(offset, 0), seed);
    const Philox4 thread0_pass1 = philox_4x32_10(philox_counter(offset + 1, 0), seed);
    const Philox4 thread1_pass0 = philox_4x32_10(philox_counter(offset, 1), seed);
    // These positions are written out by hand, so the formula of the naive walk is checked as well
    // and not just trusted. Thread 0 reaches elements 0, 256, 512 and 768 in its first pass, and
    // element 1024 opens the second.
    EXPECT_EQ(values[0], philox_box_muller(thread0_pass0[0], thread0_pass0[1]).first);
    EXPECT_EQ(values[1], philox_box_muller(thread1_pass0[0], thread1_pass0[1]).first);
    EXPECT_EQ(values[256], philox_box_muller(thread0_pass0[0], thread0_pass0[1]).second);
    EXPECT_EQ(values[512], philox_box_muller(thread0_pass0[2], thread0_pass0[3]).first);
    EXPECT_EQ(values[768], philox_box_muller(thread0_pass0[2], thread0_pass0[3]).second);
    EXPECT_EQ(values[1024], philox_box_muller(thread0_pass1[0], thread0_pass1[1]).first);
    EXPECT_EQ(values, naive_tensor_iterator_randn(2500, seed, offset, 256));

    // Each thread uses one block per pass, so the increment is the number of passes. The first
    // 1024 elements fit in one pass, and element 1025 starts another.
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(1, policy), 1u);
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(1024, policy), 1u);
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(1025, policy), 2u);
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(2500, policy), 3u);

    const auto rounded = generate_torch_cuda_tensor_iterator_randn(2500, seed, offset, policy, TorchRandnPrecision::bf16);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(rounded[i], round_to_bfloat16(values[i])) << i;
    }
}

TEST(TorchCudaRandom, TensorIteratorLayoutFollowsThePolicy) {
    // {80, 2048}, 100000 elements: grid min(391, 640) = 391, T = 100096, one pass.
    const TorchCudaSamplingPolicy large{80, 2048, false, 0};
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(100000, large), 1u);
    // There are more threads than elements here, so a thread delivers just its first value, the
    // sine part, and the last 96 threads deliver nothing.
    const auto values = generate_torch_cuda_tensor_iterator_randn(100000, 5, 0, large, TorchRandnPrecision::f32);
    EXPECT_EQ(values, naive_tensor_iterator_randn(100000, 5, 0, 100096));
    // 640 resident blocks cap the grid: T = 163840, so 700000 elements take two passes.
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(655360, large), 1u);
    // One pass holds 4 * 163840 = 655360 elements, so a single further element costs a second
    // block.
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(655361, large), 2u);
    // Fewer than 256 threads per multiprocessor still give one block each.
    const TorchCudaSamplingPolicy small{2, 100, false, 0};
    // Two multiprocessors with one block of 256 threads each give 512 threads, and a pass holds 4
    // * 512 = 2048 elements.
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(2048, small), 1u);
    EXPECT_EQ(torch_cuda_tensor_iterator_offset_blocks(2049, small), 2u);
    EXPECT_EQ(generate_torch_cuda_tensor_iterator_randn(3000, 9, 4, small, TorchRandnPrecision::f32),
              naive_tensor_iterator_randn(3000, 9, 4, 512));
}

// Uniform words of a tensor-iterator draw in element order, then turned exponential.
std::vector<float> naive_tensor_iterator_exponential(std::size_t count, std::uint64_t seed, std::uint64_t offset,
                                                     std::uint64_t threads) {
    std::vector<float> out(count, NAN);
    for_each_tensor_iterator_value(count, seed, offset, threads,
                                   [&](std::uint64_t element, const Philox4& block, std::uint64_t k) {
                                       // An exponential value uses up a single word, where normals
                                       // take words in pairs, so the four words of a block give
                                       // four independent elements.
                                       out[element] = -std::log(philox_uniform(block[k]));
                                   });
    return out;
}

TEST(TorchCudaRandom, ExponentialElementsFollowTheUniformLayout) {
    struct Case {
        std::uint64_t numel;
        TorchCudaSamplingPolicy policy;
        std::uint64_t threads;
    };
    // The thread counts follow from the policies. The default keeps 256 threads and fills three
    // passes with 3072 elements. For 1000 elements, 4 blocks are wanted and 2 * 2 allowed, giving
    // 1024 threads. For 4096 elements, 16 blocks are wanted and 4 * 6 allowed, giving 4096.
    const Case cases[] = {{3072, {}, 256}, {1000, {2, 512, false, 0}, 1024}, {4096, {4, 1536, false, 0}, 4096}};
    for (const Case& c : cases) {
        const std::uint64_t seed = 0xabcdef;
        const std::uint64_t block_offset = 11;
        const auto expected = naive_tensor_iterator_exponential(c.numel, seed, block_offset, c.threads);
        const std::uint64_t increment = torch_cuda_tensor_iterator_offset_blocks(c.numel, c.policy);
        // The function computes one element directly from its index, so it is compared with the
        // full walk at each position, including those in the partly filled pass.
        for (std::uint64_t i = 0; i < c.numel; ++i) {
            ASSERT_EQ(torch_cuda_tensor_iterator_exponential_element_at_offset(
                          seed, c.numel, i, block_offset, c.policy.multiprocessor_count,
                          c.policy.max_threads_per_multiprocessor),
                      expected[i])
                << c.numel << " element " << i;
        }
        for (const std::uint64_t draw : {0u, 1u, 5u}) {
            // The variant that takes a draw number must start at draw times increment. For 3072
            // elements the increment is 3, so draw 5 begins at block 15.
            const auto at_draw = naive_tensor_iterator_exponential(c.numel, seed, draw * increment, c.threads);
            for (const std::uint64_t i : {std::uint64_t{0}, c.numel / 3, c.numel - 1}) {
                EXPECT_EQ(torch_cuda_tensor_iterator_exponential_element(seed, c.numel, i, draw,
                                                                         c.policy.multiprocessor_count,
                                                                         c.policy.max_threads_per_multiprocessor),
                          at_draw[i]);
            }
        }
    }
}

TEST(TorchCudaRandom, ArgumentErrors) {
    float value = 0.0f;
    const TorchCudaSamplingPolicy no_device{0, 256, false, 0};
    const TorchCudaSamplingPolicy fast{80, 2048, true, 0};
    // Holds the call as a std::function, so that functions with different signatures share one
    // table. The lambdas that capture by reference use the locals declared above, which outlive
    // the table.
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const Case invalid[] = {
        {[] { fill_torch_cuda_randn(nullptr, 1, 0, TorchRandnPrecision::f32, 0); },
         "torch CUDA randn output pointer is null"},
        {[] { fill_torch_cuda_uniform(nullptr, 2, 0, 0); }, "torch CUDA uniform output pointer is null"},
        {[] { fill_torch_cuda_tensor_iterator_randn(nullptr, 1, 0, 0, {}, TorchRandnPrecision::f32); },
         "torch CUDA TensorIterator randn output pointer is null"},
        {[&] { fill_torch_cuda_tensor_iterator_randn(&value, 1, 0, 0, no_device, TorchRandnPrecision::f32); },
         "torch CUDA TensorIterator randn requires CUDA device properties"},
        {[&] { fill_torch_cuda_tensor_iterator_randn(&value, 1, 0, 0, {1, -4, false, 0}, TorchRandnPrecision::f32); },
         "torch CUDA TensorIterator randn requires CUDA device properties"},
        {[] { torch_cuda_tensor_iterator_offset_blocks(0, {}); }, "torch CUDA TensorIterator offset requires elements"},
        {[&] { torch_cuda_tensor_iterator_offset_blocks(5, no_device); },
         "torch CUDA TensorIterator offset requires CUDA device properties"},
        {[] { torch_cuda_tensor_iterator_exponential_element_at_offset(0, 4, 4, 0, 1, 256); },
         "torch CUDA TensorIterator exponential element index is out of range"},
        {[] { torch_cuda_tensor_iterator_exponential_element_at_offset(0, 4, 1, 0, 1, 0); },
         "torch CUDA TensorIterator exponential requires CUDA device properties"},
        // Without a block offset the increment is worked out first, with its own messages.
        {[] { torch_cuda_tensor_iterator_exponential_element(0, 4, 1, 3, 0, 256); },
         "torch CUDA TensorIterator offset requires CUDA device properties"},
        {[] { torch_cuda_tensor_iterator_exponential_element(0, 0, 0, 3, 1, 256); },
         "torch CUDA TensorIterator offset requires elements"},
        {[] { torch_cuda_tensor_iterator_exponential_element(0, 4, 9, 3, 1, 256); },
         "torch CUDA TensorIterator exponential element index is out of range"},
    };
    for (const Case& c : invalid) {
        EXPECT_EQ(error_of<std::invalid_argument>(c.call), c.message);
    }
    // A request for the fast path has valid arguments but no CUDA runtime to serve it, hence a
    // runtime_error where the table above expects invalid_argument.
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { fill_torch_cuda_tensor_iterator_randn(&value, 1, 0, 0, fast, TorchRandnPrecision::f32); }),
              "torch CUDA TensorIterator randn fast path was requested but CUDA runtime was not built");

    // A count of 0 returns before every test but the null-output one, which needs a count.
    EXPECT_NO_THROW(fill_torch_cuda_randn(nullptr, 0, 0, TorchRandnPrecision::f32, 0));
    EXPECT_NO_THROW(fill_torch_cuda_uniform(nullptr, 0, 0, 0));
    // The same fast policy that raised an error above passes here, so the count is looked at
    // before the request for the CUDA runtime.
    EXPECT_NO_THROW(fill_torch_cuda_tensor_iterator_randn(nullptr, 0, 0, 0, fast, TorchRandnPrecision::f32));
    EXPECT_NO_THROW(fill_torch_cuda_tensor_iterator_randn(&value, 0, 0, 0, no_device, TorchRandnPrecision::f32));
    // The generating form returns the vector itself, so a count of zero gives an empty one.
    EXPECT_TRUE(generate_torch_cuda_tensor_iterator_randn(0, 0, 0, fast, TorchRandnPrecision::f32).empty());
}

}  // namespace
