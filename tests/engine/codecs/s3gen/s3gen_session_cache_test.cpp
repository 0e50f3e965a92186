/*
 * Tests the parts under the runtime one by one: reading a length from a mask, rounding capacities,
 * the caches for token graphs and decoder runners, the decoder itself, and the time and position
 * tables. The cache tests request different sizes in turn and tell reuse from rebuilding by
 * pointers, keys and build counters. The decoder tests load tiny seeded weights, set the
 * conditioning before each new input, run, and compare outputs after changing chosen frames, or
 * bit by bit against an estimator graph assembled by hand.
 */
#include "engine/codecs/s3gen/s3gen_session_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codecs/s3gen/s3_flow_decoder_network.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

using testing::cpu_context;
using testing::expect_runtime_error;
using testing::S3GenCheckpoint;

// The checkpoint lives only inside this function, so the returned weights have to stand without
// it.
std::shared_ptr<const S3FlowDecoderWeights> load_decoder(const S3GenConfig& config, std::uint64_t seed) {
    const S3GenCheckpoint checkpoint(config, seed);
    return load_s3_flow_decoder_weights(*checkpoint.source(), cpu_context(), config, "flow.",
                                        assets::TensorStorageType::f32);
}

TEST(S3GenSessionCache, ValidFramesFromMask) {
    struct Case {
        const char* name;
        std::vector<float> mask;
        std::int64_t batch;
        std::int64_t frames;
        std::int64_t valid;  // -1: refused with `message`
        const char* message;
    };
    // Shared by every case whose values break the layout; the size errors have their own texts.
    const char* layout = "S3 mask must be a shared prefix-ones suffix-zeros layout";
    // A value counts as 1 or 0 only when it is very close: 0.9999995 and 0.0000005 are accepted,
    // while 0.999998, off by 0.000002, is refused. A first value of 0.4 is therefore no zero, even
    // though it lies below one half. The result is a single length for the whole batch, so two
    // rows of {1, 1, 0} give 2 and rows of different length are refused.
    const std::vector<Case> cases = {
        {"all ones", {1, 1, 1, 1}, 1, 4, 4, ""},
        {"first value below one half", {0.0000005f, 0, 0}, 1, 3, 0, ""},
        {"first value below one half but not zero", {0.4f, 0, 0}, 1, 3, -1, layout},
        {"prefix in every row", {1, 1, 0, 1, 1, 0}, 2, 3, 2, ""},
        {"within the tolerance", {0.9999995f, 1, 0.0000005f}, 1, 3, 2, ""},
        {"beyond the tolerance", {0.999998f, 1, 0}, 1, 3, -1, layout},
        {"second row shorter", {1, 1, 0, 1, 0, 0}, 2, 3, -1, layout},
        {"one after a zero", {1, 0, 1}, 1, 3, -1, layout},
        {"first value below one half with ones later", {0.4f, 1, 1}, 1, 3, -1, layout},
        {"no batch", {}, 0, 3, -1, "S3 valid_frames_from_mask requires positive batch and frames"},
        {"no frames", {}, 1, 0, -1, "S3 valid_frames_from_mask requires positive batch and frames"},
        {"short mask", {1, 1}, 1, 3, -1, "S3 mask size mismatch"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        if (item.valid >= 0) {
            EXPECT_EQ(valid_frames_from_mask(item.mask, item.batch, item.frames), item.valid);
        } else {
            expect_runtime_error([&] { valid_frames_from_mask(item.mask, item.batch, item.frames); }, item.message);
        }
    }
}

TEST(S3GenSessionCache, TokenCapacityRounding) {
    // Rounds up to a multiple of the step: 5 becomes 8 with step 4, and 8, already a multiple,
    // stays 8.
    EXPECT_EQ(round_token_capacity(5, 1), 5);
    EXPECT_EQ(round_token_capacity(5, 4), 8);
    EXPECT_EQ(round_token_capacity(8, 4), 8);
    // Covers a zero request, a zero step and a negative request.
    for (const auto& [request, step] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {3, 0}, {-2, 4}}) {
        // The init-captures copy the pair's parts by name, since C++17 does not let a lambda
        // capture structured bindings directly.
        expect_runtime_error([request = request, step = step] { round_token_capacity(request, step); },
                             "S3 capacity rounding requires positive inputs");
    }
}

