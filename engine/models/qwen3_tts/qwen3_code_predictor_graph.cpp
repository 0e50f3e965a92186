/*
 * Turns the two talker-width rows of a frame into logits for its remaining codes, using graphs
 * whose shapes are fixed at construction. The constructor creates the key and value caches, builds
 * the prefill and step graphs around them, strings these into a chain on a CPU back end, and
 * places everything in one buffer. A caller then uses either run_prefill followed by run_step with
 * j = 1, 2, ... in order, or run_chain alone. Both routes write the same caches, and
 * cache_position_ records how far the frame has come. The caches are not cleared between frames;
 * the step masks hide what an earlier frame left there.
 */
#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/module_build_context.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/decoder/decoder_layer_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"

namespace engine::models::qwen3_tts {

namespace {

using core::TensorShape;
using core::TensorValue;

// Node capacity of one graph. The chain gets the same figure although it holds the nodes of the
// prefill and of the steps plus one choosing node per step, so extra layers or code groups use it
// up there first; ggml aborts when a graph outgrows its capacity.
constexpr int kPredictorGraphNodes = 32768;

// The first two positions of a cache tensor [1, G, heads, head_dim].
TensorValue cache_view(ggml_context* ctx, const TensorValue& cache) {
    const std::int64_t steps = cache.shape.dims[1];
    if (steps < 2) {
        throw std::runtime_error("Qwen3 talker cache view range is invalid");
    }
    ggml_tensor* t = cache.tensor;
    // ggml lists extents innermost first, so the G positions are ne[2] here but dims[1] in the
    // wrapped shape. The view keeps the cache's strides and starts at offset 0, so a copy into it
    // lands in positions 0 and 1 of the cache itself.
    ggml_tensor* view = ggml_view_4d(ctx, t, t->ne[0], t->ne[1], 2, t->ne[3], t->nb[1], t->nb[2], t->nb[3], 0);
    return core::wrap_tensor(view, TensorShape::from_dims({1, 2, cache.shape.dims[2], cache.shape.dims[3]}),
                             cache.type);
}

}  // namespace

// The order of the steps matters: the caches come first because the graphs refer to them, step
// graphs are built in ascending j so that steps_[j - 1] is step graph j, the chain needs the
// finished graphs, and the allocation covers the tensors the context holds at that moment. Throws
// for fewer than two code groups or when the buffer cannot be allocated.
CodePredictorGraph::CodePredictorGraph(std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime)
    : runtime_(std::move(runtime)) {
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    groups_ = rt.config().talker.num_code_groups;
    if (groups_ < 2) {
        throw std::runtime_error("Qwen3 code predictor requires multiple code groups");
    }
    const Qwen3DecoderSizes sizes = rt.config().code_predictor;
    // The prefill graph, one step graph per later code, and beside them the inputs of every graph
    // and two caches per layer.
    const auto layers = static_cast<std::size_t>(std::max<std::int64_t>(sizes.num_hidden_layers, 0));
    // G groups need one prefill and G - 2 steps. With G = 16 that is 15 graphs: the prefill gives
    // the logits of code 1 and steps 1 to 14 those of codes 2 to 15.
    const auto graphs = static_cast<std::size_t>(groups_ - 1);
    // With two groups there is no step to link. The choosing callback reads logits and writes
    // embeddings through plain pointers, which requires tensors in host memory, hence the CPU
    // condition.
    const bool chain = rt.backend_type() == core::BackendType::cpu && groups_ > 2;
    // The chain adds one graph and one choosing node per step.
    context_ = core::make_graph_arena(rt.graph_arena_bytes(),
                                      {graphs + (chain ? 1 : 0), kPredictorGraphNodes, 2 * layers + 6 * graphs},
                                      "the Qwen3 code predictor graphs (qwen3_tts.talker_graph_arena_mb)");
    require_qwen3_attention_sizes(sizes);
    core::ModuleBuildContext build{context_.get(), "qwen3_tts.talker.code_predictor", rt.backend_type()};
    const TensorShape cache_shape = TensorShape::from_dims({1, groups_, sizes.num_key_value_heads, sizes.head_dim});
    for (std::int64_t i = 0; i < sizes.num_hidden_layers; ++i) {
        key_caches_.push_back(core::make_tensor(build, rt.kv_cache_type(), cache_shape));
        value_caches_.push_back(core::make_tensor(build, rt.kv_cache_type(), cache_shape));
    }
    core::ConstantTensorCache& constants = rt.code_predictor_constants();
    // One begin/finish bracket spans the prefill and step graphs. The chain asks for no constants,
    // so it can be built after the bracket is closed.
    constants.begin_graph();
    build_prefill_graph(build, constants);
    for (std::int64_t j = 1; j + 1 < groups_; ++j) {
        build_step_graph(build, constants, j);
    }
    constants.finish_graph();
    constants.ensure_uploaded();
    if (chain) {
        build_chain_graph(build);
    }
    // Allocating the whole context gives each tensor that is not a view its own memory,
    // intermediate results included. That lets the chain run the very nodes of the separate graphs
    // and keeps the static inputs intact from frame to frame.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), rt.backend()));
    if (!buffer_) {
        throw std::runtime_error("failed to allocate Qwen3 code predictor graph");
    }
    // Cache slots a step has not written yet are read through the attention product with zero
    // weight; left as they came from the allocator they may hold NaN bit patterns, and 0 * NaN
    // would poison the frame.
    ggml_backend_buffer_clear(buffer_.get(), 0);
    // Has to follow the clear, which would otherwise wipe the positions, write indices and masks.
    upload_static_inputs();
}

// The body runs before the members are destroyed, so the graphs, the context that holds them and
// the back end kept alive by runtime_ still exist while the per-graph resources are released.
CodePredictorGraph::~CodePredictorGraph() {
    const ggml_backend_t backend = runtime_->backend();
    if (prefill_graph_ != nullptr) {
        core::release_backend_graph_resources(backend, prefill_graph_, false);
    }
    for (const StepGraph& step : steps_) {
        core::release_backend_graph_resources(backend, step.graph, false);
    }
    if (chain_graph_ != nullptr) {
        core::release_backend_graph_resources(backend, chain_graph_, false);
    }
}

// Brings talker-width rows to the predictor's width. With equal widths the rows pass unprojected
// and the projection weights may be absent; with different widths their absence throws. The
// prefill and step graphs both enter through here, so their inputs get the same treatment and
// rounding.
TensorValue CodePredictorGraph::project_input(core::ModuleBuildContext& context, const TensorValue& rows) const {
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    const std::int64_t talker_width = rt.config().talker.hidden_size;
    const std::int64_t width = rt.config().code_predictor.hidden_size;
    TensorValue x = rows;
    if (width != talker_width) {
        const std::optional<modules::LinearWeights>& projection = rt.weights().small_to_mtp_projection;
        if (!projection) {
            throw std::runtime_error("Qwen3 code predictor requires small_to_mtp_projection weights");
        }
        x = modules::LinearModule({talker_width, width, projection->has_bias}).build(context, x, *projection);
    }
    return round_bf16_if(context, x, rt.bf16_activations());
}

// Runs the first two positions through the complete decoder and stores their keys and values for
// the steps to attend to. LM head 0 belongs to code 1, since code 0 is part of the input.
void CodePredictorGraph::build_prefill_graph(core::ModuleBuildContext& context, core::ConstantTensorCache& constants) {
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    const Qwen3DecoderSizes sizes = rt.config().code_predictor;
    ggml_context* ctx = context.ggml;
    const TensorValue input =
        core::make_tensor(context, GGML_TYPE_F32, TensorShape::from_dims({1, 2, rt.config().talker.hidden_size}));
    prefill_input_ = input.tensor;
    const TensorValue positions = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({2}));
    prefill_positions_ = positions.tensor;
    prefill_graph_ = ggml_new_graph_custom(ctx, kPredictorGraphNodes, false);
    std::optional<TensorValue> mask;
    // Flash mode alone passes an explicit mask. Otherwise prefill_mask_ stays null, which
    // upload_static_inputs takes as the sign that there is nothing to upload.
    if (rt.perf_mode() == Qwen3TTSPerfMode::flash) {
        mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({1, 1, 2, 2}));
        prefill_mask_ = mask->tensor;
    }
    const Qwen3TalkerWeights& w = rt.weights();
    const modules::CausalDecoderWeights weights = make_qwen3_decoder_weights(
        w.code_predictor_layers, w.code_predictor_norm, w.code_predictor_lm_heads.at(0), constants);
    const modules::CausalDecoderOutputs out =
        modules::CausalDecoderModule(qwen3_decoder_config(sizes, rt))
            .build(context, project_input(context, input), positions, weights, std::nullopt, mask);
    for (std::size_t i = 0; i < out.state.layers.size(); ++i) {
        const modules::DecoderStackLayerState& layer = out.state.layers[i];
        if (!layer.key || !layer.value) {
            throw std::runtime_error("Qwen3 code predictor prefill decoder did not return K/V state");
        }
        // The logits do not depend on these copies, so expanding the logits alone would leave them
        // out of the graph and the steps would find positions 0 and 1 unwritten.
        ggml_build_forward_expand(prefill_graph_,
                                  ggml_cpy(ctx, layer.key->tensor, cache_view(ctx, key_caches_[i]).tensor));
        ggml_build_forward_expand(prefill_graph_,
                                  ggml_cpy(ctx, layer.value->tensor, cache_view(ctx, value_caches_[i]).tensor));
    }
    prefill_logits_ = round_bf16_if(context, out.logits, rt.bf16_activations()).tensor;
    ggml_build_forward_expand(prefill_graph_, prefill_logits_);
}

