// The chunk runtime on the real v5 model against ONNX Runtime (committed reference), and its
// state, context and graph handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/vad/silero/silero_vad_runtime.h"
#include "ggml-cpu.h"
#include "tests/engine/models/vad/silero/silero_test_support.h"

namespace {

using engine::assets::TensorStorageType;
using engine::models::silero_vad::load_silero_weights_cached;
using engine::models::silero_vad::SileroRuntime;

// The chunk runtime is run on real 16 kHz weights and held against committed ONNX Runtime results,
// then against itself. The parameterised suite repeats the reference comparison for each weight
// storage type, and the fixture tests cover how context, recurrent state and the per-batch graph
// behave between calls. Audio goes in as chunks of 512 samples, each scored with the last 64
// samples of the chunk before it and the state left by it. Results therefore depend on the order
// of calls, and tests that replay a signal reset the runtime first.
constexpr std::int32_t kRate = 16000;

std::shared_ptr<const engine::models::silero_vad::SileroWeights> real_weights() {
    return load_silero_weights_cached(silero_test::real_model_dir() / "silero_vad_16k.safetensors");
}

// Reports the largest deviation once instead of one failure per element, which keeps a bad
// conversion readable.
void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                     const std::string& what) {
    // The loop indexes both vectors by the size of the first, so unequal sizes must stop here. The
    // assertion leaves only this helper, and the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0.0f;
    for (std::size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::abs(actual[i] - expected[i]));
    EXPECT_LE(worst, tolerance) << what;
}

// The reference state is [2, batch, 128]: hidden states, then cell states.
std::vector<float> state_part(const std::vector<float>& state, int part) {
    // For a batch of 2 the state has 2 x 2 x 128 = 512 values, so half is 256: part 0 takes values
    // 0 to 255 and part 1 takes 256 to 511.
    const auto half = state.size() / 2;
    return std::vector<float>(state.begin() + part * half, state.begin() + (part + 1) * half);
}

struct StorageCase {
    TensorStorageType storage;
    // Bounds the probabilities and, where compare_state is set, both halves of the state as well.
    float tolerance;
    bool compare_state;  // the cell state is unbounded: F16 weights move it by several 1e-2
    const char* name;
};

class SileroReferenceTest : public ::testing::TestWithParam<StorageCase> {};

TEST_P(SileroReferenceTest, EveryCommittedSignalMatchesOnnxRuntime) {
    auto context = silero_test::cpu_context();
    // One runtime scores all the signals in turn, so audio_forward has to begin each of them from
    // cleared state. Anything left over would spoil every signal after the first.
    SileroRuntime runtime(real_weights(), context, GetParam().storage);
    for (const auto& entry : silero_test::reference().require("single").as_array()) {
        const std::string file = entry.require("file").as_string();
        const std::vector<float> signal = silero_test::read_signal(file);
        // Checks that the audio on disk has the length the reference was made from, so that a
        // changed file is not mistaken for a fault in the model.
        ASSERT_EQ(static_cast<std::int64_t>(signal.size()), entry.require("samples").as_i64());
        const std::vector<float> probabilities =
            runtime.audio_forward(signal, 1, static_cast<std::int64_t>(signal.size()), kRate);
        expect_near_all(probabilities, silero_test::numbers(entry.require("probabilities")), GetParam().tolerance, file);
        if (!GetParam().compare_state) continue;
        const std::vector<float> state = silero_test::numbers(entry.require("state"));
        // The state compared is the one left after the signal's last chunk, where errors from all
        // earlier chunks have had a chance to build up.
        expect_near_all(runtime.hidden_state(), state_part(state, 0), GetParam().tolerance, file + " hidden");
        expect_near_all(runtime.cell_state(), state_part(state, 1), GetParam().tolerance, file + " cell");
    }
}

