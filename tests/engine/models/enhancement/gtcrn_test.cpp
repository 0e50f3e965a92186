/*
 * Drives a speech denoiser at several depths: checkpoint loading, a streaming session fed one
 * spectrum frame at a time, whole-waveform denoising, and single network blocks on a small
 * hand-built graph. One generated checkpoint and the model loaded from it serve the whole suite,
 * and sessions are created from that model or from further models loaded in a test. A session
 * carries its caches from frame to frame, so results depend on the frames fed before. The tests
 * therefore compare a run with a fresh session given the same sequence, or with stored reference
 * values and caches.
 */
#include "engine/models/enhancement/gtcrn_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/stft.h"
#include "engine/models/enhancement/gtcrn_blocks.h"
#include "engine/models/enhancement/gtcrn_frame_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/io/json.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/gtcrn_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "tests/support/temp_directory.h"

namespace {

using namespace engine::audio;
using engine::core::TensorShape;
using engine::core::TensorValue;
using test_support::error_of;

using Caches = GTCRNStreamingSession::State;

// A size mismatch is recorded as a failure without stopping, and the loop then covers the shorter
// length, so unequal vectors are never read past their end.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// An empty vector gives 0, so callers that expect silence check the size as well where it could be
// wrong.
float peak(const std::vector<float>& values) {
    float p = 0.0f;
    for (const float v : values) p = std::max(p, std::fabs(v));
    return p;
}

// A fixed non-silent spectrum frame: bin k of frame t.
std::vector<float> test_frame(int t) {
    // Values are interleaved as real, imaginary for 257 bins, which makes 514 floats: bin 2 sits
    // at positions 4 and 5.
    std::vector<float> frame(kGTCRNFrameFloats);
    for (std::size_t k = 0; k < 257; ++k) {
        const double x = static_cast<double>(k);
        // The factor t + 1 keeps the real part varying over the bins at t = 0 too. Bin 0 of frame
        // 0 is sin(0.3) * 1.5, about 0.443, with imaginary part 0.8.
        frame[2 * k] = static_cast<float>(std::sin(0.05 * x * (t + 1) + 0.3) * (1.0 + 0.5 * std::cos(0.11 * x)));
        frame[2 * k + 1] = static_cast<float>(std::cos(0.07 * x + 0.2 * t) * 0.8);
    }
    return frame;
}

// A new generator with seed 11 is built on each call, so two calls with the same count give the
// same values.
std::vector<float> signal(std::size_t count) {
    return model_writers::SeededValues(11).uniform(static_cast<std::int64_t>(count), 0.3f);
}

// The model and its directory are created once for the suite, not per test. Tests reach the model
// through a const reference and must load their own copy if they want to move or replace it.
class GTCRNTest : public ::testing::Test {
protected:
    // The order matters: checkpoint() dereferences directory_, and the weights have to be on disk
    // before the model is loaded from them.
    static void SetUpTestSuite() {
        directory_ = new test_support::TempDirectory("gtcrn");
        model_writers::write_gtcrn_weights(checkpoint());
        model_ = new GTCRNModel(GTCRNModel::load_from_safetensors(checkpoint()));
    }
    // The model goes before the directory that holds the file it was loaded from, the reverse of
    // the set-up order.
    static void TearDownTestSuite() {
        delete model_;
        delete directory_;
    }
    static std::filesystem::path checkpoint() { return directory_->path() / "gtcrn.safetensors"; }
    // The name becomes the file name beside the shared checkpoint, so a variant leaves that
    // checkpoint alone as long as it is not called "gtcrn".
    static std::filesystem::path variant(const std::string& name, const model_writers::GTCRNWriterOptions& options) {
        const std::filesystem::path path = directory_->path() / (name + ".safetensors");
        model_writers::write_gtcrn_weights(path, options);
        return path;
    }
    static const GTCRNModel& model() { return *model_; }

    // Each call uses a new session, so the caches start from their initial state and the outputs
    // of two models can be compared directly. The temporary session lives until the end of its
    // statement, after the frame has been written to out.
    static std::vector<float> first_frame_output(const GTCRNModel& m) {
        std::vector<float> out;
        m.create_streaming_session()->process_stft_frame(test_frame(0), out);
        return out;
    }

