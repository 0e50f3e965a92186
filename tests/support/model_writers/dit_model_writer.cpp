/*
 * Defines small diffusion-transformer test cases and writes, for each, random weights whose names
 * and shapes follow from its configuration. A case couples inputs, configuration and weight names;
 * an empty name means the tensor does not exist, and this is how cases switch parts of the network
 * on and off. The checkpoint writer walks the names in a fixed order and draws from the builder's
 * seeded stream, so that order decides the values. A small JSON writer then describes the same
 * case, with per-block names still as patterns, for a reader that has to rebuild the network.
 */
#include "tests/support/model_writers/dit_model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace model_writers {

using engine::modules::DitAttentionConfig;
using engine::modules::DitAttentionNames;
using engine::modules::DitConfig;
using engine::modules::DitLinearNames;
using engine::modules::DitNormNames;
using engine::modules::DitWeightNames;
using engine::modules::expand_layer;

namespace {

// One pattern serves all blocks; expand_layer turns it into the name for a given layer just before
// a tensor is written.
constexpr const char* k_block = "est.blocks.{layer}.";

// Without a bias the name is left empty, which the writer takes as "no such tensor".
DitLinearNames linear(const std::string& prefix, bool bias = true) {
    return {prefix + ".weight", bias ? prefix + ".bias" : ""};
}

DitNormNames affine_norm(const std::string& prefix) { return {prefix + ".weight", prefix + ".bias"}; }

// The prefix must end with its dot, since the projection names are appended directly. The packed,
// source and norm names stay empty for the caller to fill.
DitAttentionNames split_attention(const std::string& prefix) {
    DitAttentionNames names;
    names.query = linear(prefix + "to_q");
    names.key = linear(prefix + "to_k");
    names.value = linear(prefix + "to_v");
    names.output = linear(prefix + "to_out");
    return names;
}

// Rotary positions cover the whole head by default; cases attending to a context set the
// dimensions to 0 afterwards. The result is a fresh struct, so assigning it discards settings made
// earlier on the same attention.
DitAttentionConfig attention_config(std::int64_t heads, std::int64_t kv_heads, std::int64_t head_dim,
                                    std::int32_t rope_mode) {
    DitAttentionConfig a;
    a.heads = heads;
    a.kv_heads = kv_heads;
    a.head_dim = head_dim;
    a.rope.dimensions = head_dim;
    a.rope.mode = rope_mode;
    a.rope.freq_base = 10000.0f;
    return a;
}

// Reads the condition widths from the inputs, so a case must set those before calling this.
DitConfig tiny_config(const DitTestInputs& inputs) {
    DitConfig c;
    c.out_channels = 4;
    // The conditions are joined to the latent along the channels: frame width 4 and vector width 3
    // give 4 + 4 + 3 = 11 input channels.
    c.in_channels = c.out_channels;
    for (const std::int64_t w : inputs.frame_condition_widths) c.in_channels += w;
    for (const std::int64_t w : inputs.vector_condition_widths) c.in_channels += w;
    c.hidden_size = 16;
    c.ffn_hidden_size = 32;
    c.num_layers = 2;
    c.norm_eps = 1e-6f;
    c.modulation = 1;
    c.gelu_approximation = 1;
    // 4 heads of 4 fill the hidden width of 16.
    c.attention = attention_config(4, 4, 4, 0);
    c.time_frequency_width = 8;
    c.position_conv_kernel = 0;
    c.position_conv_groups = 1;
    return c;
}

// Each case starts from the common configuration and names, then clears or adds what it needs.
// Clearing matters as much as adding, because any name left set is written to the checkpoint even
// if the configuration has no use for it.
std::vector<DitTestCase> make_cases() {
    std::vector<DitTestCase> cases;
    {
        // The CosyVoice3 form: weight-less norms, per-block modulation, final order {1, 0},
        // position convolutions, conditions joined to the latent; nothing keeps the fused attention.
        DitTestCase t;
        t.name = "adaln_fused";
        t.seed = 11;
        t.inputs.frame_condition_widths = {4};
        t.inputs.vector_condition_widths = {3};
        t.config = tiny_config(t.inputs);
        t.config.position_conv_kernel = 3;
        // With 2 groups each filter sees 16 / 2 = 8 channels, so the weights are [16, 8, 3].
        t.config.position_conv_groups = 2;
        t.names = dit_test_names();
        t.names.layer.attention_norm = {};
        t.names.layer.feed_forward_norm = {};
        t.names.position_convs = {linear("est.pos.0"), linear("est.pos.1")};
        t.names.final_modulation_order = {1, 0};
        // These are unexpanded names, so the attention entry matches in each block. The listed
        // weights get a trailing dimension of 1, as in a convolution of kernel one: [16, 11, 1]
        // for the input projection.
        t.kernel_one = {t.names.input_projection.weight, t.names.layer.attention.output.weight};
        cases.push_back(t);
    }
    {
        // Modulated blocks with the optional inputs switched on: two frame conditions (4 + 3 + 2 =
        // 9 input channels), a value mask, a global condition given once for the batch, an
        // auxiliary input, and an output range that starts past the first frame.
        DitTestCase t;
        t.name = "adaln_general";
        t.seed = 12;
        t.inputs.frame_condition_widths = {3, 2};
        t.inputs.value_mask = true;
        t.inputs.global_batch = 1;
        t.inputs.auxiliary_width = 3;
        t.inputs.output_start = 1;
        t.inputs.output_frames = 4;
        t.config = tiny_config(t.inputs);
        t.config.attention.lowering = 0;
        t.config.attention.rope.mode = 2;
        t.config.global_condition_width = 5;
        t.names = dit_test_names();
        t.names.global_mlp = {linear("est.global.0")};
        // The chain goes from 3 to 16 to 16, and its second layer has no bias, so both forms of a
        // linear layer occur in one MLP.
        t.names.auxiliary_mlp = {linear("est.aux.0"), linear("est.aux.1", false)};
        cases.push_back(t);
    }
    {
        // Plain pre-norm blocks: RMS norms, gated feed-forward, per-head q/k norms, grouped heads
        // split by views, residual projections around the network.
        DitTestCase t;
        t.name = "plain_rms_gated";
        t.seed = 13;
        t.config = tiny_config(t.inputs);
        t.config.modulation = 0;
        t.config.norm_type = 1;
        t.config.feed_forward_type = 1;
        // Four query heads share two key/value heads: queries are 16 wide, keys and values 8. The
        // norm and lowering settings must follow this assignment, which replaces the whole struct.
        t.config.attention = attention_config(4, 2, 4, 2);
        t.config.attention.qk_norm = 1;
        t.config.attention.lowering = 2;
        t.names = dit_test_names();
        // Scale-only norms: an empty bias name keeps any offset from being written.
        t.names.layer.attention_norm = {std::string(k_block) + "attn_norm.weight", ""};
        t.names.layer.feed_forward_norm = {std::string(k_block) + "ff_norm.weight", ""};
        t.names.layer.attention.query_norm = {std::string(k_block) + "attn.q_norm.weight", ""};
        t.names.layer.attention.key_norm = {std::string(k_block) + "attn.k_norm.weight", ""};
        // The common names include modulation projections, which blocks without modulation must
        // drop here.
        t.names.layer.modulation = {};
        t.names.final_modulation = {};
        t.names.input_residual = linear("est.input_residual");
        t.names.output_residual = linear("est.output_residual", false);
        cases.push_back(t);
    }
    {
        // Learned per-block tables over a shared modulation, gates as sigmoid(1 - g) with the first
        // block's gate rows zero, whole-width q/k norms, learned tokens, a per-frame layer
        // condition and a final table over the bare condition.
        DitTestCase t;
        t.name = "table_modulation";
        t.seed = 14;
        t.inputs.layer_condition = true;
        t.config = tiny_config(t.inputs);
        t.zero_first_gates = true;
        t.config.modulation = 2;
        t.config.gate_mode = 1;
        t.config.gelu_approximation = 0;
        t.config.attention.qk_norm = 2;
        t.config.learned_tokens = 2;
        t.config.layer_condition_width = 3;
        t.names = dit_test_names();
        // Here the norm has an offset but no weight, the reverse of the scale-only case.
        t.names.layer.attention_norm = {"", std::string(k_block) + "attn_norm.bias"};
        t.names.layer.attention.query_norm = {std::string(k_block) + "attn.q_norm.weight", ""};
        // Whole-width norms span all heads together, 16 values each here, where per-head norms
        // would have 4.
        t.names.layer.attention.key_norm = {std::string(k_block) + "attn.k_norm.weight", ""};
        t.names.layer.modulation = {};
        t.names.layer.modulation_table = std::string(k_block) + "scale_shift_table";
        t.names.layer.condition_mlp = {linear(std::string(k_block) + "cond.0"),
                                       linear(std::string(k_block) + "cond.1")};
        t.names.modulation_mlp = {linear("est.modulation_mlp.0")};
        t.names.shared_modulation = linear("est.shared_modulation");
        t.names.final_modulation = {};
        t.names.final_modulation_table = "est.final_table";
        t.names.learned_token_table = "est.learned_tokens";
        t.names.modulation_order = {3, 4, 5, 0, 1, 2};
        cases.push_back(t);
    }
    {
        // Differential attention both ways: a named packed Q/K/V for the blocks, a packed K/V over
        // a two-layer GELU context MLP for context attention with one key/value head.
        DitTestCase t;
        t.name = "differential_context";
        t.seed = 15;
        t.inputs.context_length = 3;
        t.inputs.output_start = 2;
        t.inputs.output_frames = 3;
        t.config = tiny_config(t.inputs);
        // Both attentions are assigned before their differential flag and rotary dimensions are
        // changed, since a later assignment would reset them.
        t.config.attention = attention_config(4, 2, 4, 0);
        t.config.attention.differential = true;
        t.config.context_width = 6;
        t.config.context_attention = attention_config(4, 1, 4, 0);
        t.config.context_attention.rope.dimensions = 0;
        t.config.context_attention.differential = true;
        t.config.context_activation = engine::modules::DitEmbeddingActivation::gelu;
        t.names = dit_test_names();
        const std::string block = k_block;
        // Clearing the split names first keeps separate query, key and value tensors from being
        // written beside the packed one.
        t.names.layer.attention = {};
        t.names.layer.attention.packed_qkv = linear(block + "attn.qkv");
        t.names.layer.attention.output = linear(block + "attn.to_out");
        t.names.layer.context_norm = affine_norm(block + "cross_norm");
        t.names.layer.context_attention.query = linear(block + "cross.to_q");
        t.names.layer.context_attention.packed_kv = linear(block + "cross.kv");
        t.names.layer.context_attention.output = linear(block + "cross.to_out");
        t.names.context_mlp = {linear("est.context.0"), linear("est.context.1")};
        cases.push_back(t);
    }
    {
        // Context attention with split keys and values straight from the context, per-head q/k
        // norms there, and the blocks' Q/K/V packed from listed sources.
        DitTestCase t;
        t.name = "context_split";
        t.seed = 16;
        t.inputs.context_length = 4;
        t.config = tiny_config(t.inputs);
        t.config.context_width = 5;
        t.config.context_attention = attention_config(4, 2, 4, 0);
        t.config.context_attention.rope.dimensions = 0;
        t.config.context_attention.qk_norm = 1;
        t.config.context_attention.lowering = 0;
        t.names = dit_test_names();
        const std::string block = k_block;
        const DitAttentionNames& self = t.names.layer.attention;
        // The sources are the split projections already named above, so no further tensor arises.
        // The braced list copies the three names before the assignment touches the struct that the
        // reference points into.
        t.names.layer.attention.packed_sources = {self.query, self.key, self.value};
        t.names.layer.context_norm = affine_norm(block + "cross_norm");
        t.names.layer.context_attention = split_attention(block + "cross.");
        t.names.layer.context_attention.query_norm = {block + "cross.q_norm.weight", ""};
        t.names.layer.context_attention.key_norm = {block + "cross.k_norm.weight", ""};
        cases.push_back(t);
    }
    {
        // Keys and values of earlier positions prepended, the current ones written to a cache.
        DitTestCase t;
        t.name = "self_cache";
        t.seed = 17;
        t.inputs.value_mask = true;
        t.inputs.past_length = 3;
        t.config = tiny_config(t.inputs);
        // Grouped heads make the keys and values 2 x 4 = 8 wide, narrower than the 16-wide
        // queries.
        t.config.attention = attention_config(4, 2, 4, 2);
        t.names = dit_test_names();
        cases.push_back(t);
    }
    {
        // BF16 numerics over a BF16 checkpoint: Q/K/V packed at load, the context norm folded into
        // the context query.
        DitTestCase t;
        t.name = "bf16_mode";
        t.seed = 18;
        t.bf16_weights = true;
        t.inputs.context_length = 3;
        t.config = tiny_config(t.inputs);
        t.config.precision_mode = 1;
        t.config.context_width = 5;
        t.config.context_attention = attention_config(4, 4, 4, 0);
        t.config.context_attention.rope.dimensions = 0;
        t.names = dit_test_names();
        const std::string block = k_block;
        t.names.layer.context_norm = affine_norm(block + "cross_norm");
        t.names.layer.context_attention = split_attention(block + "cross.");
        // The one-layer MLP lifts the context from 5 to 16 channels, so the context keys and
        // values read 16 inputs, not 5.
        t.names.context_mlp = {linear("est.context.0")};
        cases.push_back(t);
    }
    return cases;
}

// Writes the tensors of one case; a name shared by two entries is written once.
class DitCheckpoint {
public:
    // Keeps references to the builder and the case, so both must outlive this object.
    DitCheckpoint(TensorFileBuilder& builder, const DitTestCase& test_case)
        : b_(builder), t_(test_case), c_(test_case.config), h_(test_case.config.hidden_size) {}