TEST_P(SileroReferenceTest, BatchOfTwoMatchesOnnxRuntime) {
    auto context = silero_test::cpu_context();
    SileroRuntime runtime(real_weights(), context, GetParam().storage);
    const auto& batch = silero_test::reference().require("batch");
    const std::int64_t samples = batch.require("samples").as_i64();
    // Items are laid end to end, all samples of the first and then all of the second, which is the
    // layout audio_forward expects for a batch.
    std::vector<float> waveform;
    for (const auto& item : batch.require("items").as_array()) {
        const std::vector<float> signal = silero_test::read_signal(item.require("file").as_string());
        const auto offset = item.require("offset").as_i64();
        // Each item is a slice of its own recording. All slices have the same number of samples
        // because a batch has only one length.
        waveform.insert(waveform.end(), signal.begin() + offset, signal.begin() + offset + samples);
    }
    const std::vector<float> probabilities = runtime.audio_forward(waveform, 2, samples, kRate);
    expect_near_all(probabilities, silero_test::numbers(batch.require("probabilities")), GetParam().tolerance, "batch");
    if (!GetParam().compare_state) return;
    const std::vector<float> state = silero_test::numbers(batch.require("state"));
    expect_near_all(runtime.hidden_state(), state_part(state, 0), GetParam().tolerance, "batch hidden");
    expect_near_all(runtime.cell_state(), state_part(state, 1), GetParam().tolerance, "batch cell");
}

