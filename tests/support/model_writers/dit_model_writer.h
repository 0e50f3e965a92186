#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/modules/dit/dit_config.h"
#include "engine/modules/dit/dit_weight_names.h"
#include "tests/support/model_writers/tensor_file_builder.h"

// DiT checkpoints for tests and benchmarks, driven by a name table: every tensor the table names
// is written with the shape the configuration gives it (block names once per block), from a
// seeded stream. Norm weights are powers of two, so a norm folded into a BF16 projection stays
// exact. The case table below is shared with the torch reference (tools/fixtures/dit), which reads
// each case's description from dit_test_case_json.

namespace model_writers {

// What the reference feeds the network besides its weights.
struct DitTestInputs {
    std::int64_t batch = 2;
    std::int64_t frames = 6;
    std::int64_t context_length = 0;  // context tokens; 0 without context attention
    std::vector<std::int64_t> frame_condition_widths;
    std::vector<std::int64_t> vector_condition_widths;
    std::int64_t global_batch = 0;     // rows of the global condition; 0: none
    std::int64_t auxiliary_width = 0;  // 0: no auxiliary condition
    bool layer_condition = false;
    bool value_mask = false;
    std::int64_t output_start = 0;
    std::int64_t output_frames = 0;
    std::int64_t past_length = 0;  // self-attention cache positions before the current ones
};

struct DitTestCase {
    std::string name;
    engine::modules::DitConfig config;
    engine::modules::DitWeightNames names;
    std::uint64_t seed = 1;
    bool bf16_weights = false;            // matrices and convolutions stored as BF16
    std::vector<std::string> kernel_one;  // projection weight patterns stored as [out, in, 1]
    // The first block's gate rows of its modulation table and of the shared modulation are zero.
    bool zero_first_gates = false;
    DitTestInputs inputs;
};

// A block table under "est.blocks.{layer}." and top-level names under "est.": split Q/K/V with
// biases and output, three norms with weight and bias, feed-forward, block modulation, a two-entry
// time MLP, input and output projections and the final modulation.
engine::modules::DitWeightNames dit_test_names();

// The reference cases: every modulation kind, gate and norm mode, q/k norms, grouped and
// differential attention, packed projections, context attention, learned tokens, position
// convolutions, output windows, a self-attention cache and the BF16 numerics mode.
const std::vector<DitTestCase>& dit_test_cases();
// Throws std::invalid_argument for an unknown name.
const DitTestCase& dit_test_case(const std::string& name);

// A CosyVoice3-like geometry for benchmarks: in 320 (latent 80, two frame conditions and one
// vector condition of 80), out 80, hidden 1024, feed-forward 2048, 16 heads of 64, two position
// convolutions of kernel 31 in 16 groups, final order {1, 0}.
DitTestCase dit_benchmark_case(std::int64_t layers, std::int64_t frames);

void add_dit_tensors(TensorFileBuilder& builder, const DitTestCase& test_case);
void write_dit_weights(const std::filesystem::path& path, const DitTestCase& test_case);

// The case as one JSON object: "name", "config", "names", "bf16_weights", "kernel_one", "inputs",
// every member under its field name.
std::string dit_test_case_json(const DitTestCase& test_case);

}  // namespace model_writers