// Takes the embedding of code j at position j + 1 and yields the logits of code j + 1 through LM
// head j. Unlike the prefill, which hands the whole stack to one module, it strings together the
// layers, the final norm and the head itself, so a change to the decoder has to be carried into
// both builders.
void CodePredictorGraph::build_step_graph(core::ModuleBuildContext& context, core::ConstantTensorCache& constants,
                                          std::int64_t j) {
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    const Qwen3DecoderSizes sizes = rt.config().code_predictor;
    const bool round = rt.bf16_activations();
    ggml_context* ctx = context.ggml;
    StepGraph step;
    const TensorValue input =
        core::make_tensor(context, GGML_TYPE_F32, TensorShape::from_dims({1, 1, rt.config().talker.hidden_size}));
    step.input = input.tensor;
    const TensorValue position = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({1}));
    step.position = position.tensor;
    // The index type depends on the kind of cache write; upload_static_inputs looks at the
    // tensor's type to pick the matching integer width.
    const TensorValue write_index = core::make_tensor(context, rt.optimized_kv_writes() ? GGML_TYPE_I64 : GGML_TYPE_I32,
                                                      TensorShape::from_dims({1}));
    step.write_index = write_index.tensor;
    // One query against the full length of the cache: the graph's shape never depends on how many
    // positions are filled, and the mask alone separates written slots from unwritten ones.
    const TensorValue mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({1, 1, 1, groups_}));
    step.mask = mask.tensor;
    step.graph = ggml_new_graph_custom(ctx, kPredictorGraphNodes, false);
    const Qwen3TalkerWeights& w = rt.weights();
    const TensorValue& head = w.code_predictor_lm_heads.at(static_cast<std::size_t>(j));
    require_qwen3_attention_sizes(sizes);
    const modules::CausalDecoderConfig config = qwen3_decoder_config(sizes, rt);
    const modules::DecoderLayerModule layer_module(modules::decoder_layer_config_from_stack(config));
    TensorValue x = project_input(context, input);
    for (std::size_t i = 0; i < w.code_predictor_layers.size(); ++i) {
        const modules::DecoderLayerWeights layer =
            make_qwen3_decoder_layer_weights(w.code_predictor_layers[i], constants);
        x = layer_module
                .build_with_static_cache_tail(context, step.graph, x, position, layer, key_caches_[i], value_caches_[i],
                                              write_index, mask)
                .output;
    }
    modules::NormWeights norm;
    norm.weight = constants.make_f32(w.code_predictor_norm.shape, w.code_predictor_norm.values);
    norm.has_weight = true;
    modules::NormConfig norm_config;
    norm_config.hidden_size = sizes.hidden_size;
    norm_config.eps = sizes.rms_norm_eps;
    norm_config.use_weight = true;
    norm_config.round_type = GGML_TYPE_BF16;
    norm_config.round_output = round;
    x = round_bf16_if(context, modules::RMSNormModule(norm_config).build(context, x, norm), round);
    x = modules::LinearModule({sizes.hidden_size, sizes.vocab_size, false}).build(context, x, {head, {}, false});
    step.logits = round_bf16_if(context, x, round).tensor;
    ggml_build_forward_expand(step.graph, step.logits);
    steps_.push_back(step);
}