// Native keeps the file's F32 weights and F32 convolution operands; F16 weights move the
// probabilities by about 1e-3. BF16 and Q8_0 are coarser still (seen: 2.2e-2 and 6.6e-2 at
// worst, on the sentence's onsets); their bounds only guard against a broken conversion.
INSTANTIATE_TEST_SUITE_P(WeightTypes, SileroReferenceTest,
                         ::testing::Values(StorageCase{TensorStorageType::native, 1e-4f, true, "native"},
                                           StorageCase{TensorStorageType::f16, 5e-3f, false, "f16"},
                                           StorageCase{TensorStorageType::bf16, 5e-2f, false, "bf16"},
                                           StorageCase{TensorStorageType::q8_0, 1e-1f, false, "q8_0"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// GoogleTest builds a new fixture object for every test, so each one starts with an unused
// runtime, without a graph or carried state.
class SileroRuntimeTest : public ::testing::Test {
protected:
    // Must stay above runtime_: members are initialised in order of declaration, and the runtime
    // is constructed from this context.
    engine::core::ExecutionContext context_ = silero_test::cpu_context();
    SileroRuntime runtime_{real_weights(), context_, TensorStorageType::native};
    std::vector<float> speech_ = silero_test::read_signal("speech_16k.wav");

    // Does no bounds check, so start + 512 must not exceed the length of the recording.
    std::vector<float> chunk_at(std::int64_t start) const {
        return std::vector<float>(speech_.begin() + start, speech_.begin() + start + 512);
    }
};

TEST_F(SileroRuntimeTest, ContextIsZerosFirstThenTheLastSamplesOfTheChunk) {
    runtime_.prepare(kRate);
    // There is no earlier audio before the first chunk, so its 64 context samples are zeros.
    EXPECT_EQ(runtime_.context(), std::vector<float>(64, 0.0f));
    const std::vector<float> chunk = chunk_at(16000);
    runtime_.infer_chunk(chunk, 1, kRate);
    // The context for the next chunk is samples 448 to 511 of this one.
    EXPECT_EQ(runtime_.context(), std::vector<float>(chunk.end() - 64, chunk.end()));
}

TEST_F(SileroRuntimeTest, ChunksInSequenceScoreAsTheWholeSignal) {
    // 40 chunks x 512 samples = 20480, a whole number of chunks, so no padding enters the
    // comparison.
    const std::int64_t samples = 40 * 512;
    const std::vector<float> head(speech_.begin(), speech_.begin() + samples);
    const std::vector<float> whole = runtime_.audio_forward(head, 1, samples, kRate);
    // audio_forward leaves its final state in the runtime. Without this reset the first chunk
    // below would continue from the end of the signal and score differently.
    runtime_.reset(1);
    for (std::int64_t k = 0; k < 40; ++k) {
        EXPECT_FLOAT_EQ(runtime_.infer_chunk(chunk_at(k * 512), 1, kRate)[0], whole[k]) << "chunk " << k;
    }
}

TEST_F(SileroRuntimeTest, GraphIsBuiltPerBatchSizeAndABatchChangeClearsTheState) {
    runtime_.prepare(kRate);
    // The graph's address is kept to show below that a second chunk of the same batch size does
    // not cause a rebuild.
    const auto* batch_one = runtime_.chunk_graph();
    ASSERT_NE(batch_one, nullptr);
    EXPECT_EQ(batch_one->batch, 1);
    const std::vector<float> chunk = chunk_at(20000);
    const float fresh = runtime_.infer_chunk(chunk, 1, kRate)[0];
    EXPECT_EQ(runtime_.chunk_graph(), batch_one);  // reused
    // Same samples, same batch, different score: only the carried state and context can account
    // for it.
    const float carried = runtime_.infer_chunk(chunk, 1, kRate)[0];
    EXPECT_NE(fresh, carried);  // the state went on

    std::vector<float> pair = chunk;
    pair.insert(pair.end(), chunk.begin(), chunk.end());
    // Going from batch 1 to 2 needs another graph and state of another size. The old state is
    // dropped, so both copies of the chunk score like the very first call.
    const std::vector<float> both = runtime_.infer_chunk(pair, 2, kRate);
    EXPECT_EQ(runtime_.chunk_graph()->batch, 2);
    EXPECT_EQ(runtime_.batch_size(), 2);
    ASSERT_EQ(both.size(), 2u);
    // Compared with a tolerance because the value was computed by a graph of another batch size.
    EXPECT_NEAR(both[0], fresh, 1e-6);  // from zeros again
    EXPECT_NEAR(both[1], fresh, 1e-6);
}

TEST_F(SileroRuntimeTest, OnlySixteenKilohertzIsAccepted) {
    for (const std::int32_t rate : {8000, 48000}) {
        EXPECT_EQ(silero_test::error_of([&] { runtime_.prepare(rate); }),
                  "Silero VAD 16k model only supports sample_rate=16000");
        // The rate is checked before anything is built, so a refused prepare() leaves no graph
        // behind.
        EXPECT_EQ(runtime_.chunk_graph(), nullptr);
    }
    // The rate is passed again on each call, so audio_forward has to refuse a wrong one itself and
    // cannot rely on prepare().
    EXPECT_THROW(runtime_.audio_forward(chunk_at(0), 1, 512, 8000), std::runtime_error);
}

TEST_F(SileroRuntimeTest, ShortSignalsArePaddedWithZerosToWholeChunks) {
    // 1000 samples need two chunks: the first takes 512, the second the remaining 488 and 24
    // zeros.
    const std::vector<float> signal(speech_.begin() + 16000, speech_.begin() + 17000);
    const std::vector<float> probabilities = runtime_.audio_forward(signal, 1, 1000, kRate);
    ASSERT_EQ(probabilities.size(), 2u);
    runtime_.reset(1);
    std::vector<float> second(signal.begin() + 512, signal.end());
    // Adds the 24 zeros by hand, so the chunk calls below see what audio_forward should have built
    // internally.
    second.resize(512, 0.0f);
    EXPECT_FLOAT_EQ(runtime_.infer_chunk({signal.begin(), signal.begin() + 512}, 1, kRate)[0], probabilities[0]);
    EXPECT_FLOAT_EQ(runtime_.infer_chunk(second, 1, kRate)[0], probabilities[1]);
    // No samples means no chunks, so the result is empty and not an error.
    EXPECT_TRUE(runtime_.audio_forward({}, 1, 0, kRate).empty());
}

TEST_F(SileroRuntimeTest, BatchedSignalsComeBackItemMajor) {
    // 1024 samples make exactly two chunks per item, enough to tell the two possible output orders
    // apart.
    const std::vector<float> first(speech_.begin() + 16000, speech_.begin() + 17024);
    const std::vector<float> second(speech_.begin() + 30000, speech_.begin() + 31024);
    std::vector<float> waveform = first;
    waveform.insert(waveform.end(), second.begin(), second.end());
    const std::vector<float> batched = runtime_.audio_forward(waveform, 2, 1024, kRate);
    const std::vector<float> alone_first = runtime_.audio_forward(first, 1, 1024, kRate);
    const std::vector<float> alone_second = runtime_.audio_forward(second, 1, 1024, kRate);
    ASSERT_EQ(batched.size(), 4u);
    // The order is item 0 chunk 0, item 0 chunk 1, item 1 chunk 0, item 1 chunk 1. Output grouped
    // by chunk would put the second item's first score at index 1.
    EXPECT_NEAR(batched[0], alone_first[0], 1e-6);
    EXPECT_NEAR(batched[1], alone_first[1], 1e-6);
    EXPECT_NEAR(batched[2], alone_second[0], 1e-6);
    EXPECT_NEAR(batched[3], alone_second[1], 1e-6);
}

// Sizes are checked against batch x samples: 512 values for a batch of 2 fall short of 1024, and
// 1000 values for two signals of 1000 fall short of 2000.
TEST_F(SileroRuntimeTest, SizeErrors) {
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[&] { runtime_.infer_chunk(std::vector<float>(511), 1, kRate); }, "Silero VAD chunk input size mismatch"},
        {[&] { runtime_.infer_chunk(std::vector<float>(512), 2, kRate); }, "Silero VAD chunk input size mismatch"},
        {[&] { runtime_.audio_forward(std::vector<float>(1000), 2, 1000, kRate); }, "Silero VAD waveform size mismatch"},
        {[&] { runtime_.ensure_chunk_graph(0); }, "Silero VAD chunk graph requires a positive batch size"},
    };
    for (const Case& c : cases) EXPECT_EQ(silero_test::error_of(c.call), c.message);
}

// The CPU back end reports an aborted computation as a failed status; the outputs then hold
// the previous chunk's values, which must not come back as this chunk's.
TEST(SileroRuntimeComputeTest, AFailedComputationRaisesInsteadOfReturningStaleValues) {
    auto context = silero_test::cpu_context();
    // The back end keeps the address of this flag, so it must outlive each computation that may
    // read it.
    bool abort = false;
    // The callback is a plain function pointer, so the lambda can capture nothing and reaches the
    // flag through the user pointer. Changing the flag later takes effect without registering
    // again.
    ggml_backend_cpu_set_abort_callback(context.backend(), [](void* flag) { return *static_cast<bool*>(flag); }, &abort);
    SileroRuntime runtime(real_weights(), context, TensorStorageType::native);
    runtime.prepare(kRate);
    const std::vector<float> speech = silero_test::read_signal("speech_16k.wav");
    const std::vector<float> chunk(speech.begin() + 16000, speech.begin() + 16512);
    // A successful chunk first fills the outputs with real values, which are what a missed failure
    // would hand back.
    runtime.infer_chunk(chunk, 1, kRate);
    const std::vector<float> hidden = runtime.hidden_state();
    abort = true;
    EXPECT_EQ(silero_test::error_of([&] { runtime.infer_chunk(chunk, 1, kRate); }), "Silero VAD graph compute failed");
    // The failed call must not advance the recurrent state either, so the hidden state still
    // equals the copy taken before it.
    EXPECT_EQ(runtime.hidden_state(), hidden);
    abort = false;
    // With the flag cleared the same runtime works again, so a failed computation does not force
    // callers to build a new one.
    EXPECT_NO_THROW(runtime.infer_chunk(chunk, 1, kRate));
}

}  // namespace
