/*
 * Checks two pieces of the DiT that need neither weights nor a graph: the consistency rules that
 * the DitModule constructor enforces on a DitConfig, and the replacement of the block marker in
 * weight name patterns. Both tests are tables of cases walked by one loop. The configuration cases
 * each edit a fresh copy of a known good configuration, so a refusal can be put down to that one
 * edit.
 */
#include "engine/modules/dit/dit_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "engine/modules/dit/dit_module.h"
#include "engine/modules/dit/dit_weight_names.h"
#include "tests/support/expected_error.h"
#include "tests/support/model_writers/dit_model_writer.h"

namespace engine::modules {
namespace {

// The edits below lean on this case's numbers: its hidden size is 16, so a head width of 5 fits no
// whole number of heads, and 3 groups leave a remainder of 1.
DitConfig valid_config() { return model_writers::dit_test_case("adaln_fused").config; }

TEST(DitConfigTest, TheConstructorRefusesInconsistentConfigurations) {
    const std::string dimensions = "DiT dimensions and normalization epsilon must be positive";
    const std::string attention = "DiT attention dimensions are inconsistent";
    const std::string groups = "DiT positional convolution groups must divide hidden size";
    struct Case {
        const char* what;
        std::function<void(DitConfig&)> edit;
        std::string message;  // empty: accepted
    };
    // The NaN row matters because NaN compares false with everything: a check written as "epsilon
    // <= 0" would let it through, so the constructor has to require that epsilon is greater than
    // zero.
    const std::vector<Case> cases = {
        {"valid", [](DitConfig&) {}, ""},
        {"no layers", [](DitConfig& c) { c.num_layers = 0; }, dimensions},
        {"no hidden width", [](DitConfig& c) { c.hidden_size = 0; }, dimensions},
        {"no input channels", [](DitConfig& c) { c.in_channels = 0; }, dimensions},
        {"no output channels", [](DitConfig& c) { c.out_channels = -1; }, dimensions},
        {"no feed-forward width", [](DitConfig& c) { c.ffn_hidden_size = 0; }, dimensions},
        {"zero epsilon", [](DitConfig& c) { c.norm_eps = 0.0f; }, dimensions},
        {"NaN epsilon", [](DitConfig& c) { c.norm_eps = std::nanf(""); }, dimensions},
        {"heads times width off the hidden size", [](DitConfig& c) { c.attention.head_dim = 5; }, attention},
        {"heads not a multiple of key/value heads", [](DitConfig& c) { c.attention.kv_heads = 3; }, attention},
        {"no key/value heads", [](DitConfig& c) { c.attention.kv_heads = 0; }, attention},
        {"no heads", [](DitConfig& c) { c.attention.heads = 0; }, attention},
        {"grouped heads", [](DitConfig& c) { c.attention.kv_heads = 2; }, ""},
        // Context attention is checked only when it exists.
        {"unchecked context attention without a context",
         [](DitConfig& c) {
             // Three heads of width -4 could not pass the attention check, so acceptance shows
             // that a context width of 0 skips it.
             c.context_width = 0;
             c.context_attention.heads = 3;
             c.context_attention.head_dim = -4;
         },
         ""},
        {"inconsistent context attention",
         [](DitConfig& c) {
             c.context_width = 8;
             // Starting from the valid self-attention settings leaves the 3 key/value heads as the
             // only inconsistency.
             c.context_attention = c.attention;
             c.context_attention.kv_heads = 3;
         },
         attention},
        {"consistent context attention",
         [](DitConfig& c) {
             c.context_width = 8;
             c.context_attention = c.attention;
         },
         ""},
        {"groups that do not divide", [](DitConfig& c) { c.position_conv_groups = 3; }, groups},
        {"no groups", [](DitConfig& c) { c.position_conv_groups = 0; }, groups},
        {"no groups without position convolutions",
         [](DitConfig& c) {
             // Zero groups are refused in the case above; a kernel of 0 turns the convolutions off
             // and the group rule with them.
             c.position_conv_kernel = 0;
             c.position_conv_groups = 0;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DitConfig config = valid_config();
        c.edit(config);
        if (c.message.empty()) {
            EXPECT_NO_THROW(DitModule{config});
        } else {
            test_support::expect_throw<std::invalid_argument>([&] { DitModule{config}; }, c.message);
        }
    }
}

// Matching is case-sensitive and needs the closing brace. With layer 12,
// "est.blocks.{layer}.sub.{layer}.w" keeps its second marker, and a pattern with no marker comes
// back unchanged whatever the index is.
TEST(DitWeightNamesTest, OnlyTheFirstExactMarkerBecomesTheBlockIndex) {
    struct Case {
        const char* pattern;
        std::int64_t layer;
        const char* expanded;
    };
    const std::vector<Case> cases = {
        {"est.blocks.{layer}.attn.to_q.weight", 3, "est.blocks.3.attn.to_q.weight"},
        {"est.blocks.{layer}.sub.{layer}.w", 12, "est.blocks.12.sub.{layer}.w"},
        {"est.blocks.{Layer}.w", 1, "est.blocks.{Layer}.w"},
        {"est.blocks.{LAYER}.w", 1, "est.blocks.{LAYER}.w"},
        {"est.time.0.weight", 5, "est.time.0.weight"},
        {"{layer}", 0, "0"},
        {"{layer", 7, "{layer"},
        {"", 4, ""},
    };
    // The pattern is added to the failure message because the loop sets no trace of its own.
    for (const Case& c : cases) {
        EXPECT_EQ(expand_layer(c.pattern, c.layer), c.expanded) << c.pattern;
    }
}

}  // namespace
}  // namespace engine::modules