TEST(S3GenSessionCache, TokenGraphsArePreparedOncePerCapacity) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const S3GenCheckpoint checkpoint(config, 3);
    const auto encoder = load_s3_flow_encoder_weights(*checkpoint.source(), cpu_context(), config, "flow.",
                                                      assets::TensorStorageType::f32);
    S3GenSessionCache cache(cpu_context().config(), true);
    S3GenSessionCache::State& state = cache.state();
    // The adapter works on state and reports what is prepared there at the moment, so its list is
    // empty now, holds 6 after the first preparation and is empty again after the release.
    runtime::MappedGraphCapacityAdapter adapter = state.make_token_capacity_adapter(*encoder);
    // The request is not rounded: 7 tokens ask for a capacity of exactly 7.
    EXPECT_EQ(adapter.canonical_capacity_for_request(7), 7);
    EXPECT_TRUE(adapter.prepared_capacities().empty());
    expect_runtime_error([&] { adapter.prepare_capacity(0); }, "S3 token capacity must be positive");

    adapter.prepare_capacity(6);
    EXPECT_EQ(adapter.prepared_capacities(), std::vector<std::int64_t>{6});
    EXPECT_EQ(state.token_capacity, 6);
    // Two mel frames per token, so 6 tokens need room for 12 frames.
    EXPECT_EQ(state.mel_capacity, 12);
    EXPECT_EQ(state.embedding_graph->token_capacity, 6);
    EXPECT_EQ(state.prepare_graph->mel_capacity, 12);
    const S3TokenEmbeddingGraph* first = state.embedding_graph.get();
    // Preparing the same capacity again does nothing: the counter stays at 1 and the graph keeps
    // its address.
    adapter.prepare_capacity(6);
    EXPECT_EQ(state.token_graph_builds, 1);
    EXPECT_EQ(state.embedding_graph.get(), first);

    // Grow mode keeps a larger prepared capacity and prepares exactly a larger request.
    EXPECT_EQ(state.controller.ensure_prepared(adapter, 4), 6);
    EXPECT_EQ(state.controller.select_capacity_for_run(adapter, 4), 6);
    // 9 does not fit into 6, so this builds once more, at 9 and not at some rounded size.
    state.controller.ensure_prepared(adapter, 9);
    EXPECT_EQ(state.token_capacity, 9);
    EXPECT_EQ(state.token_graph_builds, 2);

    state.release_token_graphs();
    EXPECT_TRUE(adapter.prepared_capacities().empty());

    // Default-constructed weights hold no loaded tensors, which the preparation has to notice
    // before it builds anything.
    S3FlowEncoderWeights unloaded;
    expect_runtime_error([&] { state.prepare_token_capacity(unloaded, 3); },
                         "S3 token2mel prepare requires loaded backend weights");
}