    // The order of these calls fixes which part of the stream each tensor gets; reordering them
    // changes the values for the same seed. Parts with empty names are skipped without a draw.
    // Zeroing the gates comes last because it edits tensors that must already be in the builder.
    void write() {
        const DitWeightNames& n = t_.names;
        // Names outside the blocks carry no layer placeholder, so the layer index passed with them
        // is a mere 0.
        matrix(n.input_projection, 0, h_, c_.in_channels);
        matrix(n.output_projection, 0, c_.out_channels, h_);
        matrix(n.input_residual, 0, c_.in_channels, c_.in_channels);
        matrix(n.output_residual, 0, c_.out_channels, c_.out_channels);
        chain(n.time_mlp, c_.time_frequency_width, h_);
        chain(n.context_mlp, c_.context_width, h_);
        chain(n.global_mlp, c_.global_condition_width, h_);
        chain(n.auxiliary_mlp, t_.inputs.auxiliary_width, h_);
        chain(n.modulation_mlp, h_, 6 * h_);
        // Six groups of 16 rows hold the block modulation, three for attention and three for the
        // feed-forward part; the final modulation needs only two.
        matrix(n.shared_modulation, 0, 6 * h_, h_);
        matrix(n.final_modulation, 0, 2 * h_, h_);
        table(n.final_modulation_table, {1, 2, h_}, 0.3f);
        table(n.learned_token_table, {c_.learned_tokens, h_}, 0.5f);
        for (const DitLinearNames& conv : n.position_convs) {
            // The scale follows the inputs per output, 8 channels x 3 taps = 24 in the small case,
            // which gives 1 / √24 ≈ 0.204.
            const std::int64_t group = h_ / c_.position_conv_groups;
            values(conv.weight, {h_, group, c_.position_conv_kernel},
                   1.0f / std::sqrt(static_cast<float>(group * c_.position_conv_kernel)), true);
            bias(conv.bias, h_);
        }
        for (std::int64_t layer = 0; layer < c_.num_layers; ++layer) {
            block(layer);
        }
        if (t_.zero_first_gates) {
            zero_gates();
        }
    }

private:
    // Compares the pattern before expansion, so callers must not pass an expanded name.
    bool kernel_one(const std::string& pattern) const {
        return std::find(t_.kernel_one.begin(), t_.kernel_one.end(), pattern) != t_.kernel_one.end();
    }

