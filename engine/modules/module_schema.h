/*
 * Declares plain structs that describe a module by its name, category and ordered input and output
 * ports, with one constant for each module. A caller either names a constant directly or walks the
 * span from all_module_schemas, then follows the port pointers using the counts. The extern
 * declarations matter: a const object at namespace scope would otherwise be private to its source
 * file, so the definitions must include this header.
 */
#pragma once

#include <cstdint>
#include <span>

// Read-only descriptions of the layer modules for introspection. Graph construction never
// reads them; every build checks its own arguments.

namespace engine::modules {

// The values and the underlying type are spelled out, so the numbers stay fixed even if entries
// are reordered. A new kind should take a new number.
enum class ModulePortKind : std::int32_t {
    // Covers data supplied from outside as well as results of other modules, including masks,
    // indices and recurrent state.
    Activation = 0,  // a tensor flowing through the graph
    Parameter = 1,   // a weight
};

// Uses only a pointer and 32-bit fields, which gives 16 bytes without padding where pointers have
// 8 bytes. The entries are filled by position, so changing the field order means changing the
// helpers that build them.
struct ModulePortSpec {
    const char* name;  // the name validation messages use
    ModulePortKind kind;
    // An integer flag rather than bool, so its size is fixed. An optional port still occupies its
    // place in the list.
    std::int32_t optional;  // 0 or 1; outputs are never optional
};

// A non-owning view: the strings and port arrays belong to static data elsewhere, and copying a
// schema copies only pointers. The pointers say nothing about length, so always pair each with its
// count.
struct ModuleSchema {
    // The key for a lookup by name, which has to compare characters and not pointers.
    const char* name;
    // A dotted path such as nn.conv or nn.conv.fast. The longer one is a category of its own, so
    // an exact comparison and a prefix comparison can select different sets.
    const char* category;
    const ModulePortSpec* inputs;  // in the order of the build arguments
    // Includes the optional ports, so it is the largest number of tensors the list describes and
    // not the smallest number a build needs.
    std::uint64_t input_count;
    const ModulePortSpec* outputs;
    // More than 1 for modules that return several tensors, such as the recurrent ones, so do not
    // read outputs[0] alone.
    std::uint64_t output_count;
    const char* description;
};

// nn.primitive
extern const ModuleSchema kLinearSchema;
extern const ModuleSchema kResidualAddSchema;
extern const ModuleSchema kScaledBypassSchema;
// tensor.primitive
extern const ModuleSchema kMatMulSchema;
extern const ModuleSchema kAddSchema;
extern const ModuleSchema kMulSchema;
extern const ModuleSchema kReduceMeanSchema;
extern const ModuleSchema kReduceSumSchema;
extern const ModuleSchema kScaleBiasSchema;
// tensor.position, tensor.mask, tensor.pooling, tensor.precision
extern const ModuleSchema kRopeInterleavedPairsSchema;
extern const ModuleSchema kTimeMask4dSchema;
extern const ModuleSchema kWeightedStatisticsSchema;
extern const ModuleSchema kBf16RoundSchema;
// nn.activation
extern const ModuleSchema kReLUSchema;
extern const ModuleSchema kLeakyReLUSchema;
extern const ModuleSchema kSigmoidSchema;
extern const ModuleSchema kTanhSchema;
extern const ModuleSchema kSqrtSchema;
extern const ModuleSchema kGELUSchema;
extern const ModuleSchema kGEGLUSchema;
extern const ModuleSchema kSiLUSchema;
extern const ModuleSchema kSELUSchema;
extern const ModuleSchema kSwooshLSchema;
extern const ModuleSchema kSwooshRSchema;
extern const ModuleSchema kELUSchema;
extern const ModuleSchema kSoftmaxSchema;
extern const ModuleSchema kGLUSchema;
extern const ModuleSchema kPReLUSchema;
extern const ModuleSchema kSnake1dSchema;
extern const ModuleSchema kSnakeBeta1dSchema;
extern const ModuleSchema kAliasFreeActivationSchema;
// nn.normalization
extern const ModuleSchema kLayerNormSchema;
extern const ModuleSchema kRMSNormSchema;
extern const ModuleSchema kGemmaRMSNormSchema;
extern const ModuleSchema kGroupNormSchema;
extern const ModuleSchema kPixelNormSchema;
extern const ModuleSchema kBiasNormSchema;
extern const ModuleSchema kAdaptiveInstanceNorm1dSchema;
extern const ModuleSchema kBatchNorm1dEvalSchema;
extern const ModuleSchema kBatchNorm2dEvalSchema;
// nn.lookup
extern const ModuleSchema kEmbeddingSchema;
extern const ModuleSchema kPitchEmbedSchema;
extern const ModuleSchema kEnergyEmbedSchema;
extern const ModuleSchema kCodebookLookupSchema;
// tensor.layout
extern const ModuleSchema kReshapeSchema;
extern const ModuleSchema kTransposeSchema;
extern const ModuleSchema kSliceSchema;
extern const ModuleSchema kConcatSchema;
extern const ModuleSchema kRepeatSchema;
extern const ModuleSchema kPaddingSchema;
extern const ModuleSchema kReflectPad1dSchema;
extern const ModuleSchema kPad2dSchema;
extern const ModuleSchema kInterpolate1dSchema;
extern const ModuleSchema kNearestUpsample2dSchema;
extern const ModuleSchema kMaskingSchema;
// nn.conv, nn.conv.fast
extern const ModuleSchema kConv1dSchema;
extern const ModuleSchema kConv2dSchema;
extern const ModuleSchema kConv3dSchema;
extern const ModuleSchema kCausalConv2dSchema;
extern const ModuleSchema kSameWidthCausalConv2dSchema;
extern const ModuleSchema kPixelNormCausalConv2dResBlockSchema;
extern const ModuleSchema kCausalConv2dUpsampleSchema;
extern const ModuleSchema kDepthwiseConv2dSchema;
extern const ModuleSchema kConvTranspose1dSchema;
extern const ModuleSchema kFastConv1dSchema;
// tensor.optimization
extern const ModuleSchema kFastPackedProjection4Schema;
extern const ModuleSchema kFastKVSetRowsSchema;
// nn.recurrent
extern const ModuleSchema kLSTMCellSchema;
extern const ModuleSchema kLSTMSequenceSchema;
extern const ModuleSchema kBidirectionalLSTMSchema;
// nn.block; the decoder layer's schema is named "QwenDecoderLayer"
extern const ModuleSchema kFeedForwardSchema;
extern const ModuleSchema kFeedForwardGeluSchema;
extern const ModuleSchema kGatedFeedForwardSchema;
extern const ModuleSchema kConvFeedForwardSchema;
extern const ModuleSchema kGatedConvFeedForwardSchema;
extern const ModuleSchema kDecoderLayerSchema;
// nn.attention
extern const ModuleSchema kScaledDotProductAttentionSchema;
extern const ModuleSchema kGroupedQueryAttentionSchema;
extern const ModuleSchema kProjectedGroupedSelfAttentionSchema;
// nn.conditioning
extern const ModuleSchema kSpeakerConditioningSchema;
extern const ModuleSchema kFiLMSchema;
extern const ModuleSchema kAdaptiveLayerNormSchema;
extern const ModuleSchema kPriorEncoderBlockSchema;
extern const ModuleSchema kSqueezeExcite1dSchema;

// Every schema above, grouped by category in the order listed.
std::span<const ModuleSchema* const> all_module_schemas();

}  // namespace engine::modules