TEST(S3GenSessionCache, DecoderRunnerReuseFollowsBatchCapacityAndBackend) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const auto weights = load_decoder(config, 4);
    S3FlowSessionCache cache;
    const core::BackendConfig backend = cpu_context().config();

    // The address identifies the cached runner. It is compared only while that runner must still
    // be alive.
    FlowDecoderBackendRunner* first = &decoder_runner_for_capacity(cache, *weights, 1, 16, backend);
    EXPECT_EQ(cache.decoder_key.batch, 1);
    EXPECT_EQ(cache.decoder_key.frame_capacity, 16);
    EXPECT_EQ(&decoder_runner_for_capacity(cache, *weights, 1, 8, backend), first);  // smaller capacity kept
    FlowDecoderBackendRunner* second = &decoder_runner_for_capacity(cache, *weights, 2, 8, backend);
    // A replacement may be allocated where the old runner was, so rebuilding is checked through
    // batch, frame capacity and key and not by unequal pointers.
    EXPECT_EQ(second->batch(), 2);
    EXPECT_EQ(cache.decoder_key.batch, 2);
    // The batch matches but 20 frames exceed the 8 of the present runner, so a larger one is
    // needed.
    FlowDecoderBackendRunner* third = &decoder_runner_for_capacity(cache, *weights, 2, 20, backend);
    EXPECT_EQ(third->frame_capacity(), 20);
    core::BackendConfig more_threads = backend;
    more_threads.threads = backend.threads + 1;
    EXPECT_EQ(decoder_runner_for_capacity(cache, *weights, 2, 20, more_threads).frame_capacity(), 20);
    // The thread count belongs to the key, which now holds the new value.
    EXPECT_EQ(cache.decoder_key.backend.threads, more_threads.threads);
    core::BackendConfig other_name = more_threads;
    other_name.implementation = "other";  // stored, not compared
    // Read from the cache, because the call with more threads kept no pointer of its own.
    FlowDecoderBackendRunner* kept = cache.decoder_runner.get();
    EXPECT_EQ(&decoder_runner_for_capacity(cache, *weights, 2, 20, other_name), kept);

    // Changes a copy, so the shared weights keep their up block.
    S3FlowDecoderWeights no_up = *weights;
    no_up.up_blocks.clear();
    expect_runtime_error([&] { decoder_runner_for_capacity(cache, no_up, 1, 4, backend); },
                         "S3 flow decoder runner expects exactly one down block and one up block");
    // A failed build leaves the cache empty rather than holding the former runner: the pointer is
    // null and the key is back at its defaults, batch 0 and one thread.
    EXPECT_EQ(cache.decoder_runner, nullptr);
    EXPECT_EQ(cache.decoder_key.batch, 0);
    EXPECT_EQ(cache.decoder_key.backend.threads, 1);
}

struct DecoderInputs {
    // x, mu and cond hold batch * channels * frames values with the frame index running fastest,
    // spks has one value per batch row and channel, and mask one per batch row and frame.
    std::vector<float> x, mu, spks, cond, mask;
};

// One seeded generator serves all four draws, so reordering them would change the inputs of every
// test. The mask starts with all frames valid; tests that need fewer pass their own.
DecoderInputs decoder_inputs(std::int64_t batch, std::int64_t channels, std::int64_t frames, std::uint64_t seed) {
    model_writers::SeededValues values(seed);
    DecoderInputs in;
    in.x = values.uniform(batch * channels * frames, 1.0f);
    in.mu = values.uniform(batch * channels * frames, 1.0f);
    in.spks = values.uniform(batch * channels, 1.0f);
    in.cond = values.uniform(batch * channels * frames, 1.0f);
    in.mask.assign(static_cast<std::size_t>(batch * frames), 1.0f);
    return in;
}