// Creates no second copy of the work: the chain lists the nodes that the prefill and step graphs
// already own and puts a choosing node before each step. A step reads its input and the caches
// directly, without the choosing node or the earlier graphs' cache writes among its sources, so
// the order of the node list is what makes it see their results.
void CodePredictorGraph::build_chain_graph(core::ModuleBuildContext& context) {
    ggml_context* ctx = context.ggml;
    chain_graph_ = ggml_new_graph_custom(ctx, kPredictorGraphNodes, false);
    // Expanding each node in its graph's order keeps that order: every source is already in.
    const auto append = [&](ggml_cgraph* graph) {
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            ggml_build_forward_expand(chain_graph_, ggml_graph_node(graph, i));
        }
    };
    append(prefill_graph_);
    // Each choosing node keeps the address of its link as user data. Reserving the final size
    // stops the vector from reallocating while links are added, which would leave those addresses
    // dangling.
    chain_links_.reserve(steps_.size());
    ggml_tensor* logits = prefill_logits_;
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        // Index s = 0 is step graph 1: its input is code 1, chosen from the prefill's logits. From
        // then on each link reads the logits of the step before it.
        chain_links_.push_back({this, static_cast<std::int64_t>(s) + 1});
        // Writes the chosen code's embedding into the step's own input, in place.
        ggml_tensor* choose = ggml_map_custom2_inplace(ctx, steps_[s].input, logits, &CodePredictorGraph::choose_in_chain,
                                                       1, &chain_links_.back());
        ggml_build_forward_expand(chain_graph_, choose);
        append(steps_[s].graph);
        logits = steps_[s].logits;
    }
}