    // The gate through which all tensors except norm weights pass. An empty name or one already
    // written returns before the draw, so a shared tensor keeps the shape and values of its first
    // use and takes from the stream once.
    void values(const std::string& name, std::vector<std::int64_t> dims, float scale, bool matrix_like) {
        if (name.empty() || !written_.insert(name).second) return;
        const std::vector<float> v = b_.values().uniform(element_count(dims), scale);
        // BF16 applies only to projection and convolution weights; biases and tables stay float32.
        // The draw above is the same either way, so the storage type does not shift the stream.
        if (matrix_like && t_.bf16_weights) {
            b_.add_bf16(name, dims, v);
        } else {
            b_.add(name, dims, v);
        }
    }

    void bias(const std::string& name, std::int64_t out) { values(name, {out}, 0.1f, false); }

    // The range ±1/√in keeps outputs from growing with the input width: 16 inputs give ±0.25. With
    // no weight name the bias is ignored too.
    void matrix(const DitLinearNames& names, std::int64_t layer, std::int64_t out, std::int64_t in) {
        if (names.weight.empty()) return;
        std::vector<std::int64_t> dims{out, in};
        // The extra dimension leaves the element count, and thus the drawn values, unchanged.
        if (kernel_one(names.weight)) dims.push_back(1);
        values(expand_layer(names.weight, layer), dims, 1.0f / std::sqrt(static_cast<float>(in)), true);
        if (!names.bias.empty()) bias(expand_layer(names.bias, layer), out);
    }

