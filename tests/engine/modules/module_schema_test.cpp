/*
 * Pins the schema that each module publishes: its name, category, ports and description. The
 * expected table is compared row by row with all_module_schemas, after describe has turned the
 * port arrays into short strings. Further tests count the categories, compare selected
 * descriptions word for word, and make sure a module hands out the address of its constant and not
 * a copy. Adding a module therefore means changing several places together: its table row at the
 * right position, the two totals and its category count.
 */
#include "engine/modules/module_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/modules/activations/gated_activation_modules.h"
#include "engine/modules/activations/prelu_module.h"
#include "engine/modules/activations/snake_modules.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/matmul_module.h"
#include "engine/modules/elementwise/reduction_modules.h"
#include "engine/modules/elementwise/rope_interleaved_pairs_module.h"
#include "engine/modules/elementwise/time_mask4d_module.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/masking_module.h"
#include "engine/modules/layout/padding_modules.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/resampling_modules.h"
#include "engine/modules/layout/reshape_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"

namespace engine::modules {
namespace {

// Ports written "name" (activation), "name:p" (parameter) or "name:p?" (optional parameter).
struct ExpectedSchema {
    // Compared by content with the schema's name and also used as the trace label, so a failure
    // names the module.
    const char* name;
    const char* category;
    // Ports in declared order with one space between them. The whole string is compared, so a
    // swapped pair fails just as a missing marker does.
    const char* inputs;
    // Rows that give no fourth value expect a single activation called output. Modules with other
    // results, such as LSTMCell with hidden and cell, spell them out.
    const char* outputs = "output";
};

// The position counts: row i is compared with schema i, so a new row must go where
// all_module_schemas lists the module. A row put elsewhere makes the rows up to the real position
// fail as well. Long port lists are split into adjacent literals, which the compiler joins as they
// stand, so each piece but the last needs its closing space.
const ExpectedSchema kExpected[] = {
    {"Linear", "nn.primitive", "input weight:p bias:p?"},
    {"ResidualAdd", "nn.primitive", "input residual"},
    {"ScaledBypass", "nn.primitive", "original transformed channel_scale:p"},
    {"MatMul", "tensor.primitive", "lhs rhs"},
    {"Add", "tensor.primitive", "lhs rhs"},
    {"Mul", "tensor.primitive", "lhs rhs"},
    {"ReduceMean", "tensor.primitive", "input"},
    {"ReduceSum", "tensor.primitive", "input"},
    {"ScaleBias", "tensor.primitive", "input"},
    {"RopeInterleavedPairs", "tensor.position", "even odd cos sin"},
    {"TimeMask4d", "tensor.mask", "input mask"},
    {"WeightedStatistics", "tensor.pooling", "input normalized_weights", "mean stddev"},
    {"Bf16Round", "tensor.precision", "input"},
    {"ReLU", "nn.activation", "input"},
    {"LeakyReLU", "nn.activation", "input"},
    {"Sigmoid", "nn.activation", "input"},
    {"Tanh", "nn.activation", "input"},
    {"Sqrt", "nn.activation", "input"},
    {"GELU", "nn.activation", "input"},
    {"GEGLU", "nn.activation", "input"},
    {"SiLU", "nn.activation", "input"},
    {"SELU", "nn.activation", "input"},
    {"SwooshL", "nn.activation", "input"},
    {"SwooshR", "nn.activation", "input"},
    {"ELU", "nn.activation", "input"},
    {"Softmax", "nn.activation", "input"},
    {"GLU", "nn.activation", "input"},
    {"PReLU", "nn.activation", "input slope:p"},
    {"Snake1d", "nn.activation", "input alpha:p"},
    {"SnakeBeta1d", "nn.activation", "input alpha:p beta:p"},
    {"AliasFreeActivation", "nn.activation",
     "input alpha:p inv_beta:p up_filter_even:p up_filter_odd:p down_filter:p"},
    {"LayerNorm", "nn.normalization", "input weight:p? bias:p?"},
    {"RMSNorm", "nn.normalization", "input weight:p? bias:p?"},
    {"GemmaRMSNorm", "nn.normalization", "input weight:p? bias:p?"},
    {"GroupNorm", "nn.normalization", "input weight:p? bias:p?"},
    {"PixelNorm", "nn.normalization", "input"},
    {"BiasNorm", "nn.normalization", "input bias:p"},
    {"AdaptiveInstanceNorm1d", "nn.normalization", "input gamma:p beta:p"},
    {"BatchNorm1dEval", "nn.normalization", "input scale:p bias:p?"},
    {"BatchNorm2dEval", "nn.normalization", "input scale:p bias:p?"},
    {"Embedding", "nn.lookup", "indices weight:p"},
    {"PitchEmbed", "nn.lookup", "indices weight:p"},
    {"EnergyEmbed", "nn.lookup", "indices weight:p"},
    {"CodebookLookup", "nn.lookup", "indices weight:p"},
    {"Reshape", "tensor.layout", "input"},
    {"Transpose", "tensor.layout", "input"},
    {"Slice", "tensor.layout", "input"},
    {"Concat", "tensor.layout", "lhs rhs"},
    {"Repeat", "tensor.layout", "input"},
    {"Padding", "tensor.layout", "input"},
    {"ReflectPad1d", "tensor.layout", "input"},
    {"Pad2d", "tensor.layout", "input"},
    {"Interpolate1d", "tensor.layout", "input"},
    {"NearestUpsample2d", "tensor.layout", "input"},
    {"Masking", "tensor.layout", "input mask"},
    {"Conv1d", "nn.conv", "input weight:p bias:p?"},
    {"Conv2d", "nn.conv", "input weight:p bias:p?"},
    {"Conv3d", "nn.conv", "input weight:p bias:p?"},
    {"CausalConv2d", "nn.conv", "input weight:p bias:p?"},
    {"SameWidthCausalConv2d", "nn.conv", "input weight:p bias:p?"},
    {"PixelNormCausalConv2dResBlock", "nn.conv",
     "input conv1.weight:p conv1.bias:p conv2.weight:p conv2.bias:p shortcut.weight:p? shortcut.bias:p?"},
    {"CausalConv2dUpsample", "nn.conv", "input weight:p bias:p?"},
    {"DepthwiseConv2d", "nn.conv", "input weight:p bias:p?"},
    {"ConvTranspose1d", "nn.conv", "input weight:p bias:p?"},
    {"FastConv1d", "nn.conv.fast", "input weight:p bias:p?"},
    {"FastPackedProjection4", "tensor.optimization", "input weight:p"},
    {"FastKVSetRows", "tensor.optimization", "cache row row_index"},
    {"LSTMCell", "nn.recurrent", "input hidden cell weight_ih:p weight_hh:p bias_ih:p bias_hh:p", "hidden cell"},
    {"LSTMSequence", "nn.recurrent",
     "input initial_hidden initial_cell weight_ih:p weight_hh:p bias_ih:p bias_hh:p", "sequence hidden cell"},
    {"BidirectionalLSTM", "nn.recurrent",
     "input initial_forward_hidden initial_forward_cell initial_reverse_hidden initial_reverse_cell "
     "forward_weight_ih:p forward_weight_hh:p forward_bias_ih:p forward_bias_hh:p "
     "reverse_weight_ih:p reverse_weight_hh:p reverse_bias_ih:p reverse_bias_hh:p",
     "sequence forward_hidden forward_cell reverse_hidden reverse_cell"},
    {"FeedForward", "nn.block", "input"},
    {"FeedForwardGelu", "nn.block", "input"},
    {"GatedFeedForward", "nn.block", "input"},
    {"ConvFeedForward", "nn.block", "input"},
    {"GatedConvFeedForward", "nn.block", "input"},
    {"QwenDecoderLayer", "nn.block", "input"},
    {"ScaledDotProductAttention", "nn.attention", "q_heads k_heads v_heads", "context"},
    {"GroupedQueryAttention", "nn.attention", "q_heads k_heads v_heads", "context"},
    {"ProjectedGroupedSelfAttention", "nn.attention", "input positions"},
    {"SpeakerConditioning", "nn.conditioning", "input speaker"},
    {"FiLM", "nn.conditioning", "input conditioning"},
    {"AdaptiveLayerNorm", "nn.conditioning", "input conditioning"},
    {"PriorEncoderBlock", "nn.conditioning", "input"},
    {"SqueezeExcite1d", "nn.conditioning", "input fc1_weight:p fc1_bias:p? fc2_weight:p fc2_bias:p?"},
};

// Writes a port array in the notation of the table. For Linear, the activation input, the required
// parameter weight and the optional parameter bias become "input weight:p bias:p?". The array
// carries no end mark, so count sets the limit; a count of 0 gives an empty string and reads no
// port.
std::string describe(const ModulePortSpec* ports, std::uint64_t count) {
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The separator goes in front of each port but the first, so the string has no trailing
        // space that would break the comparison.
        if (i > 0) {
            text += ' ';
        }
        text += ports[i].name;
        // Kind and optional are independent fields, which makes four combinations. A required
        // activation is the one that adds no marker.
        if (ports[i].kind == ModulePortKind::Parameter) {
            text += ports[i].optional != 0 ? ":p?" : ":p";
        } else if (ports[i].optional != 0) {
            // The marker is written anyway, so that such a port would show up as a mismatch and
            // not pass for a required one.
            text += ":?";  // an optional activation appears in no table
        }
    }
    return text;
}

TEST(ModuleSchemaTest, EveryDeclaredSchemaAsListed) {
    const auto schemas = all_module_schemas();
    // Both totals are asserted before the loop, because i runs over schemas and also indexes
    // kExpected. A mismatch ends the test here and keeps the loop from reading past the shorter
    // one.
    ASSERT_EQ(schemas.size(), 84u);
    ASSERT_EQ(std::size(kExpected), 84u);
    // Catches a name that occurs twice even when the table repeats it in the same places.
    std::set<std::string> names;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        const ModuleSchema& schema = *schemas[i];
        const ExpectedSchema& expected = kExpected[i];
        SCOPED_TRACE(expected.name);
        // Compares the characters; comparing the two pointers would test addresses instead.
        EXPECT_STREQ(schema.name, expected.name);
        EXPECT_STREQ(schema.category, expected.category);
        // describe returns a std::string, so this compares text although the table holds plain
        // character pointers.
        EXPECT_EQ(describe(schema.inputs, schema.input_count), expected.inputs);
        EXPECT_EQ(describe(schema.outputs, schema.output_count), expected.outputs);
        // Must end the test on null, since the next line makes a std::string from the pointer.
        ASSERT_NE(schema.description, nullptr);
        EXPECT_EQ(std::string(schema.description).back(), '.');
        // Results are expected to be activations that are always present. The check reads the
        // fields directly, so it holds even if a table row were written with a marker on an
        // output.
        for (std::uint64_t o = 0; o < schema.output_count; ++o) {
            EXPECT_EQ(schema.outputs[o].kind, ModulePortKind::Activation);
            EXPECT_EQ(schema.outputs[o].optional, 0);
        }
        // insert reports false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(schema.name).second) << "duplicate";
    }
}