// Runs just before step j inside the chain: copies the preceding logits, lets the caller's chooser
// pick code j, records it and leaves its embedding in the step's input tensor.
void CodePredictorGraph::choose_in_chain(ggml_tensor* dst, const ggml_tensor* /*input*/, const ggml_tensor* logits,
                                         int ith, int /*nth*/, void* userdata) {
    // Several worker threads may enter the callback for one node; leaving the work to worker 0
    // means one choice and one recorded code per node.
    if (ith != 0) {
        return;
    }
    const ChainLink& link = *static_cast<const ChainLink*>(userdata);
    CodePredictorGraph& self = *link.owner;
    auto* row = static_cast<float*>(dst->data);
    const std::int64_t width = dst->ne[0];
    // After a failed choice the rest of the chain is discarded; its inputs only need to be finite.
    if (self.chain_error_) {
        std::fill(row, row + width, 0.0f);
        return;
    }
    // An exception must not travel through ggml's C code or out of a worker thread, so it is kept
    // for run_chain to rethrow. The first one survives, because later nodes return early.
    try {
        const auto* values = static_cast<const float*>(logits->data);
        self.chain_logits_.assign(values, values + ggml_nelements(logits));
        const std::int64_t code = (*self.chain_choose_)(self.chain_logits_);
        self.chain_codes_->push_back(static_cast<std::int32_t>(code));
        const Qwen3TalkerWeights& w = self.runtime_->weights();
        // Table j - 1 holds the embeddings for code j: link j = 1 reads table 0. Code 0 needs none
        // here, as it arrives already embedded in the prefill rows.
        embedding_row_into(w.code_predictor_codec_embeddings.at(static_cast<std::size_t>(link.j - 1)), width, code,
                           row);
        // The per-code path adds the row to zeros; kept so a negative zero turns out the same.
        for (std::int64_t i = 0; i < width; ++i) {
            row[i] = 0.0f + row[i];
        }
    } catch (...) {
        self.chain_error_ = std::current_exception();
        std::fill(row, row + width, 0.0f);
    }
}