    // Inner layers are all of the hidden width: one entry maps in to out directly, two map in to
    // hidden to out, and an empty list writes nothing. With in = 6 and out = 16, two entries give
    // [16, 6] and [16, 16].
    void chain(const std::vector<DitLinearNames>& entries, std::int64_t in, std::int64_t out) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::int64_t width = i + 1 == entries.size() ? out : h_;
            matrix(entries[i], 0, width, i == 0 ? in : h_);
        }
    }

    void table(const std::string& name, std::vector<std::int64_t> dims, float scale) {
        values(name, std::move(dims), scale, false);
    }

    // Norm weights do not go through the common value path, so the duplicate check is repeated
    // here, and they are float32 even in a BF16 case.
    void norm(const DitNormNames& names, std::int64_t layer, std::int64_t width) {
        if (!names.weight.empty()) {
            const std::string name = expand_layer(names.weight, layer);
            if (written_.insert(name).second) {
                // Powers of two: exact under any BF16 rounding of what they scale.
                std::vector<float> v(static_cast<std::size_t>(width));
                // The remainder 0, 1 or 2 becomes the exponent -1, 0 or 1, hence a weight of 0.5,
                // 1 or 2. Each element takes one raw draw.
                for (float& x : v) x = std::ldexp(1.0f, static_cast<int>(b_.values().next_u64() % 3) - 1);
                b_.add(name, {width}, v);
            }
        }
        if (!names.bias.empty()) bias(expand_layer(names.bias, layer), width);
    }

    // Derives the projection shapes from the head layout. Differential attention needs a second
    // set of queries and keys but not of values, so d doubles only the first two. The source width
    // is that of whatever supplies keys and values: the hidden width for self-attention, the
    // context's otherwise.
    void attention(const DitAttentionNames& names, const DitAttentionConfig& a, std::int64_t layer,
                   std::int64_t source_width) {
        const std::int64_t q = a.heads * a.head_dim;
        const std::int64_t k = a.kv_heads * a.head_dim;
        const std::int64_t d = a.differential ? 1 : 0;
        matrix(names.query, layer, q * (1 + d), h_);
        matrix(names.key, layer, k * (1 + d), source_width);
        matrix(names.value, layer, k, source_width);
        matrix(names.output, layer, h_, q);
        // The packed rows are queries, keys and values, plus the second queries and keys. With q =
        // 16, k = 8 and d = 1 this is 16 + 16 + 24 = 56; without the differential form it is 32.
        matrix(names.packed_qkv, layer, q + 2 * k + d * (q + k), h_);
        // One key/value head of 4 in differential form gives 4 x 3 = 12 rows: two sets of keys and
        // one of values.
        matrix(names.packed_kv, layer, k * (2 + d), source_width);
        const bool per_head = a.qk_norm == 1;
        norm(names.query_norm, layer, per_head ? a.head_dim : q);
        norm(names.key_norm, layer, per_head ? a.head_dim : k);
        // Packed sources write nothing themselves. The check has to follow the projections above,
        // as it looks for their expanded names among those already written.
        for (const DitLinearNames& source : names.packed_sources) {
            if (!written_.count(expand_layer(source.weight, layer))) {
                throw std::invalid_argument("DiT test writer: packed sources must name written projections");
            }
        }
    }

    // The norms are drawn before the projections in each block. Both the order within a block and
    // that of the blocks belong to the seeded result.
    void block(std::int64_t layer) {
        const auto& n = t_.names.layer;
        norm(n.attention_norm, layer, h_);
        norm(n.context_norm, layer, h_);
        norm(n.feed_forward_norm, layer, h_);
        attention(n.attention, c_.attention, layer, h_);
        if (c_.context_width != 0) {
            // A context MLP has already brought the context to the hidden width; without one the
            // keys and values read it at its own width.
            attention(n.context_attention, c_.context_attention, layer,
                      t_.names.context_mlp.empty() ? c_.context_width : h_);
        }
        // A gated feed-forward splits the up projection's output into a value half and a gate
        // half, so it has 64 rows while the down projection still takes 32 inputs.
        const std::int64_t up = c_.feed_forward_type == 1 ? 2 * c_.ffn_hidden_size : c_.ffn_hidden_size;
        matrix({n.feed_forward.up_weight, n.feed_forward.up_bias}, layer, up, h_);
        matrix({n.feed_forward.down_weight, n.feed_forward.down_bias}, layer, h_, c_.ffn_hidden_size);
        matrix(n.modulation, layer, 6 * h_, h_);
        // Expanded per block, which is why this loop stands in for the chain helper, whose layer
        // is fixed at 0.
        for (std::size_t i = 0; i < n.condition_mlp.size(); ++i) {
            matrix(n.condition_mlp[i], layer, h_, i == 0 ? c_.layer_condition_width : h_);
        }
        table(expand_layer(n.modulation_table, layer), {1, 6, h_}, 0.3f);
    }

    // The first block's gate rows of the table and the shared projection become zero.
    void zero_gates() {
        // Roles 2 and 5 are the gates of attention and feed-forward; the order maps each role to
        // its row group in the tensor. With {3, 4, 5, 0, 1, 2} role 2 is group 5 and role 5 is
        // group 2.
        const auto& order = t_.names.modulation_order;
        const auto rows = [&](const std::string& name, std::int64_t width) {
            for (const engine::io::SafeTensorWriteEntry& entry : b_.entries()) {
                if (entry.name != name) continue;
                // The bytes are read as float32, so a case that zeroes gates must not use BF16
                // weights.
                std::vector<float> v(entry.data.size() / sizeof(float));
                std::memcpy(v.data(), entry.data.data(), entry.data.size());
                for (const std::size_t role : {std::size_t{2}, std::size_t{5}}) {
                    // Width is the number of values per row. For the shared weight of 96 x 16,
                    // group 5 starts at 5 x 16 x 16 = 1280 and covers 256 values; for the bias and
                    // the table, of width 1, it starts at 80 and covers 16.
                    const auto first = static_cast<std::size_t>(order[role] * h_ * width);
                    std::fill(v.begin() + static_cast<std::ptrdiff_t>(first),
                              v.begin() + static_cast<std::ptrdiff_t>(first + static_cast<std::size_t>(h_ * width)),
                              0.0f);
                }
                b_.replace(name, v);
            }
        };
        // Only block 0's own table is cleared. With the shared gate rows also zero, its gate is
        // exactly 0 before the gate function, so sigmoid(1 - 0) ≈ 0.731 results whatever the
        // condition, while later blocks keep the gates of their own tables.
        rows(expand_layer(t_.names.layer.modulation_table, 0), 1);
        rows(t_.names.shared_modulation.weight, h_);
        rows(t_.names.shared_modulation.bias, 1);
    }

    TensorFileBuilder& b_;
    const DitTestCase& t_;
    const DitConfig& c_;
    std::int64_t h_;
    // Holds expanded names, so the same pattern counts separately for each block.
    std::set<std::string> written_;
};

