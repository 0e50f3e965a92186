/*
 * Builds, reuses and drops the ggml graphs for the token embedding lookup, the projections to mu
 * and the speaker vector, and the flow decoder estimator. decoder_runner_for_capacity picks or
 * replaces the cached runner, set_conditioning makes its graph fit the frame count and uploads mu,
 * spks and cond, and run uploads x, mask and times, computes and reads the result back. That order
 * matters, since run relies on conditioning already in the graph. The two token graphs are built
 * and swapped as a pair, so they share one token capacity.
 */
#include "engine/codecs/s3gen/s3gen_session_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "engine/codecs/s3gen/s3_flow_decoder_network.h"
#include "engine/core/tensor_transfer.h"
#include "ggml-backend.h"

namespace engine::codecs::s3gen {
namespace {

constexpr std::size_t kTokenEmbeddingNodes = 1024;
constexpr std::size_t kPrepareNodes = 4096;
constexpr std::size_t kDecoderNodes = 262144;
// Added to an attention score, this leaves the key a softmax weight of 0 next to a valid key,
// since exp(-10000) underflows. It is finite and within half-precision range (largest magnitude
// 65504), so the F16 mask holds -10000 and not infinity.
constexpr float kMaskedKey = -10000.0f;
constexpr double kMaskTolerance = 1e-6;

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The logical shape of a ggml tensor (outermost first), so uploads check their counts.
core::TensorValue as_value(ggml_tensor* tensor) {
    // ggml_n_dims drops trailing dimensions of size 1, and the loop reverses the rest. With 100
    // frames and 80 channels, batch 2 gives [2, 80, 100] while batch 1 gives [80, 100]; the
    // element count is right in both cases.
    std::vector<std::int64_t> dims;
    for (int i = ggml_n_dims(tensor) - 1; i >= 0; --i) dims.push_back(tensor->ne[i]);
    return core::wrap_tensor(tensor, core::TensorShape::from_dims(dims), tensor->type);
}

ggml_tensor* new_f32(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2 = 1) {
    return pinned_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2), name);
}

}  // namespace

S3FlowSessionCache::S3FlowSessionCache() = default;
S3FlowSessionCache::~S3FlowSessionCache() = default;

void S3FlowSessionCache::release_encoder() {
    encoder_runner.reset();
    encoder_key.reset();
}

void S3FlowSessionCache::release_decoder() {
    decoder_runner.reset();
    decoder_key.reset();
}

FlowDecoderBackendRunner::FlowDecoderBackendRunner(const S3FlowDecoderWeights& weights, std::int64_t batch,
                                                   std::int64_t frame_capacity)
    : batch_(batch),
      frame_capacity_(frame_capacity),
      execution_(weights.execution),
      channels_(weights.mel_channels),
      in_channels_(weights.in_channels),
      meanflow_(weights.meanflow) {}

FlowDecoderBackendRunner::~FlowDecoderBackendRunner() = default;

// Replaces the estimator graph with one for exactly `frames` frames. frames_ is 0 until the last
// steps, so if anything throws on the way, the next set_conditioning, which needs at least 1
// frame, sees a mismatch and builds again.
void FlowDecoderBackendRunner::build_graph(const S3FlowDecoderWeights& weights, std::int64_t frames) {
    stage_.release();
    frames_ = 0;
    // No mask has -1 valid frames, so the first run on the new graph sets up the mask.
    mask_valid_frames_ = -1;
    // These point into nodes of the graph just released and must not be followed again.
    mask_sources_.clear();
    mask_optional_ = false;
    if (execution_ == nullptr || execution_->backend() == nullptr) {
        throw std::runtime_error("S3 flow decoder backend is not initialized");
    }
    ggml_context* ctx =
        stage_.begin(*execution_, kDecoderNodes, "failed to initialize ggml graph context for S3 flow decoder");
    const std::int64_t c = channels_;
    S3FlowDecoderGraphInputs inputs;
    inputs.x = x_ = new_f32(ctx, "s3_flow_decoder.x", frames, c, batch_);
    inputs.mu = mu_ = new_f32(ctx, "s3_flow_decoder.mu", frames, c, batch_);
    inputs.t = t_ = new_f32(ctx, "s3_flow_decoder.t", in_channels_, batch_);
    r_ = nullptr;
    if (meanflow_) inputs.r = r_ = new_f32(ctx, "s3_flow_decoder.r", in_channels_, batch_);
    inputs.spks = spks_ = new_f32(ctx, "s3_flow_decoder.spks", c, batch_);
    inputs.cond = cond_ = new_f32(ctx, "s3_flow_decoder.cond", frames, c, batch_);
    // One key mask for every head and batch row: both attentions broadcast it over those axes.
    inputs.mask = mask_ = pinned_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, frames, frames, 1, 1),
                                       "s3_flow_decoder.mask");
    const S3FlowDecoderGraphOutputs outputs = build_s3_flow_decoder_estimator(ctx, weights, inputs, stage_.constants);
    skip_ = outputs.skip;
    output_ = outputs.output;
    stage_.finish({output_}, kDecoderNodes, "failed to allocate backend graph tensors for S3 flow decoder");
    // Record the address of every source slot that holds the mask, so run can empty or refill it
    // without a rebuild. One reader that is not a custom op, such as a view of the mask, makes the
    // mask compulsory.
    bool custom_readers_only = true;
    for (int i = 0; i < ggml_graph_n_nodes(stage_.graph); ++i) {
        ggml_tensor* node = ggml_graph_node(stage_.graph, i);
        for (ggml_tensor*& source : node->src) {
            if (source != mask_) continue;
            mask_sources_.push_back(&source);
            custom_readers_only = custom_readers_only && node->op == GGML_OP_CUSTOM;
        }
    }
    mask_optional_ = custom_readers_only;
    frames_ = frames;
    ++graph_builds_;
}