    static test_support::TempDirectory* directory_;
    static GTCRNModel* model_;
};

test_support::TempDirectory* GTCRNTest::directory_ = nullptr;
GTCRNModel* GTCRNTest::model_ = nullptr;

TEST_F(GTCRNTest, LoadVariants) {
    // The error field holds the full text expected from error_of, which yields "<no error>" when
    // the callable throws nothing.
    struct Case {
        const char* name;
        model_writers::GTCRNWriterOptions options;
        std::string error;
    };
    // The outcome depends on which tensor is absent: without the slope of decoder block 4 loading
    // succeeds, while without that of block 3 it stops and names the tensor.
    const std::vector<Case> cases = {
        {"no_last_slope", {1, {"decoder.de_convs.4.act.weight"}, false, false}, "<no error>"},
        {"no_decoder3_slope", {1, {"decoder.de_convs.3.act.weight"}, false, false},
         "missing tensor: decoder.de_convs.3.act.weight"},
        {"plain_decoder", {1, {}, true, false}, "missing tensor: decoder.de_convs.0.point_conv1.__stream_weight"},
        {"extra", {1, {}, false, true}, "<no error>"},
    };
    const std::vector<float> reference = first_frame_output(model());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = variant(c.name, c.options);
        // Declared outside the lambda so that a successful load is still there for the output
        // comparison below.
        GTCRNModel loaded;
        EXPECT_EQ(error_of([&] { loaded = GTCRNModel::load_from_safetensors(path); }), c.error);
        // Neither the unread slope nor extra tensors change anything.
        if (c.error == "<no error>") {
            EXPECT_EQ(first_frame_output(loaded), reference);
        }
    }
}

TEST_F(GTCRNTest, HandlesAndStates) {
    GTCRNModel first = GTCRNModel::load_from_safetensors(checkpoint());
    const GTCRNModel second = GTCRNModel::load_from_safetensors(checkpoint());
    // Two loads of one file must not share a state or a back end; the handles are independent even
    // though their outputs are equal.
    ASSERT_NE(first.state, second.state);
    EXPECT_NE(first.state->backend.get(), second.state->backend.get());
    EXPECT_EQ(first.state->checkpoint_path, checkpoint().string());
    EXPECT_EQ(first_frame_output(first), first_frame_output(second));

    // A session keeps the state alive after its model is gone.
    auto session = first.create_streaming_session();
    // Moving takes the state out of first, which stays a valid object whose calls report that it
    // is not initialized.
    GTCRNModel moved(std::move(first));
    EXPECT_EQ(error_of([&] { first.create_streaming_session(); }), "GTCRN model is not initialized");
    EXPECT_EQ(error_of([&] { first.denoise_mono_16k({0.1f, 0.2f}); }), "GTCRN model is not initialized");
    // The same emptied model gives a different text here, which fixes the order of the checks: an
    // empty waveform is reported before a missing state.
    EXPECT_EQ(error_of([&] { first.denoise_mono_16k({}); }), "GTCRN waveform input is empty");
    // This drops the last model handle to the state, since first gave its own up in the move. From
    // here the session is the one holder left in this test.
    moved = GTCRNModel();
    std::vector<float> out;
    session->process_stft_frame(test_frame(0), out);
    EXPECT_EQ(out, first_frame_output(second));

    EXPECT_EQ(error_of([] { GTCRNModel m(nullptr); }), "GTCRN model requires state");
    EXPECT_EQ(error_of([] { GTCRNStreamingSession s(nullptr); }), "GTCRN streaming session requires model state");
}

// The torch script in tools/fixtures/gtcrn runs the same three frames through a reference
// implementation over the same checkpoint.
TEST_F(GTCRNTest, FrameGraphMatchesReference) {
    const auto fixture =
        engine::io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/gtcrn/gtcrn_reference.json");
    // JSON numbers are read as doubles and narrowed to float, the precision the session works in.
    const auto values = [](const engine::io::json::Value& array) {
        std::vector<float> out;
        for (const auto& v : array.as_array()) out.push_back(static_cast<float>(v.as_number()));
        return out;
    };
    auto session = model().create_streaming_session();
    const auto& frames = fixture.require("frames").as_array();
    // Stopping here matters because the loop below runs over whatever the fixture holds, and a
    // shorter file would otherwise pass with fewer frames checked.
    ASSERT_EQ(frames.size(), 3u);
    // One session runs through the frames in order, so a wrong cache after one frame also disturbs
    // the frames after it.
    for (std::size_t t = 0; t < frames.size(); ++t) {
        SCOPED_TRACE(t);
        const std::vector<float> input = values(frames[t].require("input"));
        std::vector<float> out;
        session->process_stft_frame(input, out);
        EXPECT_LT(max_difference(out, values(frames[t].require("output"))), 1e-4f);
        const Caches& caches = *session->session_state();
        // Comparing the recurrent caches after each frame shows which one drifts first, and the
        // index in the message names it.
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_LT(max_difference(caches.tra_caches[i], values(frames[t].require("tra").as_array()[i])), 1e-4f) << i;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_LT(max_difference(caches.inter_caches[i], values(frames[t].require("inter").as_array()[i])), 1e-4f) << i;
        }
    }
    // The last frame's conv caches hold the newest steps of all three frames.
    const Caches& caches = *session->session_state();
    // Unlike the other caches, these are stored once at the top level of the fixture, so they can
    // be compared only after the loop has ended.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_LT(max_difference(caches.conv_caches[i], values(fixture.require("conv").as_array()[i])), 1e-4f) << i;
    }
}