TEST(S3GenSessionCache, DecoderRunnerBuildsOncePerFrameCountAndChecksItsInputs) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const auto weights = load_decoder(config, 5);
    const core::BackendConfig backend = cpu_context().config();
    // Capacity 10 while the inputs have 6 frames, so the checks can tell active frames from
    // capacity.
    FlowDecoderBackendRunner runner(*weights, 1, 10);
    const DecoderInputs in = decoder_inputs(1, 80, 6, 21);
    // 11 lies above the capacity of 10, and the 0 below is refused with the same text: the active
    // frame count has to be within 1..10.
    expect_runtime_error([&] { runner.set_conditioning(*weights, in.mu, in.spks, in.cond, 11, backend, nullptr); },
                         "S3 flow decoder active frames exceed capacity");
    expect_runtime_error([&] { runner.set_conditioning(*weights, in.mu, in.spks, in.cond, 0, backend, nullptr); },
                         "S3 flow decoder active frames exceed capacity");

    S3FlowDecoderRunTiming timing;
    runner.set_conditioning(*weights, in.mu, in.spks, in.cond, 6, backend, &timing);
    // Repeated with the same frame count to show that new conditioning alone does not rebuild the
    // graph.
    runner.set_conditioning(*weights, in.mu, in.spks, in.cond, 6, backend, &timing);
    EXPECT_EQ(runner.graph_builds(), 1);
    EXPECT_EQ(runner.frames(), 6);
    const std::vector<float> first = runner.run(in.x, in.mask, {0.3f}, &timing);
    // The output covers the active frames, 80 * 6 = 480 values, not the 800 of the full capacity.
    EXPECT_EQ(first.size(), 80u * 6u);
    // Running again on unchanged inputs must give identical values, so a run leaves nothing behind
    // that alters the next one.
    EXPECT_EQ(runner.run(in.x, in.mask, {0.3f}, &timing), first);
    // The timing adds up over calls, and only run counts towards runs, not set_conditioning.
    EXPECT_EQ(timing.runs, 2);
    EXPECT_EQ(runner.mask_builds(), 1);
    const std::vector<float> r{0.5f};
    expect_runtime_error([&] { runner.run(in.x, in.mask, {0.3f}, nullptr, &r); },
                         "S3 flow decoder runner was not built for meanflow but received r");
    // Two time values for a batch of 1; there has to be one per batch row.
    expect_runtime_error([&] { runner.run(in.x, in.mask, {0.3f, 0.3f}, nullptr); },
                         "S3 flow decoder time values do not match the batch");

    const DecoderInputs shorter = decoder_inputs(1, 80, 4, 22);
    runner.set_conditioning(*weights, shorter.mu, shorter.spks, shorter.cond, 4, backend, nullptr);
    // Four frames would fit the capacity of 10, yet the graph is built for an exact frame count,
    // so going from 6 to 4 builds a second one.
    EXPECT_EQ(runner.graph_builds(), 2);
    EXPECT_EQ(runner.run(shorter.x, shorter.mask, {0.3f}, nullptr).size(), 80u * 4u);
}

// Bundles a runner with the batch and time inputs that suit its weights: batch 2 for a guided
// model, batch 1 for a mean-flow model. It only refers to the weights, which must outlive it.
struct DecoderProbe {
    const S3FlowDecoderWeights& weights;
    FlowDecoderBackendRunner runner;
    // Has to be declared before t and r, whose initialisers read it. The runner comes earlier,
    // which is why its initialiser works out the batch by itself.
    std::int64_t batch;
    std::int64_t frames;
    std::vector<float> t;
    std::vector<float> r;

    DecoderProbe(const S3FlowDecoderWeights& w, std::int64_t frame_count)
        : weights(w),
          runner(w, w.meanflow ? 1 : 2, frame_count),
          batch(w.meanflow ? 1 : 2),
          frames(frame_count),
          t(static_cast<std::size_t>(batch), 0.4f),
          r(static_cast<std::size_t>(batch), 0.7f) {}

    std::vector<float> run(const DecoderInputs& in, const std::vector<float>& mask) {
        // Conditioning is set before every run so that changes to mu, spks or cond take effect;
        // with an unchanged frame count this does not build a new graph.
        runner.set_conditioning(weights, in.mu, in.spks, in.cond, frames, cpu_context().config(), nullptr);
        // r goes only to a mean-flow model, since a guided runner refuses it.
        return runner.run(in.x, mask, t, nullptr, weights.meanflow ? &r : nullptr);
    }
    // Holds for every buffer whose frame index runs fastest, which covers x, mu, cond, the mask
    // and the output. With 8 frames, index 19 is frame 3, whatever its channel or batch row.
    std::int64_t frame_of(std::size_t index) const { return static_cast<std::int64_t>(index) % frames; }
};