void FlowDecoderBackendRunner::set_conditioning(const S3FlowDecoderWeights& weights, const std::vector<float>& mu,
                                                const std::vector<float>& spks, const std::vector<float>& cond,
                                                std::int64_t frames, const core::BackendConfig& /*backend*/,
                                                S3FlowDecoderRunTiming* timing) {
    if (frames < 1 || frames > frame_capacity_) {
        throw std::runtime_error("S3 flow decoder active frames exceed capacity");
    }
    // The match is exact, not up to capacity: 300 frames, then 200, then 300 again build three
    // graphs, even if the capacity is 400.
    if (stage_.graph == nullptr || frames_ != frames) build_graph(weights, frames);
    const Clock::time_point start = Clock::now();
    // Written after the build, which creates new input tensors. run does not send these again, so
    // one upload serves all steps that share the conditioning.
    core::write_tensor_f32(as_value(mu_), mu);
    core::write_tensor_f32(as_value(spks_), spks);
    core::write_tensor_f32(as_value(cond_), cond);
    if (timing != nullptr) timing->conditioning_upload_ms += elapsed_ms(start);
}

// Evaluates the estimator once. The returned reference is to output_values_, which the next run
// overwrites, so a caller that needs both results copies the first.
const std::vector<float>& FlowDecoderBackendRunner::run(const std::vector<float>& x, const std::vector<float>& mask,
                                                        const std::vector<float>& t, S3FlowDecoderRunTiming* timing,
                                                        const std::vector<float>* r) {
    if (stage_.graph == nullptr) throw std::runtime_error("S3 flow decoder active frames exceed capacity");
    if (t.size() != static_cast<std::size_t>(batch_) || (r != nullptr && r->size() != t.size())) {
        throw std::runtime_error("S3 flow decoder time values do not match the batch");
    }
    Clock::time_point start = Clock::now();
    if (timing != nullptr) ++timing->runs;
    const std::vector<float> time_features = decoder_sinusoidal_pos_emb(t, batch_, in_channels_);
    if (timing != nullptr) timing->time_embedding_ms += elapsed_ms(start);

    start = Clock::now();
    // Checked before any upload, so a malformed mask throws with the graph inputs untouched.
    const std::int64_t valid = valid_frames_from_mask(mask, batch_, frames_);
    core::write_tensor_f32(as_value(x_), x);
    // The mask depends only on the valid count, so consecutive runs with the same count skip this
    // block.
    if (valid != mask_valid_frames_) {
        // With every frame valid the mask is all zeros, and a score plus 0 is the score (a -0
        // turns +0, which no softmax step tells apart): the CPU attention then reads no mask,
        // which saves building and uploading it and a pass over it per block and step.
        const bool needed = valid < frames_ || !mask_optional_;
        // A network without transformer blocks never reads the mask, so it has no memory.
        if (needed && mask_->buffer != nullptr) {
            // The same key row for every query, written row by row from one host row.
            std::vector<ggml_fp16_t> row(static_cast<std::size_t>(frames_), ggml_fp32_to_fp16(0.0f));
            // With 5 frames of which 3 are valid the row is 0, 0, 0, -10000, -10000, and the same
            // 10 bytes are written 5 times.
            std::fill(row.begin() + valid, row.end(), ggml_fp32_to_fp16(kMaskedKey));
            const std::size_t bytes = row.size() * sizeof(ggml_fp16_t);
            for (std::int64_t query = 0; query < frames_; ++query) {
                ggml_backend_tensor_set(mask_, row.data(), static_cast<std::size_t>(query) * bytes, bytes);
            }
        }
        // Full validity detaches the mask where that is allowed, and a later partial count puts it
        // back: 5 of 5 followed by 3 of 5 rewrites the mask above and refills every slot here.
        for (ggml_tensor** source : mask_sources_) *source = needed ? mask_ : nullptr;
        mask_valid_frames_ = valid;
        ++mask_builds_;
    }
    if (timing != nullptr) timing->input_mask_upload_ms += elapsed_ms(start);

    start = Clock::now();
    core::write_tensor_f32(as_value(t_), time_features);
    if (r != nullptr) {
        if (r_ == nullptr) throw std::runtime_error("S3 flow decoder runner was not built for meanflow but received r");
        core::write_tensor_f32(as_value(r_), decoder_sinusoidal_pos_emb(*r, batch_, in_channels_));
    }
    if (timing != nullptr) timing->time_upload_ms += elapsed_ms(start);

    start = Clock::now();
    stage_.compute("ggml_backend_graph_compute failed for S3 flow decoder");
    if (timing != nullptr) timing->compute_ms += elapsed_ms(start);

    start = Clock::now();
    core::read_tensor_f32_into(output_, output_values_);
    if (timing != nullptr) timing->output_read_ms += elapsed_ms(start);
    return output_values_;
}