TEST_F(GTCRNTest, FrameGraphRun) {
    auto session = model().create_streaming_session();
    std::vector<float> first;
    std::vector<float> second;
    session->process_stft_frame(test_frame(1), first);
    // The same frame goes in twice, so a difference between the outputs can come only from the
    // caches.
    session->process_stft_frame(test_frame(1), second);
    ASSERT_EQ(first.size(), kGTCRNFrameFloats);
    EXPECT_GT(peak(first), 0.0f);
    EXPECT_NE(first, second);  // the first run filled the caches

    // Silence stays silent whatever the caches hold.
    std::vector<float> silent;
    // Two non-zero frames have already passed through this session, so the exact zeros expected
    // here are not just the effect of a fresh state.
    session->process_stft_frame(std::vector<float>(kGTCRNFrameFloats, 0.0f), silent);
    ASSERT_EQ(silent.size(), kGTCRNFrameFloats);
    EXPECT_EQ(peak(silent), 0.0f);

    // A short cache fails at its write; nothing is computed and no cache changes.
    Caches& caches = *session->state;
    // The graph is run on copies. The session's own caches stay as they were and serve below as
    // the expected values for tra and inter.
    auto conv = caches.conv_caches;
    auto tra = caches.tra_caches;
    auto inter = caches.inter_caches;
    // One value short: BuildingBlocks gives the first encoder block a cache of 16 channels * 2
    // steps * 33 bins = 1056. After this resize conv no longer equals the session's copy, so it
    // needs its own snapshot.
    conv[0].resize(1055);
    const auto conv_before = conv;
    // The 7.0 fill is a marker: if the failed run wrote even part of its output, the last
    // comparison would show it.
    std::vector<float> out(kGTCRNFrameFloats, 7.0f);
    const std::vector<float> frame = test_frame(2);
    EXPECT_NE(error_of([&] { caches.frame_graph->run(frame.data(), conv, tra, inter, out.data()); }), "<no error>");
    EXPECT_EQ(conv, conv_before);
    EXPECT_EQ(tra, caches.tra_caches);
    EXPECT_EQ(inter, caches.inter_caches);
    EXPECT_EQ(out, std::vector<float>(kGTCRNFrameFloats, 7.0f));
}

TEST_F(GTCRNTest, SessionErrorsAndReset) {
    auto session = model().create_streaming_session();
    std::vector<float> out;
    session->process_stft_frame(test_frame(0), out);
    // Taken after a real frame, so the comparisons below would notice a refused call that reset
    // the caches as well as one that advanced them.
    const auto before = session->session_state()->conv_caches;
    const std::vector<float> frame = test_frame(1);
    // The pointer form reports a null output, and below a null input, with the same text as a
    // session that has lost its state.
    EXPECT_EQ(error_of([&] { session->process_stft_frame(frame.data(), nullptr); }),
              "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_of([&] { session->process_stft_frame(nullptr, out.data()); }),
              "GTCRN streaming session is not initialized");
    EXPECT_EQ(session->session_state()->conv_caches, before);
    // A frame needs 257 bins * 2 = 514 values; 513 is the nearest size that must be refused.
    EXPECT_EQ(error_of([&] { session->process_stft_frame(std::vector<float>(513), out); }),
              "GTCRN streaming frame must hold 514 values, got 513");
    EXPECT_EQ(session->session_state()->conv_caches, before);

    // After a reset the session runs exactly as a fresh one.
    const auto run_sequence = [](GTCRNStreamingSession& s) {
        std::vector<float> all;
        std::vector<float> frame_out;
        for (int t = 0; t < 3; ++t) {
            s.process_stft_frame(test_frame(t), frame_out);
            all.insert(all.end(), frame_out.begin(), frame_out.end());
        }
        return all;
    };
    // The session has already processed a frame, so equality with a new session holds only if the
    // reset clears what that frame left in the caches.
    session->reset();
    EXPECT_EQ(run_sequence(*session), run_sequence(*model().create_streaming_session()));

    // The move empties the object but does not destroy it: the pointer still refers to a live
    // session, so the two calls below are valid and report the missing state.
    GTCRNStreamingSession moved(std::move(*session));
    EXPECT_EQ(error_of([&] { session->reset(); }), "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_of([&] { session->process_stft_frame(frame.data(), out.data()); }),
              "GTCRN streaming session is not initialized");
    moved.process_stft_frame(frame.data(), out.data());
}