// Every convolution pads on the left only, so without the attention blocks output frame f depends
// only on input frames up to f. The blocks are left out on purpose: the estimator's key mask hides
// only frames past the valid length and is shared by every query row, so attention sees the whole
// chunk and the full decoder is not causal. That mask is what the model computes and is kept;
// causality is a property of the convolutions alone.
TEST(S3GenSessionCache, DecoderConvolutionsAreCausal) {
    for (std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        S3GenConfig config = model_writers::tiny_s3gen_config(mode);
        // Removes the attention blocks and leaves the convolutions.
        config.decoder_blocks_per_stage = 0;
        const auto weights = load_decoder(config, 6);
        constexpr std::int64_t kFrames = 8;
        DecoderProbe probe(*weights, kFrames);
        const DecoderInputs in = decoder_inputs(probe.batch, 80, kFrames, 30);
        const std::vector<float> base = probe.run(in, in.mask);
        // Frame 0 has nothing before it, so it only tests that a change gets through; frame 7 is
        // the last, so frames 0..6 must all stay as they were.
        for (std::int64_t changed_frame : {0, 5, 7}) {
            DecoderInputs changed = in;
            for (std::size_t i = 0; i < changed.x.size(); ++i) {
                if (probe.frame_of(i) == changed_frame) changed.x[i] += 1.0f;
            }
            const std::vector<float> after = probe.run(changed, in.mask);
            bool later_changed = false;
            for (std::size_t i = 0; i < after.size(); ++i) {
                if (probe.frame_of(i) < changed_frame) {
                    // Compared exactly, because earlier frames should go through the same
                    // arithmetic on the same numbers.
                    ASSERT_EQ(after[i], base[i]) << "frame " << probe.frame_of(i);
                } else {
                    later_changed = later_changed || after[i] != base[i];
                }
            }
            // Without this a decoder that ignored x would pass, as its output would never change.
            EXPECT_TRUE(later_changed);
        }
    }
}

// With v valid frames, changing x, mu and cond from frame v on keeps the outputs of frames
// 0..v-1; with none valid every key is masked and the output stays finite.
TEST(S3GenSessionCache, DecoderKeyMaskHidesInvalidFrames) {
    for (std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const auto weights = load_decoder(model_writers::tiny_s3gen_config(mode), 6);
        constexpr std::int64_t kFrames = 8;
        constexpr std::int64_t kValid = 4;
        DecoderProbe probe(*weights, kFrames);
        const DecoderInputs in = decoder_inputs(probe.batch, 80, kFrames, 31);
        std::vector<float> mask(in.mask.size(), 0.0f);
        // The remainder restarts in each batch row, so with batch 2 the entries 0..3 and 8..11 are
        // ones and both rows share the same valid length, as the mask layout demands.
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = probe.frame_of(i) < kValid ? 1.0f : 0.0f;
        const std::vector<float> all_valid = probe.run(in, in.mask);
        const std::vector<float> masked = probe.run(in, mask);
        // Makes sure that the mask has an effect at all before its reach is tested.
        EXPECT_NE(masked, all_valid);
        DecoderInputs tail = in;
        for (std::size_t i = 0; i < tail.x.size(); ++i) {
            if (probe.frame_of(i) >= kValid) {
                // x, mu and cond have equal sizes, so one index serves all three; spks has no
                // frame axis and stays unchanged.
                tail.x[i] = -tail.x[i];
                tail.mu[i] += 2.0f;
                tail.cond[i] -= 2.0f;
            }
        }
        const std::vector<float> tail_out = probe.run(tail, mask);
        for (std::size_t i = 0; i < masked.size(); ++i) {
            if (probe.frame_of(i) < kValid) {
                // Allows a small difference, unlike the exact comparison in the causality test.
                ASSERT_NEAR(tail_out[i], masked[i], 1e-5f);
            }
        }
        // Three runs but two masks: the all-ones mask, then the one with 4 valid frames, which the
        // tail run uses again without a rebuild. The graph is built once, as the frame count never
        // changes.
        EXPECT_EQ(probe.runner.mask_builds(), 2);
        EXPECT_EQ(probe.runner.graph_builds(), 1);
        const std::vector<float> none(in.mask.size(), 0.0f);
        for (float v : probe.run(in, none)) ASSERT_TRUE(std::isfinite(v));
    }
}