// A small JSON writer for the case description.
class Json {
public:
    // Marks the writer as fresh after the colon so that the value which follows gets no comma.
    Json& key(const std::string& k) {
        separator();
        string_value(k);
        out_ << ':';
        fresh_ = true;
        return *this;
    }
    Json& value(const std::string& v) {
        separator();
        string_value(v);
        return *this;
    }
    // Narrower integers must be widened by the caller: a 32-bit value converts equally well to the
    // integer, double and bool overloads, and the call would be ambiguous.
    Json& value(std::int64_t v) {
        separator();
        out_ << v;
        return *this;
    }
    Json& value(double v) {
        separator();
        // Nine significant digits are enough to restore any float32 exactly, and the values passed
        // here come from floats.
        out_.precision(9);
        out_ << v;
        return *this;
    }
    Json& value(bool v) {
        separator();
        out_ << (v ? "true" : "false");
        return *this;
    }
    // The bracket is itself an item of the enclosing level and may need a comma, while the first
    // item inside it must not have one.
    Json& open(char bracket) {
        separator();
        out_ << bracket;
        fresh_ = true;
        return *this;
    }
    // Clearing the flag makes the next sibling start with a comma, also after an empty list or
    // object. Brackets are not matched against each other, so callers must pair them.
    Json& close(char bracket) {
        out_ << bracket;
        fresh_ = false;
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    void separator() {
        if (!fresh_) out_ << ',';
        fresh_ = false;
    }
    // Escapes only quotes and backslashes; names and patterns must therefore hold no control
    // characters.
    void string_value(const std::string& s) {
        out_ << '"';
        for (const char ch : s) {
            if (ch == '"' || ch == '\\') out_ << '\\';
            out_ << ch;
        }
        out_ << '"';
    }

    std::ostringstream out_;
    // True at the start, after an opening bracket and after a key: the places where no comma may
    // precede the next item.
    bool fresh_ = true;
};

void put(Json& j, const DitLinearNames& n) {
    // Absent tensors appear as empty strings instead of being left out, so the keys are the same
    // in each case.
    j.open('{').key("weight").value(n.weight).key("bias").value(n.bias).close('}');
}
void put(Json& j, const DitNormNames& n) {
    j.open('{').key("weight").value(n.weight).key("bias").value(n.bias).close('}');
}
void put(Json& j, const std::vector<DitLinearNames>& list) {
    j.open('[');
    for (const DitLinearNames& n : list) put(j, n);
    j.close(']');
}
void put(Json& j, const std::vector<std::int64_t>& list) {
    j.open('[');
    for (const std::int64_t v : list) j.value(v);
    j.close(']');
}

void put(Json& j, const DitAttentionNames& n);
void put(Json& j, const DitAttentionConfig& a);
void put(Json& j, const DitConfig& c);
void put(Json& j, const DitWeightNames& n);

// For values that have their own put overload; plain numbers, strings and flags go through
// Json::value instead.
template <typename T>
void field(Json& j, const char* key, const T& value) {
    j.key(key);
    put(j, value);
}

void put(Json& j, const DitAttentionNames& n) {
    j.open('{');
    field(j, "query", n.query);
    field(j, "key", n.key);
    field(j, "value", n.value);
    field(j, "output", n.output);
    field(j, "packed_qkv", n.packed_qkv);
    field(j, "packed_kv", n.packed_kv);
    field(j, "query_norm", n.query_norm);
    field(j, "key_norm", n.key_norm);
    field(j, "packed_sources", n.packed_sources);
    j.close('}');
}

void put(Json& j, const DitAttentionConfig& a) {
    j.open('{');
    j.key("heads").value(a.heads).key("kv_heads").value(a.kv_heads).key("head_dim").value(a.head_dim);
    j.key("qk_norm").value(std::int64_t{a.qk_norm}).key("qk_norm_eps").value(double{a.qk_norm_eps});
    j.key("rope_dimensions").value(a.rope.dimensions).key("rope_mode").value(std::int64_t{a.rope.mode});
    j.key("rope_base").value(double{a.rope.freq_base});
    j.key("lowering").value(std::int64_t{a.lowering}).key("differential").value(a.differential);
    j.close('}');
}

void put(Json& j, const DitConfig& c) {
    j.open('{');
    j.key("in_channels").value(c.in_channels).key("out_channels").value(c.out_channels);
    j.key("hidden_size").value(c.hidden_size).key("ffn_hidden_size").value(c.ffn_hidden_size);
    j.key("num_layers").value(c.num_layers).key("norm_eps").value(double{c.norm_eps});
    j.key("modulation").value(std::int64_t{c.modulation}).key("precision_mode").value(std::int64_t{c.precision_mode});
    j.key("gate_mode").value(std::int64_t{c.gate_mode}).key("norm_type").value(std::int64_t{c.norm_type});
    j.key("feed_forward_type").value(std::int64_t{c.feed_forward_type});
    j.key("gelu_approximation").value(std::int64_t{c.gelu_approximation});
    field(j, "attention", c.attention);
    field(j, "context_attention", c.context_attention);
    j.key("context_width").value(c.context_width).key("global_condition_width").value(c.global_condition_width);
    j.key("learned_tokens").value(c.learned_tokens).key("layer_condition_width").value(c.layer_condition_width);
    j.key("time_frequency_width").value(c.time_frequency_width);
    j.key("context_activation").value(std::int64_t{static_cast<std::int32_t>(c.context_activation)});
    j.key("position_conv_kernel").value(c.position_conv_kernel);
    j.key("position_conv_groups").value(c.position_conv_groups);
    j.close('}');
}

void put(Json& j, const DitWeightNames& n) {
    j.open('{');
    field(j, "input_projection", n.input_projection);
    field(j, "output_projection", n.output_projection);
    field(j, "input_residual", n.input_residual);
    field(j, "output_residual", n.output_residual);
    field(j, "time_mlp", n.time_mlp);
    field(j, "context_mlp", n.context_mlp);
    field(j, "global_mlp", n.global_mlp);
    field(j, "auxiliary_mlp", n.auxiliary_mlp);
    field(j, "shared_modulation", n.shared_modulation);
    field(j, "final_modulation", n.final_modulation);
    j.key("final_modulation_table").value(n.final_modulation_table);
    j.key("learned_token_table").value(n.learned_token_table);
    field(j, "modulation_mlp", n.modulation_mlp);
    field(j, "position_convs", n.position_convs);
    const auto& l = n.layer;
    // Block names are written as patterns, not expanded, so the reader must fill in the layer
    // index itself.
    j.key("layer").open('{');
    field(j, "attention_norm", l.attention_norm);
    field(j, "context_norm", l.context_norm);
    field(j, "feed_forward_norm", l.feed_forward_norm);
    field(j, "attention", l.attention);
    field(j, "context_attention", l.context_attention);
    j.key("feed_forward").open('{');
    j.key("up_weight").value(l.feed_forward.up_weight).key("up_bias").value(l.feed_forward.up_bias);
    j.key("down_weight").value(l.feed_forward.down_weight).key("down_bias").value(l.feed_forward.down_bias);
    j.close('}');
    field(j, "modulation", l.modulation);
    field(j, "condition_mlp", l.condition_mlp);
    j.key("modulation_table").value(l.modulation_table);
    j.close('}');
    // The orders are copied into vectors of 64-bit integers to reach the list overload.
    field(j, "modulation_order", std::vector<std::int64_t>(n.modulation_order.begin(), n.modulation_order.end()));
    field(j, "final_modulation_order",
          std::vector<std::int64_t>(n.final_modulation_order.begin(), n.final_modulation_order.end()));
    j.close('}');
}

}  // namespace