// Two sessions on one two-thread back end computing at once give the serial results.
TEST_F(GTCRNTest, ConcurrentSessionsShareOneBackEnd) {
    // The offset gives the sessions different input, frames 0 to 3 and 5 to 8. With equal input,
    // caches mixed up between the sessions could go unnoticed.
    const auto run_frames = [](GTCRNStreamingSession& s, int offset) {
        std::vector<float> all;
        std::vector<float> out;
        for (int t = 0; t < 4; ++t) {
            s.process_stft_frame(test_frame(t + offset), out);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    };
    const std::vector<float> serial_a = run_frames(*model().create_streaming_session(), 0);
    const std::vector<float> serial_b = run_frames(*model().create_streaming_session(), 5);

    engine::core::BackendConfig config;
    config.threads = 2;
    const GTCRNModel shared = GTCRNModel::load_from_safetensors(checkpoint(), config);
    auto a = shared.create_streaming_session();
    auto b = shared.create_streaming_session();
    std::vector<float> result_a;
    std::vector<float> result_b;
    // The worker writes only result_b and this thread only result_a. Both may be read after the
    // join, not before it.
    std::thread worker([&] { result_b = run_frames(*b, 5); });
    result_a = run_frames(*a, 0);
    worker.join();
    // The serial results come from the suite's model with its default configuration, so the
    // comparison also spans two back-end settings and allows a small tolerance.
    EXPECT_LT(max_difference(result_a, serial_a), 1e-5f);
    EXPECT_LT(max_difference(result_b, serial_b), 1e-5f);
}

// The whole-file road reproduced by hand: STFT, the frame loop on a fresh session, ISTFT.
std::vector<float> frame_loop(const GTCRNModel& model, const std::vector<float>& samples, std::int64_t& frames) {
    std::vector<float> window(512);
    for (std::size_t i = 0; i < window.size(); ++i) {
        // This is the square root of a periodic Hann window: 0 at i = 0, about 0.707 at 128 and 1
        // at 256. Squares 256 samples apart add up to 1, which suits using it for both analysis
        // and synthesis at that hop. The max keeps a tiny negative rounding result from becoming
        // NaN under the root.
        window[i] = std::sqrt(std::max(0.0f, 0.5f - 0.5f * std::cos((static_cast<float>(i) * 6.2831855f) *
                                                                      (1.0f / 512.0f))));
    }
    STFTConfig config;
    config.n_fft = 512;
    config.hop_length = 256;
    config.win_length = 512;
    config.center = true;
    const auto length = static_cast<std::int64_t>(samples.size());
    const AudioTensor spectrum = STFT{}.compute_complex(samples, window, 1, length, config, 1);
    frames = spectrum.shape.at(2);
    auto session = model.create_streaming_session();
    std::vector<float> enhanced(spectrum.data.size());
    std::vector<float> in(514);
    std::vector<float> out(514);
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t k = 0; k < 257; ++k) {
            // The spectrum is stored bin by bin with the frames of a bin side by side, while the
            // session wants the bins of one frame side by side. With 63 frames, bin 2 of frame 5
            // is read from 2 * (2 * 63 + 5) = 262 and goes to 4.
            in[2 * k] = spectrum.data[2 * (k * frames + t)];
            in[2 * k + 1] = spectrum.data[2 * (k * frames + t) + 1];
        }
        session->process_stft_frame(in.data(), out.data());
        for (std::int64_t k = 0; k < 257; ++k) {
            // The same index as in the gathering loop, so each enhanced bin returns to the place
            // its input came from.
            enhanced[2 * (k * frames + t)] = out[2 * k];
            enhanced[2 * (k * frames + t) + 1] = out[2 * k + 1];
        }
    }
    // Passing the original length makes the result as long as the input, even when that is not a
    // multiple of the hop.
    return ISTFT{}.compute(enhanced, window, 1, 257, frames, length, config, 1).data;
}

