/*
 * Builds the table of module descriptions that introspection code walks. Small constexpr helpers
 * turn port names into ModulePortSpec arrays, make_schema ties one input array and one output
 * array to a name, category and description, and all_module_schemas hands out the addresses of the
 * finished schemas. Ports are not copied: a schema points into the arrays defined here and into
 * string literals, which live for the whole program. The initializers are constant expressions, so
 * the schemas are complete before any dynamic initialization runs and no call order is needed.
 */
#include "engine/modules/module_schema.h"

#include <array>
#include <cstddef>

namespace engine::modules {

namespace {

// The three helpers differ only in the kind and the optional flag, so a port list reads as names
// plus roles. The pointer is stored as given, so name must outlive the schema; the callers here
// pass string literals.
constexpr ModulePortSpec activation(const char* name) { return {name, ModulePortKind::Activation, 0}; }
constexpr ModulePortSpec parameter(const char* name) { return {name, ModulePortKind::Parameter, 0}; }
// The flag does not remove the port from its list: {input, weight, bias} with an optional bias
// still has a count of 3, of which 2 are required. To find the required ports, test the flag of
// each entry instead of relying on the count.
constexpr ModulePortSpec optional_parameter(const char* name) { return {name, ModulePortKind::Parameter, 1}; }

// Both lengths are deduced from the array types, so a count cannot drift from its list when a port
// is added. The arrays must be named objects with static storage, because the schema keeps their
// addresses; a braced list written in the call would leave a dangling pointer. An empty list does
// not fit this signature, so a schema built here has at least one input and one output.
template <std::size_t Inputs, std::size_t Outputs>
constexpr ModuleSchema make_schema(const char* name, const char* category, const ModulePortSpec (&inputs)[Inputs],
                                   const ModulePortSpec (&outputs)[Outputs], const char* description) {
    // The initialization is positional and follows the field order of ModuleSchema. Name, category
    // and description have the same type, so swapping two of them would still compile. For
    // kLinearSchema this yields an input_count of 3 and an output_count of 1.
    return {name, category, inputs, Inputs, outputs, Outputs, description};
}

// Port lists shared by every schema with the same ports.
constexpr ModulePortSpec kInput[] = {activation("input")};
// Output ports are built with activation(), which leaves their optional flag at 0. A module whose
// result has a more specific name, or more than one result, needs its own list.
constexpr ModulePortSpec kOutput[] = {activation("output")};
// Used by the linear and convolution schemas whose bias may be absent. Changing this array changes
// all of them at once, so a module that needs a different port should get a separate list.
constexpr ModulePortSpec kWeightedInputs[] = {activation("input"), parameter("weight"), optional_parameter("bias")};
// Here the weight is optional as well as the bias, so normalization without learned scaling is a
// valid use: 1 of the 3 ports is required, against 2 in kWeightedInputs.
constexpr ModulePortSpec kNormInputs[] = {activation("input"), optional_parameter("weight"),
                                          optional_parameter("bias")};
// The order matters to MatMul and Concat, where swapping lhs and rhs changes the result, and to
// Mul, which broadcasts only the right side.
constexpr ModulePortSpec kBinaryInputs[] = {activation("lhs"), activation("rhs")};
constexpr ModulePortSpec kMaskedInputs[] = {activation("input"), activation("mask")};
// Indices are an Activation because they arrive with the data on each run, while the table being
// read is a Parameter.
constexpr ModulePortSpec kLookupInputs[] = {activation("indices"), parameter("weight")};
// The names carry the heads suffix because the tensors are already projected and split into heads;
// the attention schemas using this list have no weight ports.
constexpr ModulePortSpec kHeadInputs[] = {activation("q_heads"), activation("k_heads"), activation("v_heads")};
constexpr ModulePortSpec kConditionedInputs[] = {activation("input"), activation("conditioning")};
// Unlike kNormInputs, the factor is required and is called scale: it is a precomputed value and
// not the raw learned weight of a batch-norm layer.
constexpr ModulePortSpec kBatchNormInputs[] = {activation("input"), parameter("scale"), optional_parameter("bias")};

// Port lists of one schema each.
constexpr ModulePortSpec kRopePairsInputs[] = {activation("even"), activation("odd"), activation("cos"),
                                               activation("sin")};
// Has the same shape as kBinaryInputs, but keeps its own port names, since names are what a reader
// of the schema sees.
constexpr ModulePortSpec kResidualAddInputs[] = {activation("input"), activation("residual")};
constexpr ModulePortSpec kScaledBypassInputs[] = {activation("original"), activation("transformed"),
                                                  parameter("channel_scale")};
constexpr ModulePortSpec kWeightedStatisticsInputs[] = {activation("input"), activation("normalized_weights")};
// Two results, in this order: the first entry is the mean and the second the standard deviation.
// Consumers that go by position depend on it.
constexpr ModulePortSpec kWeightedStatisticsOutputs[] = {activation("mean"), activation("stddev")};
constexpr ModulePortSpec kPReLUInputs[] = {activation("input"), parameter("slope")};
constexpr ModulePortSpec kSnake1dInputs[] = {activation("input"), parameter("alpha")};
constexpr ModulePortSpec kSnakeBeta1dInputs[] = {activation("input"), parameter("alpha"), parameter("beta")};
// Six required ports. The up filter arrives as two tensors, even and odd, and the down filter as
// one. The third port is inv_beta, whereas kSnakeBeta1dInputs has beta, so the two lists are not
// interchangeable.
constexpr ModulePortSpec kAliasFreeActivationInputs[] = {
    activation("input"),         parameter("alpha"),         parameter("inv_beta"),
    parameter("up_filter_even"), parameter("up_filter_odd"), parameter("down_filter")};
constexpr ModulePortSpec kBiasNormInputs[] = {activation("input"), parameter("bias")};
constexpr ModulePortSpec kAdaptiveInstanceNormInputs[] = {activation("input"), parameter("gamma"), parameter("beta")};
// The dotted names group the weights by sublayer. Of the 7 ports, 5 are required; the two shortcut
// entries are optional. Without a shortcut projection, a residual sum needs the input and the
// convolved result to have matching shapes.
constexpr ModulePortSpec kResBlockInputs[] = {
    activation("input"),          parameter("conv1.weight"),
    parameter("conv1.bias"),      parameter("conv2.weight"),
    parameter("conv2.bias"),      optional_parameter("shortcut.weight"),
    optional_parameter("shortcut.bias")};
// No bias port at all, which differs from kWeightedInputs, where the bias is listed and flagged
// optional.
constexpr ModulePortSpec kPackedProjectionInputs[] = {activation("input"), parameter("weight")};
// Three activations come first, then four required weights, with ih for input-to-hidden and hh for
// hidden-to-hidden. Both biases are required, so they cannot simply be left out as in a linear
// layer.
constexpr ModulePortSpec kLSTMCellInputs[] = {activation("input"),    activation("hidden"),    activation("cell"),
                                              parameter("weight_ih"), parameter("weight_hh"), parameter("bias_ih"),
                                              parameter("bias_hh")};
// These names repeat two of the cell's input names. A port name is therefore unique only within
// its own list, and a lookup has to know whether it wants an input or an output.
constexpr ModulePortSpec kLSTMCellOutputs[] = {activation("hidden"), activation("cell")};
constexpr ModulePortSpec kLSTMSequenceInputs[] = {activation("input"),     activation("initial_hidden"),
                                                  activation("initial_cell"), parameter("weight_ih"),
                                                  parameter("weight_hh"),  parameter("bias_ih"),
                                                  parameter("bias_hh")};
// The sequence holds the result of every step, while hidden and cell are the state after the last
// one. Passing them as initial_hidden and initial_cell of a following call continues the sequence.
constexpr ModulePortSpec kLSTMSequenceOutputs[] = {activation("sequence"), activation("hidden"), activation("cell")};
// Thirteen ports: the input, four initial states and eight weights. Each direction has its own
// state and its own weights, and the forward group comes before the reverse group in both parts.
constexpr ModulePortSpec kBidirectionalLSTMInputs[] = {
    activation("input"),
    activation("initial_forward_hidden"),
    activation("initial_forward_cell"),
    activation("initial_reverse_hidden"),
    activation("initial_reverse_cell"),
    parameter("forward_weight_ih"),
    parameter("forward_weight_hh"),
    parameter("forward_bias_ih"),
    parameter("forward_bias_hh"),
    parameter("reverse_weight_ih"),
    parameter("reverse_weight_hh"),
    parameter("reverse_bias_ih"),
    parameter("reverse_bias_hh")};
// The final states stay separate for each direction; only the per-step results are joined in
// sequence.
constexpr ModulePortSpec kBidirectionalLSTMOutputs[] = {activation("sequence"), activation("forward_hidden"),
                                                        activation("forward_cell"), activation("reverse_hidden"),
                                                        activation("reverse_cell")};
// Pure attention names its result context, which still has a head axis.
// ProjectedGroupedSelfAttention ends with an output projection and uses kOutput instead.
constexpr ModulePortSpec kAttentionContext[] = {activation("context")};
constexpr ModulePortSpec kSelfAttentionInputs[] = {activation("input"), activation("positions")};
constexpr ModulePortSpec kSpeakerConditioningInputs[] = {activation("input"), activation("speaker")};
// The two layers have independently optional biases, so 3 of the 5 ports are required. An absent
// fc1_bias does not shift the position of fc2_weight in the list.
constexpr ModulePortSpec kSqueezeExciteInputs[] = {activation("input"), parameter("fc1_weight"),
                                                   optional_parameter("fc1_bias"), parameter("fc2_weight"),
                                                   optional_parameter("fc2_bias")};
// The row number is a tensor in the graph, so it is an Activation like the cache and the new row;
// this operation has no weights.
constexpr ModulePortSpec kKVSetRowsInputs[] = {activation("cache"), activation("row"), activation("row_index")};

// Categories used more than once have a constant so that their spelling stays identical; a
// category with a single schema is written out at its definition. Match categories by content, not
// by pointer, since equal strings need not share an address.
constexpr const char* kNnPrimitive = "nn.primitive";
constexpr const char* kTensorPrimitive = "tensor.primitive";
constexpr const char* kActivationCategory = "nn.activation";
constexpr const char* kNormalization = "nn.normalization";
constexpr const char* kLookup = "nn.lookup";
constexpr const char* kLayout = "tensor.layout";
constexpr const char* kConv = "nn.conv";
constexpr const char* kOptimization = "tensor.optimization";
constexpr const char* kRecurrent = "nn.recurrent";
constexpr const char* kBlock = "nn.block";
constexpr const char* kAttention = "nn.attention";
constexpr const char* kConditioning = "nn.conditioning";

}  // namespace

// The last dimension changes from the input width to the output width and the leading ones are
// kept: a 512 to 256 projection turns [2, 10, 512] into [2, 10, 256].
const ModuleSchema kLinearSchema = make_schema("Linear", kNnPrimitive, kWeightedInputs, kOutput,
                                               "Applies an affine projection over the last logical dimension.");
const ModuleSchema kResidualAddSchema =
    make_schema("ResidualAdd", kNnPrimitive, kResidualAddInputs, kOutput, "Adds a residual tensor to the main input.");
// The scale is a blend factor per channel: 0 gives original and 1 gives transformed. With original
// 2, transformed 6 and scale 0.25 the result is 2 + 4 * 0.25 = 3.
const ModuleSchema kScaledBypassSchema =
    make_schema("ScaledBypass", kNnPrimitive, kScaledBypassInputs, kOutput,
                "Applies scaled residual bypass: original + (transformed - original) * channel_scale.");

// The inner sizes must agree: [2, 3, 4] x [2, 4, 5] gives [2, 3, 5].
const ModuleSchema kMatMulSchema =
    make_schema("MatMul", kTensorPrimitive, kBinaryInputs, kOutput,
                "Performs batched matrix multiplication with logical shapes [..., M, K] x [..., K, N] -> [..., M, N].");
const ModuleSchema kAddSchema = make_schema("Add", kTensorPrimitive, kBinaryInputs, kOutput,
                                            "Elementwise addition for tensors with the same logical shape.");
// Broadcasting goes one way, so the operand with the full shape has to be lhs. Add offers no
// broadcasting and needs equal shapes.
const ModuleSchema kMulSchema = make_schema("Mul", kTensorPrimitive, kBinaryInputs, kOutput,
                                            "Elementwise multiplication; optional RHS broadcasting to the LHS shape.");
const ModuleSchema kReduceMeanSchema =
    make_schema("ReduceMean", kTensorPrimitive, kInput, kOutput, "Reduces one logical axis by averaging values.");
const ModuleSchema kReduceSumSchema =
    make_schema("ReduceSum", kTensorPrimitive, kInput, kOutput, "Reduces one logical axis by summing values.");
// The scale and bias are scalars of the module and not tensors, so only the input appears as a
// port. A scale of 2 and a bias of 1 turn 3 into 7.
const ModuleSchema kScaleBiasSchema =
    make_schema("ScaleBias", kTensorPrimitive, kInput, kOutput, "Applies a scalar scale and bias to every element.");

const ModuleSchema kRopeInterleavedPairsSchema = make_schema(
    "RopeInterleavedPairs", "tensor.position", kRopePairsInputs, kOutput,
    "Applies rotary position embedding to split even/odd pairs and returns interleaved pairs.");
// The mask has no channel or feature axis and is spread over both: a [2, 10] mask covers a [2, 16,
// 10, 80] tensor. It is a keep mask, so a nonzero entry retains the frame.
const ModuleSchema kTimeMask4dSchema =
    make_schema("TimeMask4d", "tensor.mask", kMaskedInputs, kOutput,
                "Applies a [batch, time] keep mask to a [batch, channels, time, features] tensor.");
// The weights have to sum to 1 before they get here. With weights 0.25 and 0.75 on values 2 and 6,
// the mean is 5 and the variance 0.25 * 9 + 0.75 * 1 = 3. Clamping keeps rounding errors from
// putting a negative number under the root. The reduced axis stays with size 1, so the results can
// broadcast against the input.
const ModuleSchema kWeightedStatisticsSchema = make_schema(
    "WeightedStatistics", "tensor.pooling", kWeightedStatisticsInputs, kWeightedStatisticsOutputs,
    "Reduces normalized weights into a mean and clamped standard deviation, retaining the reduced axis.");
// Only precision is lost, not memory saved. BF16 keeps 7 fraction bits, so values just above 1 are
// 1/128 apart and 1.01 becomes 1.0078125, still held in 32 bits.
const ModuleSchema kBf16RoundSchema = make_schema("Bf16Round", "tensor.precision", kInput, kOutput,
                                                  "Rounds activations to BF16 values while retaining F32 storage.");

const ModuleSchema kReLUSchema =
    make_schema("ReLU", kActivationCategory, kInput, kOutput, "Applies rectified linear activation elementwise.");
const ModuleSchema kLeakyReLUSchema = make_schema("LeakyReLU", kActivationCategory, kInput, kOutput,
                                                  "Applies leaky rectified linear activation elementwise.");
const ModuleSchema kSigmoidSchema =
    make_schema("Sigmoid", kActivationCategory, kInput, kOutput, "Applies sigmoid activation elementwise.");
const ModuleSchema kTanhSchema =
    make_schema("Tanh", kActivationCategory, kInput, kOutput, "Applies tanh activation elementwise.");
// Grouped with the activations because it is elementwise and takes one input; real results need
// non-negative values.
const ModuleSchema kSqrtSchema =
    make_schema("Sqrt", kActivationCategory, kInput, kOutput, "Applies square root elementwise.");
const ModuleSchema kGELUSchema =
    make_schema("GELU", kActivationCategory, kInput, kOutput, "Applies GELU activation elementwise.");
// The gate is the second half and the value the first, so the halved dimension must be even and
// the output is half as wide: 8 in, 4 out. Exchanging the halves gives different numbers.
const ModuleSchema kGEGLUSchema =
    make_schema("GEGLU", kActivationCategory, kInput, kOutput,
                "Applies exact-erf GELU to the second half and multiplies by the first half.");
const ModuleSchema kSiLUSchema =
    make_schema("SiLU", kActivationCategory, kInput, kOutput, "Applies SiLU activation elementwise.");
const ModuleSchema kSELUSchema =
    make_schema("SELU", kActivationCategory, kInput, kOutput, "Applies SELU activation elementwise.");
const ModuleSchema kSwooshLSchema =
    make_schema("SwooshL", kActivationCategory, kInput, kOutput, "Applies Zipformer SwooshL activation elementwise.");
const ModuleSchema kSwooshRSchema =
    make_schema("SwooshR", kActivationCategory, kInput, kOutput, "Applies Zipformer SwooshR activation elementwise.");
const ModuleSchema kELUSchema =
    make_schema("ELU", kActivationCategory, kInput, kOutput, "Applies ELU activation elementwise.");
// The axis is given as physical, where the neighbouring schemas speak of logical axes. Check which
// axis is meant before applying it to a tensor with a permuted layout.
const ModuleSchema kSoftmaxSchema =
    make_schema("Softmax", kActivationCategory, kInput, kOutput, "Applies softmax over the last physical dimension.");
// Also halves the width, so an even last dimension is required. It differs from GEGLU in gating
// with a sigmoid instead of GELU.
const ModuleSchema kGLUSchema = make_schema("GLU", kActivationCategory, kInput, kOutput,
                                            "Splits the last dimension in half and applies sigmoid gating.");
// Non-negative inputs pass unchanged and negative ones are multiplied by the slope: with slope
// 0.25, -4 becomes -1. A single slope serves all channels, or there is one for each.
const ModuleSchema kPReLUSchema = make_schema("PReLU", kActivationCategory, kPReLUInputs, kOutput,
                                              "Applies learned scalar or channel-wise negative slopes.");
const ModuleSchema kSnake1dSchema =
    make_schema("Snake1d", kActivationCategory, kSnake1dInputs, kOutput,
                "Applies Snake activation over channel-time tensors using per-channel alpha.");
// Snake computes x + sin^2(alpha * x) / alpha. This variant divides by beta instead, which frees
// the size of the ripple from its frequency; with beta equal to alpha the two agree.
const ModuleSchema kSnakeBeta1dSchema =
    make_schema("SnakeBeta1d", kActivationCategory, kSnakeBeta1dInputs, kOutput,
                "Applies SnakeBeta activation over channel-time tensors using per-channel alpha and beta.");
// The nonlinearity runs at the higher rate, so the harmonics it creates can be filtered before the
// rate drops again. Changing the order of the three steps would let them fold back into the
// signal.
const ModuleSchema kAliasFreeActivationSchema =
    make_schema("AliasFreeActivation", kActivationCategory, kAliasFreeActivationInputs, kOutput,
                "Applies filtered upsample, nonlinear activation, and filtered downsample to channel-time tensors.");

const ModuleSchema kLayerNormSchema = make_schema("LayerNorm", kNormalization, kNormInputs, kOutput,
                                                  "Applies layer normalization over the last logical dimension.");
const ModuleSchema kRMSNormSchema = make_schema("RMSNorm", kNormalization, kNormInputs, kOutput,
                                                "Applies RMS normalization over the last logical dimension.");
// The stored weight is an offset from 1: a weight of 0 leaves the normalized value as it is, and
// 0.5 turns 2 into 3. Weights for the plain RMSNorm, which multiply directly, would give wrong
// results here.
const ModuleSchema kGemmaRMSNormSchema =
    make_schema("GemmaRMSNorm", kNormalization, kNormInputs, kOutput,
                "Applies Gemma RMS normalization over the last logical dimension using x * (1 + weight).");
const ModuleSchema kGroupNormSchema =
    make_schema("GroupNorm", kNormalization, kNormInputs, kOutput,
                "Applies group normalization over channel-first rank-3 or rank-4 tensors.");
// Has no weights and takes its axis as a setting, whereas LayerNorm and RMSNorm work on the last
// logical dimension.
const ModuleSchema kPixelNormSchema = make_schema("PixelNorm", kNormalization, kInput, kOutput,
                                                  "Normalizes an input by RMS energy along one logical axis.");
// The bias affects only the measured size. For x = 3 and bias = 1, the centered value 2 enters the
// variance, but 3 is what gets divided.
const ModuleSchema kBiasNormSchema =
    make_schema("BiasNorm", kNormalization, kBiasNormInputs, kOutput,
                "Applies Zipformer BiasNorm using bias-centered variance and the original input numerator.");
const ModuleSchema kAdaptiveInstanceNorm1dSchema = make_schema(
    "AdaptiveInstanceNorm1d", kNormalization, kAdaptiveInstanceNormInputs, kOutput,
    "Applies instance normalization over the last logical dimension and then per-channel affine modulation.");
// The running statistics are folded in beforehand, so the work left is x * scale + bias. Ignoring
// epsilon, a mean of 2 and a variance of 4 with unit gain and no offset give scale 0.5 and bias
// -1, and an input of 4 becomes 1, the same as (4 - 2) / 2.
const ModuleSchema kBatchNorm1dEvalSchema =
    make_schema("BatchNorm1dEval", kNormalization, kBatchNormInputs, kOutput,
                "Applies precomputed 1D batch-normalization eval scale and bias to channel-first tensors.");
const ModuleSchema kBatchNorm2dEvalSchema = make_schema(
    "BatchNorm2dEval", kNormalization, kBatchNormInputs, kOutput,
    "Applies precomputed 2D batch-normalization eval scale and bias to [batch, channels, height, width] tensors.");

// The four lookup schemas share their ports and differ in what the indices mean. An index selects
// a row, so the output gains the table width: ids of shape [2, 10] and rows of 256 give [2, 10,
// 256].
const ModuleSchema kEmbeddingSchema =
    make_schema("Embedding", kLookup, kLookupInputs, kOutput, "Looks up token or frame ids in an embedding table.");
const ModuleSchema kPitchEmbedSchema = make_schema("PitchEmbed", kLookup, kLookupInputs, kOutput,
                                                   "Looks up per-frame pitch bins in an embedding table.");
const ModuleSchema kEnergyEmbedSchema = make_schema("EnergyEmbed", kLookup, kLookupInputs, kOutput,
                                                    "Looks up per-frame energy bins in an embedding table.");
const ModuleSchema kCodebookLookupSchema =
    make_schema("CodebookLookup", kLookup, kLookupInputs, kOutput,
                "Looks up vector-quantizer codebook entries from discrete indices.");

// The element order stays as it is, so this is not a way to swap axes: [2, 12] can become [2, 3,
// 4] because both hold 24 elements. Use Transpose to permute axes.
const ModuleSchema kReshapeSchema =
    make_schema("Reshape", kLayout, kInput, kOutput,
                "Reinterprets a tensor with a different logical shape but the same number of elements.");
const ModuleSchema kTransposeSchema =
    make_schema("Transpose", kLayout, kInput, kOutput, "Permutes logical tensor axes without changing values.");
const ModuleSchema kSliceSchema =
    make_schema("Slice", kLayout, kInput, kOutput, "Extracts a contiguous range along a logical axis.");
// Exactly two tensors, so joining three takes two steps. Other axes must match: [2, 3] and [2, 5]
// along the last axis give [2, 8].
const ModuleSchema kConcatSchema =
    make_schema("Concat", kLayout, kBinaryInputs, kOutput, "Concatenates two tensors along a logical axis.");
const ModuleSchema kRepeatSchema =
    make_schema("Repeat", kLayout, kInput, kOutput, "Repeats a tensor into a larger target shape.");
// The setting is the final length and not the amount added: 80 frames with a target of 100 receive
// 20 zero frames.
const ModuleSchema kPaddingSchema =
    make_schema("Padding", kLayout, kInput, kOutput, "Pads the frame axis with zeros up to a fixed target length.");
// In the usual reflect convention the edge value is not repeated: padding 1, 2, 3, 4 by two on the
// left gives 3, 2, 1, 2, 3, 4. The pad must therefore be smaller than the axis.
const ModuleSchema kReflectPad1dSchema = make_schema("ReflectPad1d", kLayout, kInput, kOutput,
                                                     "Pads the last logical axis using reflected boundary values.");
const ModuleSchema kPad2dSchema =
    make_schema("Pad2d", kLayout, kInput, kOutput,
                "Applies asymmetric zero padding to the last two logical axes of a 4-D tensor.");
const ModuleSchema kInterpolate1dSchema =
    make_schema("Interpolate1d", kLayout, kInput, kOutput,
                "Interpolates the last logical axis of channel-first tensors to a fixed frame count.");
const ModuleSchema kNearestUpsample2dSchema =
    make_schema("NearestUpsample2d", kLayout, kInput, kOutput,
                "Upsamples the last two logical axes of a 4-D tensor with nearest-neighbor interpolation.");
// Shares its ports with TimeMask4d, whose description fixes a rank-4 layout.
const ModuleSchema kMaskingSchema = make_schema("Masking", kLayout, kMaskedInputs, kOutput,
                                                "Applies a frame mask to zero out inactive time steps.");

const ModuleSchema kConv1dSchema =
    make_schema("Conv1d", kConv, kWeightedInputs, kOutput,
                "Applies a 1D convolution to channel-first inputs [batch, channels, frames].");
const ModuleSchema kConv2dSchema =
    make_schema("Conv2d", kConv, kWeightedInputs, kOutput,
                "Applies a 2D convolution to channel-first inputs [batch, channels, height, width].");
// A ggml tensor has at most four axes, so batch and channels are folded into one: batch 2 with 16
// channels becomes a leading size of 32.
const ModuleSchema kConv3dSchema =
    make_schema("Conv3d", kConv, kWeightedInputs, kOutput,
                "Applies a 3D convolution to ggml-flattened channel-first inputs [batch * channels, depth, height, "
                "width].");
const ModuleSchema kCausalConv2dSchema = make_schema("CausalConv2d", kConv, kWeightedInputs, kOutput,
                                                     "Applies explicit asymmetric 2D padding followed by Conv2d.");
// Height is treated as time and is padded on one side only, so that no output row sees later rows;
// width is padded on both sides to keep its size. A 3 x 3 kernel without dilation or stride needs
// 2 extra rows in front and 1 column on each side.
const ModuleSchema kSameWidthCausalConv2dSchema =
    make_schema("SameWidthCausalConv2d", kConv, kWeightedInputs, kOutput,
                "Applies causal-height and same-width 2D padding followed by Conv2d.");
const ModuleSchema kPixelNormCausalConv2dResBlockSchema =
    make_schema("PixelNormCausalConv2dResBlock", kConv, kResBlockInputs, kOutput,
                "Applies a PixelNorm/Silu causal Conv2d residual block.");
// The crop comes last because it removes rows from the upsampled and convolved result; cropping
// earlier would change what the kernel sees.
const ModuleSchema kCausalConv2dUpsampleSchema =
    make_schema("CausalConv2dUpsample", kConv, kWeightedInputs, kOutput,
                "Applies nearest 2D upsampling followed by causal Conv2d and temporal crop.");
// Each channel is filtered separately, so channels are not mixed as they are in Conv2d.
const ModuleSchema kDepthwiseConv2dSchema =
    make_schema("DepthwiseConv2d", kConv, kWeightedInputs, kOutput,
                "Applies a depthwise 2D convolution to channel-first inputs [batch, channels, height, width].");
const ModuleSchema kConvTranspose1dSchema =
    make_schema("ConvTranspose1d", kConv, kWeightedInputs, kOutput,
                "Applies a 1D transposed convolution to channel-first inputs [batch, channels, frames].");
// The category is nn.conv.fast, so an exact match on nn.conv skips this schema while a prefix
// match finds it. It has the same ports as Conv1d and is never a silent replacement for it: a
// caller has to ask for it.
const ModuleSchema kFastConv1dSchema =
    make_schema("FastConv1d", "nn.conv.fast", kWeightedInputs, kOutput,
                "Applies an explicit opt-in optimized 1D convolution to channel-first inputs [batch, channels, "
                "frames].");

const ModuleSchema kFastPackedProjection4Schema =
    make_schema("FastPackedProjection4", kOptimization, kPackedProjectionInputs, kOutput,
                "Applies the Brevaphon optimized 4-way packed linear projection.");
// The row index decides where the data lands, so appending depends on the caller passing the next
// free position. With 5 rows filled, zero-based index 5 extends the cache, while index 4
// overwrites the last row.
const ModuleSchema kFastKVSetRowsSchema =
    make_schema("FastKVSetRows", kOptimization, kKVSetRowsInputs, kOutput,
                "Appends one or more flattened KV rows into a cache tensor using ggml_set_rows.");

// Covers one time step, so a caller that loops has to feed hidden and cell from each step into the
// next.
const ModuleSchema kLSTMCellSchema = make_schema("LSTMCell", kRecurrent, kLSTMCellInputs, kLSTMCellOutputs,
                                                 "Applies a single LSTM cell update over [batch, features] inputs.");
const ModuleSchema kLSTMSequenceSchema =
    make_schema("LSTMSequence", kRecurrent, kLSTMSequenceInputs, kLSTMSequenceOutputs,
                "Applies an LSTM over [time, features], or opt-in [time, batch, features] sequences.");
// The reverse pass starts at the last frame, so the whole sequence must be present and results
// cannot be streamed in chunks. Joining the directions doubles the feature width: two hidden sizes
// of 128 give 256.
const ModuleSchema kBidirectionalLSTMSchema = make_schema(
    "BidirectionalLSTM", kRecurrent, kBidirectionalLSTMInputs, kBidirectionalLSTMOutputs,
    "Applies forward and reverse LSTM passes over a full [time, features] sequence and concatenates outputs.");

// Schemas in this category list just the activation. Their layer weights do not appear as ports,
// so counting Parameter entries says nothing about how many weights a block needs.
const ModuleSchema kFeedForwardSchema =
    make_schema("FeedForward", kBlock, kInput, kOutput, "Applies a two-layer MLP block with GELU activation.");
// The tanh form of GELU is close to the exact one but not equal, so outputs shift slightly if
// weights trained with one are run with the other.
const ModuleSchema kFeedForwardGeluSchema =
    make_schema("FeedForwardGelu", kBlock, kInput, kOutput,
                "Applies a two-layer MLP block with tanh-approximated GELU activation.");
// In the usual form the result is down(f(gate(x)) * up(x)): gate and up must have the same width,
// and down returns to the input width.
const ModuleSchema kGatedFeedForwardSchema =
    make_schema("GatedFeedForward", kBlock, kInput, kOutput,
                "Applies a gated feed-forward block using gate, up, and down projections.");
const ModuleSchema kConvFeedForwardSchema =
    make_schema("ConvFeedForward", kBlock, kInput, kOutput,
                "Applies a convolutional feed-forward block to [batch, frames, hidden] inputs.");
const ModuleSchema kGatedConvFeedForwardSchema =
    make_schema("GatedConvFeedForward", kBlock, kInput, kOutput,
                "Applies a gated convolutional feed-forward block to [batch, frames, hidden] inputs.");
const ModuleSchema kDecoderLayerSchema =
    make_schema("QwenDecoderLayer", kBlock, kInput, kOutput,
                "Qwen-style decoder block with grouped-query attention, RoPE, q/k RMSNorm, and SwiGLU MLP.");

// The head and step axes change places between input and output: Q of shape [1, 8, 20, 64] gives
// [1, 20, 8, 64]. Heads and dim end up adjacent, so merging them into [1, 20, 512] is a plain
// reshape.
const ModuleSchema kScaledDotProductAttentionSchema =
    make_schema("ScaledDotProductAttention", kAttention, kHeadInputs, kAttentionContext,
                "Applies scaled dot-product attention from pre-split [batch, heads, steps, dim] Q/K/V tensors and "
                "returns [batch, steps, heads, dim].");
// K and V may have fewer heads than Q, each serving a group of queries. With 8 query heads and 2
// K/V heads, each of the latter serves 4, so the query count must be a multiple. The output
// follows the query heads.
const ModuleSchema kGroupedQueryAttentionSchema =
    make_schema("GroupedQueryAttention", kAttention, kHeadInputs, kAttentionContext,
                "Applies grouped-query attention from [batch, heads, steps, dim] Q/K/V tensors and returns [batch, "
                "steps, query_heads, dim].");
// Positions are an input because RoPE rotates Q and K by them, after the projections and the
// optional norm and before attention.
const ModuleSchema kProjectedGroupedSelfAttentionSchema =
    make_schema("ProjectedGroupedSelfAttention", kAttention, kSelfAttentionInputs, kOutput,
                "Applies Q/K/V projections, optional Q/K head norm, RoPE, grouped-query attention, and output "
                "projection.");

// The speaker tensor has no frame detail: one projected vector is added to every frame, so the
// output keeps the shape of the input.
const ModuleSchema kSpeakerConditioningSchema =
    make_schema("SpeakerConditioning", kConditioning, kSpeakerConditioningInputs, kOutput,
                "Projects a speaker embedding to hidden size and adds it across all frames.");
// The conditioning vector supplies a scale and a shift for each feature, so the same pair applies
// at every frame.
const ModuleSchema kFiLMSchema = make_schema("FiLM", kConditioning, kConditionedInputs, kOutput,
                                             "Applies feature-wise linear modulation from a conditioning vector.");
const ModuleSchema kAdaptiveLayerNormSchema =
    make_schema("AdaptiveLayerNorm", kConditioning, kConditionedInputs, kOutput,
                "Applies table-backed adaptive affine or RMS-normalized affine modulation.");
const ModuleSchema kPriorEncoderBlockSchema =
    make_schema("PriorEncoderBlock", kConditioning, kInput, kOutput,
                "Projects hidden states to a latent size, applies GELU, then layer norm.");
// Each channel is reduced to one number over time, passed through the two layers and turned into a
// factor that multiplies the whole channel. The shape is unchanged.
const ModuleSchema kSqueezeExcite1dSchema =
    make_schema("SqueezeExcite1d", kConditioning, kSqueezeExciteInputs, kOutput,
                "Applies squeeze-excite channel recalibration to channel-first 1D tensors.");

// The returned span is a view of static data: it stays valid for the whole program, needs no
// release and is the same on every call.
std::span<const ModuleSchema* const> all_module_schemas() {
    // This list is maintained by hand. A schema that is declared and defined but not added here
    // compiles and links, yet stays invisible to anyone iterating. Static storage is essential,
    // since a span over an ordinary local array would dangle on return. The element type and
    // length are deduced from the entries.
    static constexpr std::array kAll = {
        &kLinearSchema,
        &kResidualAddSchema,
        &kScaledBypassSchema,
        &kMatMulSchema,
        &kAddSchema,
        &kMulSchema,
        &kReduceMeanSchema,
        &kReduceSumSchema,
        &kScaleBiasSchema,
        &kRopeInterleavedPairsSchema,
        &kTimeMask4dSchema,
        &kWeightedStatisticsSchema,
        &kBf16RoundSchema,
        &kReLUSchema,
        &kLeakyReLUSchema,
        &kSigmoidSchema,
        &kTanhSchema,
        &kSqrtSchema,
        &kGELUSchema,
        &kGEGLUSchema,
        &kSiLUSchema,
        &kSELUSchema,
        &kSwooshLSchema,
        &kSwooshRSchema,
        &kELUSchema,
        &kSoftmaxSchema,
        &kGLUSchema,
        &kPReLUSchema,
        &kSnake1dSchema,
        &kSnakeBeta1dSchema,
        &kAliasFreeActivationSchema,
        &kLayerNormSchema,
        &kRMSNormSchema,
        &kGemmaRMSNormSchema,
        &kGroupNormSchema,
        &kPixelNormSchema,
        &kBiasNormSchema,
        &kAdaptiveInstanceNorm1dSchema,
        &kBatchNorm1dEvalSchema,
        &kBatchNorm2dEvalSchema,
        &kEmbeddingSchema,
        &kPitchEmbedSchema,
        &kEnergyEmbedSchema,
        &kCodebookLookupSchema,
        &kReshapeSchema,
        &kTransposeSchema,
        &kSliceSchema,
        &kConcatSchema,
        &kRepeatSchema,
        &kPaddingSchema,
        &kReflectPad1dSchema,
        &kPad2dSchema,
        &kInterpolate1dSchema,
        &kNearestUpsample2dSchema,
        &kMaskingSchema,
        &kConv1dSchema,
        &kConv2dSchema,
        &kConv3dSchema,
        &kCausalConv2dSchema,
        &kSameWidthCausalConv2dSchema,
        &kPixelNormCausalConv2dResBlockSchema,
        &kCausalConv2dUpsampleSchema,
        &kDepthwiseConv2dSchema,
        &kConvTranspose1dSchema,
        &kFastConv1dSchema,
        &kFastPackedProjection4Schema,
        &kFastKVSetRowsSchema,
        &kLSTMCellSchema,
        &kLSTMSequenceSchema,
        &kBidirectionalLSTMSchema,
        &kFeedForwardSchema,
        &kFeedForwardGeluSchema,
        &kGatedFeedForwardSchema,
        &kConvFeedForwardSchema,
        &kGatedConvFeedForwardSchema,
        &kDecoderLayerSchema,
        &kScaledDotProductAttentionSchema,
        &kGroupedQueryAttentionSchema,
        &kProjectedGroupedSelfAttentionSchema,
        &kSpeakerConditioningSchema,
        &kFiLMSchema,
        &kAdaptiveLayerNormSchema,
        &kPriorEncoderBlockSchema,
        &kSqueezeExcite1dSchema,
    };
    // The array converts to the span implicitly, taking its length along. Both the pointers and
    // the schemas behind them are const, so callers cannot alter the table.
    return kAll;
}

}  // namespace engine::modules