// Returns a fresh copy for a modulated network with affine norms, split attention and a two-layer
// time MLP (8 to 16 to 16 in the small cases). Cases of another form change or clear these names
// in their copy.
DitWeightNames dit_test_names() {
    const std::string block = k_block;
    DitWeightNames names;
    names.input_projection = linear("est.input");
    names.output_projection = linear("est.output");
    names.time_mlp = {linear("est.time.0"), linear("est.time.1")};
    names.final_modulation = linear("est.final_modulation");
    names.layer.attention_norm = affine_norm(block + "attn_norm");
    names.layer.feed_forward_norm = affine_norm(block + "ff_norm");
    names.layer.attention = split_attention(block + "attn.");
    names.layer.feed_forward = {block + "ff.up.weight", block + "ff.up.bias", block + "ff.down.weight",
                                block + "ff.down.bias"};
    names.layer.modulation = linear(block + "modulation");
    return names;
}

// Built once on first use and kept until the program ends, so references to cases, including those
// from the lookup by name, stay valid.
const std::vector<DitTestCase>& dit_test_cases() {
    static const std::vector<DitTestCase> cases = make_cases();
    return cases;
}

const DitTestCase& dit_test_case(const std::string& name) {
    for (const DitTestCase& t : dit_test_cases()) {
        if (t.name == name) return t;
    }
    throw std::invalid_argument("unknown DiT test case: " + name);
}