TEST_F(GTCRNTest, WholeFileDenoising) {
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // With centred frames the count is 1 + samples / 256, rounded down: 16000 gives 63, 256 gives
    // 2 and 255 gives 1. The last two lie on either side of the step to a second frame.
    for (const Case c : {Case{16000, 63}, Case{256, 2}, Case{255, 1}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> input = signal(c.samples);
        const MonoAudio result = model().denoise_mono_16k(input);
        EXPECT_EQ(result.sample_rate, 16000);
        ASSERT_EQ(result.samples.size(), c.samples);
        std::int64_t frames = 0;
        EXPECT_LT(max_difference(result.samples, frame_loop(model(), input, frames)), 1e-6f);
        EXPECT_EQ(frames, c.frames);
        // A second call on the same model must repeat the samples exactly, so nothing may carry
        // over from one waveform to the next.
        EXPECT_EQ(model().denoise_mono_16k(input).samples, result.samples);
    }
    EXPECT_EQ(peak(model().denoise_mono_16k(std::vector<float>(3000, 0.0f)).samples), 0.0f);

    // One sample cannot be reflected: it is padded with zeros instead.
    const MonoAudio single = model().denoise_mono_16k({0.25f});
    ASSERT_EQ(single.samples.size(), 1u);
    EXPECT_TRUE(std::isfinite(single.samples[0]));
}

// A tiny graph on the model's back end: inputs written, outputs read back.
class BlockGraph {
public:
    explicit BlockGraph(const GTCRNModelState& state) : state_(state) {
        // The last argument turns off data allocation, so the 16 MiB hold tensor and graph
        // descriptions only. Tensor memory comes from the back end in compute().
        context_.reset(ggml_init({16 * 1024 * 1024, nullptr, true}));
        ctx = {context_.get(), "gtcrn.test", state.backend_type};
    }
    TensorValue input(std::initializer_list<std::int64_t> dims, std::vector<float> values) {
        TensorValue v = engine::core::make_tensor(ctx, GGML_TYPE_F32, TensorShape::from_dims(dims));
        // The tensor has no memory yet, so its values are kept here until compute() has allocated
        // the buffer.
        inputs_.emplace_back(v, std::move(values));
        return v;
    }
    std::vector<std::vector<float>> compute(const std::vector<TensorValue>& outputs) {
        ggml_cgraph* graph = ggml_new_graph_custom(context_.get(), 65536, false);
        for (const TensorValue& v : outputs) ggml_build_forward_expand(graph, v.tensor);
        // This gives memory to the tensors created in the context so far, so building must be
        // finished before it, and the input writes must follow it. Tensors get their own storage
        // rather than sharing it, so outputs can still be read after the run.
        buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), state_.backend.get()));
        for (const auto& [tensor, values] : inputs_) engine::core::write_tensor_f32(tensor, values);
        EXPECT_EQ(ggml_backend_graph_compute(state_.backend.get(), graph), GGML_STATUS_SUCCESS);
        std::vector<std::vector<float>> result;
        for (const TensorValue& v : outputs) result.push_back(engine::core::read_tensor_f32(v.tensor));
        return result;
    }
    engine::core::ModuleBuildContext ctx;

private:
    const GTCRNModelState& state_;
    // Members are destroyed in reverse order, so the buffer is released before the context that
    // holds its tensors.
    engine::core::GgmlContextPtr context_;
    engine::core::BackendBufferPtr buffer_;
    std::vector<std::pair<TensorValue, std::vector<float>>> inputs_;
};