// Writes the inputs that are the same for each frame. Step index s works at position p = s + 2,
// right after the two prefill positions; with G = 5 the three steps sit at 2, 3 and 4.
void CodePredictorGraph::upload_static_inputs() {
    const std::int32_t positions[2] = {0, 1};
    ggml_backend_tensor_set(prefill_positions_, positions, 0, sizeof(positions));
    if (prefill_mask_ != nullptr) {
        const std::vector<std::uint16_t> mask = modules::causal_prefill_mask_values(1, 2);
        ggml_backend_tensor_set(prefill_mask_, mask.data(), 0, mask.size() * sizeof(std::uint16_t));
    }
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        const StepGraph& step = steps_[s];
        const std::int64_t p = static_cast<std::int64_t>(s) + 2;
        const std::int32_t position = static_cast<std::int32_t>(p);
        ggml_backend_tensor_set(step.position, &position, 0, sizeof(position));
        if (step.write_index->type == GGML_TYPE_I64) {
            ggml_backend_tensor_set(step.write_index, &p, 0, sizeof(p));
        } else {
            ggml_backend_tensor_set(step.write_index, &position, 0, sizeof(position));
        }
        std::vector<std::uint16_t> mask(static_cast<std::size_t>(groups_), modules::kMaskHidden);
        // A position sees itself and those before it: with G = 5, p = 2 leaves entries 0 to 2
        // visible and 3 and 4 hidden. The last step has p = G - 1, so p + 1 stops exactly at the
        // end of the mask.
        std::fill(mask.begin(), mask.begin() + p + 1, modules::kMaskVisible);
        ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(std::uint16_t));
    }
}

// Sets the thread count on each call, so a count left on the runtime's back end by other work does
// not carry over. The time is added only on success; for the chain it includes the caller's
// chooser.
void CodePredictorGraph::compute(ggml_cgraph* graph, const char* failure) {
    const auto start = std::chrono::steady_clock::now();
    core::set_backend_threads(runtime_->backend(), runtime_->threads());
    if (ggml_backend_graph_compute(runtime_->backend(), graph) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(failure);
    }
    durations_.compute_ms += qwen3_elapsed_ms(start);
}

void CodePredictorGraph::read_logits(const ggml_tensor* tensor, std::vector<float>& logits) {
    const auto start = std::chrono::steady_clock::now();
    logits.resize(static_cast<std::size_t>(runtime_->config().code_predictor.vocab_size));
    ggml_backend_tensor_get(tensor, logits.data(), 0, logits.size() * sizeof(float));
    durations_.output_read_ms += qwen3_elapsed_ms(start);
}