// Takes the count from row 0, then checks every row against it. Two rows of 1, 1, 0, 0 give 2; a
// first row of 1, 0, 1, 0 counts 1 and fails at its third value. An all-zero mask is accepted and
// gives 0.
std::int64_t valid_frames_from_mask(const std::vector<float>& mask, std::int64_t batch, std::int64_t frames) {
    if (batch < 1 || frames < 1) throw std::runtime_error("S3 valid_frames_from_mask requires positive batch and frames");
    if (mask.size() != static_cast<std::size_t>(batch * frames)) throw std::runtime_error("S3 mask size mismatch");
    std::int64_t valid = 0;
    while (valid < frames && mask[static_cast<std::size_t>(valid)] >= 0.5f) ++valid;
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t f = 0; f < frames; ++f) {
            const double expected = f < valid ? 1.0 : 0.0;
            const double value = mask[static_cast<std::size_t>(b * frames + f)];
            // Written as a negated <= so that NaN, for which <= is false, is rejected too.
            if (!(std::fabs(value - expected) <= kMaskTolerance)) {
                throw std::runtime_error("S3 mask must be a shared prefix-ones suffix-zeros layout");
            }
        }
    }
    return valid;
}

// Reuses the cached runner for the same batch and back end if its capacity is enough: one made for
// 400 frames serves 300, but 500 replaces it. The key does not include the weights, so a cache
// goes with one set of weights. The reference ends when the runner is released or replaced.
FlowDecoderBackendRunner& decoder_runner_for_capacity(S3FlowSessionCache& cache, const S3FlowDecoderWeights& weights,
                                                      std::int64_t batch, std::int64_t frame_capacity,
                                                      const core::BackendConfig& backend) {
    FlowDecoderRunnerKey& key = cache.decoder_key;
    if (cache.decoder_runner && key.batch == batch && key.frame_capacity >= frame_capacity &&
        same_backend_key(key.backend, backend)) {
        return *cache.decoder_runner;
    }
    // Released before the new runner exists, so the two never hold graph memory together, and a
    // throw below leaves the cache empty with a reset key.
    cache.release_decoder();
    if (weights.down_blocks.size() != 1 || weights.up_blocks.size() != 1) {
        throw std::runtime_error("S3 flow decoder runner expects exactly one down block and one up block");
    }
    cache.decoder_runner = std::make_unique<FlowDecoderBackendRunner>(weights, batch, frame_capacity);
    key.batch = batch;
    key.frame_capacity = frame_capacity;
    key.backend = backend;
    if (key.backend.threads < 1) key.backend.threads = 1;
    return *cache.decoder_runner;
}

// Integer ceiling: 10 with step 4 gives 4 * (13 / 4) = 12, and 12 stays 12.
std::int64_t round_token_capacity(std::int64_t request, std::int64_t step) {
    if (request < 1 || step < 1) throw std::runtime_error("S3 capacity rounding requires positive inputs");
    return step * ((request + step - 1) / step);
}