// Guards the grouping apart from the order: a module moved to another category changes two counts
// at once.
TEST(ModuleSchemaTest, CountsPerCategory) {
    std::map<std::string, int> counts;
    for (const ModuleSchema* schema : all_module_schemas()) {
        // A category seen for the first time starts at 0. Keys are std::string, so equal category
        // texts from different schemas land on the same entry.
        ++counts[schema->category];
    }
    // The counts add up to 84, the total asserted above. Comparing whole maps also reports a
    // category that is new or has vanished.
    const std::map<std::string, int> expected = {
        {"nn.primitive", 3},       {"tensor.primitive", 6}, {"tensor.position", 1},     {"tensor.mask", 1},
        {"tensor.pooling", 1},     {"tensor.precision", 1}, {"nn.activation", 18},      {"nn.normalization", 9},
        {"nn.lookup", 4},          {"tensor.layout", 11},   {"nn.conv", 9},             {"nn.conv.fast", 1},
        {"tensor.optimization", 2}, {"nn.recurrent", 3},    {"nn.block", 6},            {"nn.attention", 3},
        {"nn.conditioning", 5}};
    EXPECT_EQ(counts, expected);
}

// The expected texts are written out in full, so rewording one of these descriptions in the schema
// needs the same change here.
TEST(ModuleSchemaTest, DescriptionsOfTheModulesBuiltHere) {
    const std::pair<const ModuleSchema*, const char*> cases[] = {
        {&kMatMulSchema,
         "Performs batched matrix multiplication with logical shapes [..., M, K] x [..., K, N] -> [..., M, N]."},
        {&kScaledBypassSchema, "Applies scaled residual bypass: original + (transformed - original) * channel_scale."},
        {&kWeightedStatisticsSchema,
         "Reduces normalized weights into a mean and clamped standard deviation, retaining the reduced axis."},
        {&kBf16RoundSchema, "Rounds activations to BF16 values while retaining F32 storage."},
        {&kGEGLUSchema, "Applies exact-erf GELU to the second half and multiplies by the first half."},
        {&kSoftmaxSchema, "Applies softmax over the last physical dimension."},
        {&kCodebookLookupSchema, "Looks up vector-quantizer codebook entries from discrete indices."},
        {&kPad2dSchema, "Applies asymmetric zero padding to the last two logical axes of a 4-D tensor."},
        {&kMaskingSchema, "Applies a frame mask to zero out inactive time steps."},
        {&kDecoderLayerSchema,
         "Qwen-style decoder block with grouped-query attention, RoPE, q/k RMSNorm, and SwiGLU MLP."},
    };
    // These pairs point straight at the constants and do not depend on the order in which
    // all_module_schemas lists them.
    for (const auto& [schema, description] : cases) {
        EXPECT_STREQ(schema->description, description) << schema->name;
    }
}