// Fills the configuration directly instead of starting from the tiny one; fields not set here keep
// their defaults. The layer and frame counts are taken as given, without a range check.
DitTestCase dit_benchmark_case(std::int64_t layers, std::int64_t frames) {
    DitTestCase t;
    t.name = "benchmark";
    t.seed = 21;
    t.inputs.batch = 2;
    t.inputs.frames = frames;
    t.inputs.frame_condition_widths = {80, 80};
    t.inputs.vector_condition_widths = {80};
    DitConfig& c = t.config;
    // Set by hand and must agree with the widths above: 80 latent channels plus 80 + 80 + 80 of
    // conditions.
    c.in_channels = 320;
    c.out_channels = 80;
    c.hidden_size = 1024;
    c.ffn_hidden_size = 2048;
    c.num_layers = layers;
    // 16 heads of 64 match the hidden width of 1024.
    c.attention = attention_config(16, 16, 64, 0);
    c.time_frequency_width = 256;
    c.position_conv_kernel = 31;
    c.position_conv_groups = 16;
    t.names = dit_test_names();
    t.names.layer.attention_norm = {};
    t.names.layer.feed_forward_norm = {};
    t.names.position_convs = {linear("est.pos.0"), linear("est.pos.1")};
    t.names.final_modulation_order = {1, 0};
    return t;
}