TEST_F(GTCRNTest, BuildingBlocks) {
    const GTCRNModelState& state = *model().state;
    BlockGraph g(state);
    const TensorValue x = g.input({1, 1, 1, 3}, {1.0f, 2.0f, 3.0f});
    const TensorValue sfe = sfe_freq(g.ctx, x);
    EXPECT_EQ(sfe.shape, TensorShape::from_dims({1, 3, 1, 3}));

    const TensorValue bins33 = g.input({1, 16, 1, 33}, signal(16 * 33));
    // Each step turns n bins into 2 * n - 1: 33 becomes 65, and 65 becomes 129.
    const TensorValue up65 = conv_transpose2d_freq_stride2(g.ctx, bins33, state.decoder_conv_blocks[0].conv);
    const TensorValue up129 = conv_transpose2d_freq_stride2(g.ctx, up65, state.decoder_conv_blocks[1].conv);
    EXPECT_EQ(up65.shape, TensorShape::from_dims({1, 16, 1, 65}));
    EXPECT_EQ(up129.shape, TensorShape::from_dims({1, 2, 1, 129}));

    // A copy, so the shared model keeps its group count. The 16 input channels cannot be split
    // into 3 groups, and the error comes while the graph is being built.
    Conv2dLayer three_groups = state.encoder_conv_blocks[1].conv;
    three_groups.groups = 3;
    EXPECT_EQ(error_of([&] { conv2d_grouped(g.ctx, bins33, three_groups); }), "GTCRN grouped conv shape mismatch");

    // Two conv caches (dilation 1): the new cache is the old second step, then the new step.
    const std::vector<float> cache_a = signal(2 * 16 * 33);
    // The same values in reverse order: the two block runs below then differ in their convolution
    // history and in nothing else.
    std::vector<float> cache_b(cache_a.rbegin(), cache_a.rend());
    const TensorValue tra = g.input({1, 16}, std::vector<float>(16, 0.0f));
    const TensorValue ones = g.input({1, 16}, std::vector<float>(16, 1.0f));
    const GTBlockResult a = gt_block(g.ctx, bins33, g.input({1, 16, 2, 33}, cache_a), tra, ones,
                                     state.encoder_gt_blocks[0], false);
    const GTBlockResult b = gt_block(g.ctx, bins33, g.input({1, 16, 2, 33}, cache_b), tra, ones,
                                     state.encoder_gt_blocks[0], false);

    // Reversed, the first step (the last position) is one step from the initial state.
    const std::vector<float> sequence = signal(3 * 16);
    const TensorValue seq = g.input({1, 3, 16}, sequence);
    const TensorValue zeros = g.input({1, 8}, std::vector<float>(8, 0.0f));
    const TensorValue ones4 = g.input({1, 4}, std::vector<float>(4, 1.0f));
    const GroupedGruWeights& reverse = state.dpgrnn_blocks[0].intra_rnn_reverse;
    const TensorValue reversed = grouped_gru_sequence(g.ctx, seq, zeros, ones4, reverse, true);
    // Only the third step is fed, the 16 values from offset 32. With a single step the direction
    // makes no difference, so the forward setting can stand in for the reversed one.
    const TensorValue last_only = grouped_gru_sequence(
        g.ctx, g.input({1, 1, 16}, std::vector<float>(sequence.begin() + 32, sequence.end())), zeros, ones4, reverse,
        false);

    const auto out = g.compute({sfe, up129, a.conv_cache, b.conv_cache, reversed, last_only});
    // The three channels hold the lower neighbour, the bin itself and the upper neighbour, with 0
    // beyond either edge: 0 1 2, then 1 2 3, then 2 3 0.
    EXPECT_EQ(out[0], (std::vector<float>{0, 1, 2, 1, 2, 3, 2, 3, 0}));
    EXPECT_EQ(out[1].size(), 2u * 129u);
    const std::size_t step = 16 * 33;
    for (std::size_t c = 0; c < 16; ++c) {
        for (std::size_t f = 0; f < 33; ++f) {
            // The cache is laid out as channel, step, bin. For channel 1 and bin 4 the old second
            // step is at 3 * 33 + 4 = 103 and must move to the first step at 2 * 33 + 4 = 70.
            const std::size_t old_at = (c * 2 + 1) * 33 + f;
            const std::size_t new0 = (c * 2) * 33 + f;
            const std::size_t new1 = (c * 2 + 1) * 33 + f;
            ASSERT_EQ(out[2][new0], cache_a[old_at]);
            ASSERT_EQ(out[3][new0], cache_b[old_at]);
            // The newest step comes from the current input alone, so it has to match although the
            // two histories differ.
            ASSERT_EQ(out[2][new1], out[3][new1]);
        }
    }
    EXPECT_EQ(out[2].size(), 2 * step);
    ASSERT_EQ(out[4].size(), 24u);
    // Three steps of 8 outputs stay in input order, so the step processed first in reverse is at
    // the end, from 16 on. The first 8 values have two more steps behind them and must differ.
    EXPECT_EQ(std::vector<float>(out[4].begin() + 16, out[4].end()), out[5]);
    EXPECT_NE(std::vector<float>(out[4].begin(), out[4].begin() + 8), out[5]);
}

}  // namespace