// Starts a frame by overwriting cache positions 0 and 1. The count moves to 2 only after the
// computation, so a failed prefill leaves it as it was.
void CodePredictorGraph::run_prefill(std::span<const float> rows, std::vector<float>& logits) {
    if (static_cast<std::int64_t>(rows.size()) != 2 * runtime_->config().talker.hidden_size) {
        throw std::runtime_error("Qwen3 code predictor prefill embedding size mismatch");
    }
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_tensor_set(prefill_input_, rows.data(), 0, rows.size_bytes());
    durations_.input_upload_ms += qwen3_elapsed_ms(start);
    compute(prefill_graph_, "Qwen3 code predictor prefill graph compute failed");
    cache_position_ = 2;
    read_logits(prefill_logits_, logits);
}

// Position, write index and mask are fixed in graph j and do not follow cache_position_, so the
// caller has to go through j = 1, 2, ... in turn after a prefill.
void CodePredictorGraph::run_step(std::int64_t j, std::span<const float> row, std::vector<float>& logits) {
    if (j < 1 || j >= groups_ - 1) {
        throw std::runtime_error("Qwen3 code predictor step group out of range");
    }
    if (static_cast<std::int64_t>(row.size()) != runtime_->config().talker.hidden_size) {
        throw std::runtime_error("Qwen3 code predictor step embedding size mismatch");
    }
    // The count is 0 before the first prefill, 2 after one, and G after the last step (2 + (G -
    // 2)) or after a chain. A step is then refused until the next prefill.
    if (cache_position_ < 1 || cache_position_ >= groups_) {
        throw std::runtime_error("Qwen3 code predictor cache state is invalid for step");
    }
    const StepGraph& step = steps_[static_cast<std::size_t>(j - 1)];
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_tensor_set(step.input, row.data(), 0, row.size_bytes());
    durations_.input_upload_ms += qwen3_elapsed_ms(start);
    compute(step.graph, "Qwen3 code predictor step graph compute failed");
    ++cache_position_;
    read_logits(step.logits, logits);
}

// Codes 1 to G - 2 are chosen inside the computation, code G - 1 after it, because no later step
// needs its embedding. When an exception leaves this method, codes keeps what was recorded up to
// then.
void CodePredictorGraph::run_chain(std::span<const float> rows, const CodeChooser& choose,
                                   std::vector<std::int32_t>& codes) {
    if (chain_graph_ == nullptr) {
        throw std::runtime_error("Qwen3 code predictor chain is not available");
    }
    if (static_cast<std::int64_t>(rows.size()) != 2 * runtime_->config().talker.hidden_size) {
        throw std::runtime_error("Qwen3 code predictor prefill embedding size mismatch");
    }
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_tensor_set(prefill_input_, rows.data(), 0, rows.size_bytes());
    durations_.input_upload_ms += qwen3_elapsed_ms(start);
    codes.clear();
    chain_choose_ = &choose;
    chain_codes_ = &codes;
    chain_error_ = nullptr;
    // The choosing nodes see the caller's chooser and codes only during this computation.
    struct Detach {
        CodePredictorGraph& graph;
        ~Detach() {
            graph.chain_choose_ = nullptr;
            graph.chain_codes_ = nullptr;
        }
    } detach{*this};
    compute(chain_graph_, "Qwen3 code predictor chain graph compute failed");
    // Set ahead of the rethrow, so after a failed choice run_step is refused until a new prefill.
    cache_position_ = groups_;
    if (chain_error_) {
        // The exchange empties the member, so the object does not hold on to the exception after
        // throwing it.
        std::rethrow_exception(std::exchange(chain_error_, nullptr));
    }
    // The choosing nodes are finished with this scratch vector, so it can take the last logits. A
    // chain exists only with more than two groups, so steps_ has a last element.
    std::vector<float>& logits = chain_logits_;
    read_logits(steps_.back().logits, logits);
    codes.push_back(static_cast<std::int32_t>(choose(logits)));
}

}  // namespace engine::models::qwen3_tts