// The estimator graph reading an explicit mask of zeros, as the runner's attention did for a
// run with every frame valid.
std::vector<float> estimator_with_zero_mask(const S3FlowDecoderWeights& w, const DecoderInputs& in,
                                            std::int64_t batch, std::int64_t frames, const std::vector<float>& t,
                                            const std::vector<float>& r) {
    StageGraph stage;
    ggml_context* ctx = stage.begin(cpu_context(), 1 << 16, "context");
    const std::int64_t c = w.mel_channels;
    // ggml lists the fastest dimension first, so frames, channels, batch matches the order in
    // which DecoderInputs stores its values. The last size defaults to 1 for the inputs with two
    // axes.
    const auto input = [&](const char* name, std::int64_t a, std::int64_t b, std::int64_t d = 1) {
        return pinned_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, b, d), name);
    };
    S3FlowDecoderGraphInputs graph_in;
    graph_in.x = input("x", frames, c, batch);
    graph_in.mu = input("mu", frames, c, batch);
    graph_in.t = input("t", w.in_channels, batch);
    // The r input exists only for a mean-flow model, so the copy further down needs the same
    // condition.
    if (w.meanflow) graph_in.r = input("r", w.in_channels, batch);
    graph_in.spks = input("spks", c, batch);
    graph_in.cond = input("cond", frames, c, batch);
    // One frames by frames matrix for each head and batch row. The type is half precision, so the
    // zeros are converted before they are written.
    graph_in.mask = pinned_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, frames, frames, w.heads, batch), "mask");
    ggml_tensor* out = build_s3_flow_decoder_estimator(ctx, w, graph_in, stage.constants).output;
    // Has to come before the copies below, since a tensor needs its backend memory before values
    // can be set.
    stage.finish({out}, 1 << 16, "allocation");
    // A lambda without a return value, because gtest's ASSERT macros cannot be used directly in a
    // function that returns a vector. A failed size check leaves only the lambda.
    const auto set = [](ggml_tensor* tensor, const std::vector<float>& values) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(ggml_nelements(tensor)));
        ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
    };
    set(graph_in.x, in.x);
    set(graph_in.mu, in.mu);
    set(graph_in.spks, in.spks);
    set(graph_in.cond, in.cond);
    set(graph_in.t, decoder_sinusoidal_pos_emb(t, batch, w.in_channels));
    if (w.meanflow) set(graph_in.r, decoder_sinusoidal_pos_emb(r, batch, w.in_channels));
    const std::vector<ggml_fp16_t> zeros(static_cast<std::size_t>(ggml_nelements(graph_in.mask)),
                                         ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(graph_in.mask, zeros.data(), 0, ggml_nbytes(graph_in.mask));
    stage.compute("compute");
    // Copies the result out while stage, which holds the graph, is still in scope.
    return core::read_tensor_f32(out);
}