// Both accessors hand out the one constant; a few modules share a port array.
TEST(ModuleSchemaTest, ModulesReturnTheirConstant) {
    // The modules are temporaries that are gone once the list is built. The pointers stay good
    // because schema() returns the address of a constant that does not live in the module. The
    // configs serve only to construct the objects, and no graph is built from them, so empty or
    // minimal ones are enough.
    const std::vector<std::pair<const ModuleSchema*, const ModuleSchema*>> cases = {
        {MatMulModule().schema(), &kMatMulSchema},
        {AddModule().schema(), &kAddSchema},
        {MulModule().schema(), &kMulSchema},
        {ResidualAddModule().schema(), &kResidualAddSchema},
        {ScaledBypassModule().schema(), &kScaledBypassSchema},
        {ScaleBiasModule({}).schema(), &kScaleBiasSchema},
        {RopeInterleavedPairsModule().schema(), &kRopeInterleavedPairsSchema},
        {TimeMask4dModule().schema(), &kTimeMask4dSchema},
        {ReduceMeanModule({}).schema(), &kReduceMeanSchema},
        {ReduceSumModule({}).schema(), &kReduceSumSchema},
        {WeightedStatisticsModule({}).schema(), &kWeightedStatisticsSchema},
        {ReluModule().schema(), &kReLUSchema},
        {LeakyReluModule({}).schema(), &kLeakyReLUSchema},
        {SigmoidModule().schema(), &kSigmoidSchema},
        {TanhModule().schema(), &kTanhSchema},
        {SqrtModule().schema(), &kSqrtSchema},
        {Bf16RoundModule().schema(), &kBf16RoundSchema},
        {EluModule().schema(), &kELUSchema},
        {SoftmaxModule().schema(), &kSoftmaxSchema},
        {SeluModule().schema(), &kSELUSchema},
        {SwooshLModule().schema(), &kSwooshLSchema},
        {SwooshRModule().schema(), &kSwooshRSchema},
        {GeluModule({}).schema(), &kGELUSchema},
        {SiluModule().schema(), &kSiLUSchema},
        {GLUModule({}).schema(), &kGLUSchema},
        {GegluModule().schema(), &kGEGLUSchema},
        {PReluModule({}).schema(), &kPReLUSchema},
        {Snake1dModule({1}).schema(), &kSnake1dSchema},
        {SnakeBeta1dModule({1}).schema(), &kSnakeBeta1dSchema},
        {EmbeddingModule({1, 1}).schema(), &kEmbeddingSchema},
        {PitchEmbedModule({1, 1}).schema(), &kPitchEmbedSchema},
        {EnergyEmbedModule({1, 1}).schema(), &kEnergyEmbedSchema},
        {CodebookLookupModule({1, 1}).schema(), &kCodebookLookupSchema},
        {ReshapeModule({}).schema(), &kReshapeSchema},
        {TransposeModule({}).schema(), &kTransposeSchema},
        {SliceModule({}).schema(), &kSliceSchema},
        {ConcatModule({}).schema(), &kConcatSchema},
        {RepeatModule({}).schema(), &kRepeatSchema},
        {PaddingModule({}).schema(), &kPaddingSchema},
        {ReflectPad1dModule({}).schema(), &kReflectPad1dSchema},
        {Pad2dModule({}).schema(), &kPad2dSchema},
        {Interpolate1dModule({}).schema(), &kInterpolate1dSchema},
        {NearestUpsample2dModule({}).schema(), &kNearestUpsample2dSchema},
        {MaskingModule().schema(), &kMaskingSchema},
    };
    // The addresses are compared, so a schema with equal contents stored elsewhere would fail. The
    // constant's name is added to the message because a bare pointer would tell little.
    for (const auto& [from_module, constant] : cases) {
        EXPECT_EQ(from_module, constant) << constant->name;
    }
    // The static accessor answers without an instance and must lead to the same constant as
    // schema() does. One activation and one lookup module are taken as samples.
    EXPECT_EQ(GLUModule::static_schema(), &kGLUSchema);
    EXPECT_EQ(CodebookLookupModule::static_schema(), &kCodebookLookupSchema);
    // The array itself is shared, not merely equal in content: Concat and MatMul both list lhs and
    // rhs. Editing the ports of one of them therefore changes the other too, and giving one its
    // own array breaks this line.
    EXPECT_EQ(kConcatSchema.inputs, kMatMulSchema.inputs);
    // The same holds for this pair, whose shared ports are input and mask.
    EXPECT_EQ(kTimeMask4dSchema.inputs, kMaskingSchema.inputs);
}

}  // namespace
}  // namespace engine::modules