S3GenSessionCache::S3GenSessionCache(const core::BackendConfig& backend, bool reuse_flow_graphs)
    : state_(std::make_unique<State>()) {
    state_->backend = backend;
    state_->reuse_flow_graphs = reuse_flow_graphs;
}

// The callbacks hold this State by pointer and the encoder weights by reference, so both must
// outlive the adapter. The session cache keeps its State on the heap, so moving the cache does not
// change that address.
runtime::MappedGraphCapacityAdapter S3GenSessionCache::State::make_token_capacity_adapter(
    const S3FlowEncoderWeights& encoder) {
    constexpr std::int64_t kStep = 1;
    return runtime::MappedGraphCapacityAdapter(
        1, 1, [](std::int64_t n) { return round_token_capacity(n, kStep); },
        [this]() {
            return embedding_graph && prepare_graph ? std::vector<std::int64_t>{token_capacity}
                                                    : std::vector<std::int64_t>{};
        },
        [this, &encoder](std::int64_t capacity) { prepare_token_capacity(encoder, capacity); });
}

// Builds both token graphs into locals and installs them at the end, so a throw leaves the old
// pair in use. Old and new graphs therefore exist together for a while, which raises peak memory.
void S3GenSessionCache::State::prepare_token_capacity(const S3FlowEncoderWeights& encoder, std::int64_t capacity) {
    if (capacity < 1) throw std::runtime_error("S3 token capacity must be positive");
    if (embedding_graph && prepare_graph && capacity == token_capacity) return;
    if (encoder.execution == nullptr || encoder.execution->backend() == nullptr) {
        throw std::runtime_error("S3 token2mel prepare requires loaded backend weights");
    }
    const core::ExecutionContext& execution = *encoder.execution;
    const std::int64_t mel = capacity * encoder.token_mel_ratio;

    auto embedding = std::make_unique<S3TokenEmbeddingGraph>();
    embedding->token_capacity = capacity;
    ggml_context* ctx =
        embedding->stage.begin(execution, kTokenEmbeddingNodes, "failed to initialize S3 token embedding graph");
    embedding->token_ids =
        pinned_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, capacity), "s3_token_embedding.token_ids");
    embedding->embeddings = ggml_get_rows(ctx, encoder.input_embedding.tensor, embedding->token_ids);
    embedding->stage.finish({embedding->embeddings}, kTokenEmbeddingNodes,
                            "failed to allocate S3 token embedding graph tensors");

    auto prepare = std::make_unique<S3Token2MelPrepareGraph>();
    prepare->mel_capacity = mel;
    ctx = prepare->stage.begin(execution, kPrepareNodes, "failed to initialize S3 token2mel prepare graph");
    prepare->encoder_output = new_f32(ctx, "s3_token2mel_prepare.h", encoder.encoder_dim, mel);
    prepare->speaker_embedding = new_f32(ctx, "s3_token2mel_prepare.speaker", encoder.speaker_embedding_dim, 1);
    ggml_tensor* mu = linear_lastdim(ctx, prepare->encoder_output, encoder.encoder_proj);  // {C, m}
    // ggml_transpose only changes the strides; ggml_cont copies into channel-major order, so the
    // output is one contiguous block.
    prepare->mu = ggml_cont(ctx, ggml_transpose(ctx, mu));                                  // {m, C}
    // The speaker embedding over its Euclidean norm, no epsilon.
    ggml_tensor* e = prepare->speaker_embedding;
    // The sum is a single value, repeated to the shape of e for the division: (3, 4) has norm 5
    // and becomes (0.6, 0.8). The embedding must not be all zeros, as 0 / 0 is NaN.
    ggml_tensor* norm = ggml_repeat(ctx, ggml_sqrt(ctx, ggml_sum(ctx, ggml_sqr(ctx, e))), e);
    prepare->speaker_projection = linear_lastdim(ctx, ggml_div(ctx, e, norm), encoder.spk_embed_affine_layer);
    prepare->stage.finish({prepare->mu, prepare->speaker_projection}, kPrepareNodes,
                          "failed to allocate S3 token2mel prepare graph tensors");

    // Recorded only once both graphs exist, so no capacity is ever reported for graphs of another.
    token_capacity = capacity;
    mel_capacity = mel;
    prepare_graph.reset();
    embedding_graph = std::move(embedding);
    prepare_graph = std::move(prepare);
    ++token_graph_builds;
}

// token_capacity keeps its value, but its readers test the two graphs first, so it counts for
// nothing until the next build. The decoder runner stays cached.
void S3GenSessionCache::State::release_token_graphs() {
    prepare_graph.reset();
    embedding_graph.reset();
    flow.release_encoder();
}

}  // namespace engine::codecs::s3gen