// Draws from wherever the caller's stream stands, so tensors added before this shift the values.
// Duplicate names are tracked within this one call only.
void add_dit_tensors(TensorFileBuilder& builder, const DitTestCase& test_case) {
    DitCheckpoint(builder, test_case).write();
}

// A new builder with the case's own seed makes the file depend on nothing but the case.
void write_dit_weights(const std::filesystem::path& path, const DitTestCase& test_case) {
    TensorFileBuilder builder(test_case.seed);
    add_dit_tensors(builder, test_case);
    builder.write(path);
}

// The seed and the zeroed gates are not described, as they affect only weight values, which are
// read from the weight file. The names and configuration give the reader the structure, and the
// inputs give the tensor sizes to feed.
std::string dit_test_case_json(const DitTestCase& t) {
    Json j;
    j.open('{');
    j.key("name").value(t.name);
    field(j, "config", t.config);
    field(j, "names", t.names);
    j.key("bf16_weights").value(t.bf16_weights);
    j.key("kernel_one").open('[');
    for (const std::string& pattern : t.kernel_one) j.value(pattern);
    j.close(']');
    const DitTestInputs& in = t.inputs;
    j.key("inputs").open('{');
    j.key("batch").value(in.batch).key("frames").value(in.frames).key("context_length").value(in.context_length);
    field(j, "frame_condition_widths", in.frame_condition_widths);
    field(j, "vector_condition_widths", in.vector_condition_widths);
    j.key("global_batch").value(in.global_batch).key("auxiliary_width").value(in.auxiliary_width);
    j.key("layer_condition").value(in.layer_condition).key("value_mask").value(in.value_mask);
    j.key("output_start").value(in.output_start).key("output_frames").value(in.output_frames);
    j.key("past_length").value(in.past_length);
    j.close('}');
    j.close('}');
    return j.str();
}

}  // namespace model_writers