// With every frame valid the runner's attention reads no mask: the bits of a mask of zeros, also
// after a masked run in between (and the masked run's own bits stay those of a fresh runner).
TEST(S3GenSessionCache, DecoderWithEveryFrameValidGivesTheBitsOfAZeroMask) {
    for (std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const auto weights = load_decoder(model_writers::tiny_s3gen_config(mode), 7);
        constexpr std::int64_t kFrames = 21;  // not a whole number of vectors
        DecoderProbe probe(*weights, kFrames);
        const DecoderInputs in = decoder_inputs(probe.batch, 80, kFrames, 32);
        std::vector<float> mask(in.mask.size(), 0.0f);
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = probe.frame_of(i) < 13 ? 1.0f : 0.0f;

        // Uses the probe's own t and r, so the attention mask is the only difference between the
        // two paths.
        const std::vector<float> expected =
            estimator_with_zero_mask(*weights, in, probe.batch, kFrames, probe.t, probe.r);
        const std::vector<float> all_valid = probe.run(in, in.mask);
        ASSERT_EQ(all_valid.size(), expected.size());
        // Compares bytes rather than values, which also tells 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(all_valid.data(), expected.data(), expected.size() * sizeof(float)), 0);
        const std::vector<float> masked = probe.run(in, mask);
        // Back to all frames valid after the masked run: a mask left over from that run would show
        // up here.
        const std::vector<float> again = probe.run(in, in.mask);
        EXPECT_EQ(std::memcmp(again.data(), expected.data(), expected.size() * sizeof(float)), 0);

        // This probe sees only the masked run, so equal bytes show that the earlier unmasked run
        // left no trace in the first probe.
        DecoderProbe fresh(*weights, kFrames);
        const std::vector<float> fresh_masked = fresh.run(in, mask);
        ASSERT_EQ(fresh_masked.size(), masked.size());
        EXPECT_EQ(std::memcmp(fresh_masked.data(), masked.data(), masked.size() * sizeof(float)), 0);
        // If the mask changed nothing, the byte comparisons above could not reveal a wrong one.
        EXPECT_NE(masked, expected);
    }
}

TEST(S3GenSessionCache, TimeFeaturesAreSinesThenCosines) {
    // Width 6 gives three sines and then three cosines per row. At time 0 these are 0 and 1, and
    // the rows for the two time values follow one another.
    const std::vector<float> zero = decoder_sinusoidal_pos_emb({0.0f, 0.0f}, 2, 6);
    EXPECT_EQ(zero, (std::vector<float>{0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
    // dim 4: half 2, exponents 0 and ln(10000): s = t * 1000 and t * 0.1.
    const std::vector<float> worked = decoder_sinusoidal_pos_emb({0.001f}, 1, 4);
    // Starts from the float 0.001f, which is not exactly 0.001, so that the expected angle carries
    // the same rounding as the input. The angles are about 1 and 0.0001.
    const double s0 = static_cast<double>(0.001f) * 1000.0;
    const double s1 = static_cast<double>(0.001f) * 0.1;
    EXPECT_FLOAT_EQ(worked[0], static_cast<float>(std::sin(s0)));
    EXPECT_FLOAT_EQ(worked[1], static_cast<float>(std::sin(s1)));
    EXPECT_FLOAT_EQ(worked[2], static_cast<float>(std::cos(s0)));
    EXPECT_FLOAT_EQ(worked[3], static_cast<float>(std::cos(s1)));
    // An odd width cannot be split into equally many sines and cosines.
    expect_runtime_error([] { decoder_sinusoidal_pos_emb({0.5f}, 1, 5); },
                         "decoder sinusoidal embedding requires even dim");
}

TEST(S3GenSessionCache, RelativePositionTableRunsFromPositiveToNegativeOffsets) {
    const std::vector<float> table = relative_position_table(2, 2);
    // Length 2 gives the offsets 1, 0 and -1, each as a sine and cosine pair, thus 3 * 2 = 6
    // values. The last pair is sin(-1) = -sin(1) and cos(-1) = cos(1), so only the sign of the
    // sine tells the two directions apart.
    const std::vector<float> expected{std::sin(1.0f), std::cos(1.0f), 0.0f, 1.0f, -std::sin(1.0f), std::cos(1.0f)};
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_FLOAT_EQ(table[i], expected[i]) << i;
}

}  // namespace
}  // namespace engine::codecs::s3gen
