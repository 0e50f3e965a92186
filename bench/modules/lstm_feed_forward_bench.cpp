// The unrolled LSTM sequence (about 25 graph nodes per step, views included) and the gated feed-forward block.
// LSTMSequence: graph construction and computation for 50, 200 and 800 steps, the computation
// next to torch's CPU nn.LSTM on the same input and weights in the same run (counters torch_ms
// and ratio). GatedFeedForward at hidden 1024 / intermediate 3072 over one token, where the
// three weight matrices are read once per computation: counter weight_GBps is their bytes over
// the computation time, for F32, F16 and Q8_0 weights. No thresholds yet.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/modules/module_bench_harness.h"
#include "engine/modules/feedforward/feed_forward_modules.h"
#include "engine/modules/recurrent/lstm_modules.h"

namespace engine::modules {
namespace {

using bench::input;
using bench::noise;
using core::TensorShape;
using core::TensorValue;

constexpr std::int64_t kFeatures = 64;
constexpr std::int64_t kHidden = 128;
// Each length listed here gets a generated sequence, a torch case, a build row and a compute row.
// build_lstm looks the sequence up with at(), so a step count missing from this list throws.
constexpr std::int64_t kSteps[] = {50, 200, 800};

// Room for the nodes and views of every step.
std::size_t lstm_nodes(std::int64_t steps) { return static_cast<std::size_t>(64 + 40 * steps); }

// Values shared by the ggml graph and the torch case, so both compute on the same numbers. The
// weights use nn.LSTM's layout, the four gates stacked along the rows: weight_ih is 4 * 128 = 512
// rows of 64, or 32768 floats, and weight_hh is 512 rows of 128.
struct LSTMInputs {
    std::map<std::int64_t, std::vector<float>> sequence;
    std::vector<float> weight_ih = noise(static_cast<std::size_t>(4 * kHidden * kFeatures), 11, 0.1f);
    std::vector<float> weight_hh = noise(static_cast<std::size_t>(4 * kHidden * kHidden), 12, 0.1f);
    std::vector<float> bias_ih = noise(static_cast<std::size_t>(4 * kHidden), 13, 0.1f);
    std::vector<float> bias_hh = noise(static_cast<std::size_t>(4 * kHidden), 14, 0.1f);
    // Serves as both the initial hidden and the initial cell state. The torch case lists no state,
    // and nn.LSTM starts from zeros when given none.
    std::vector<float> zeros = std::vector<float>(static_cast<std::size_t>(kHidden), 0.0f);

    LSTMInputs() {
        for (const std::int64_t steps : kSteps) {
            sequence[steps] = noise(static_cast<std::size_t>(steps * kFeatures), 10);
        }
    }
};

// Generated on first use and kept until the process exits, because torch_times hands out pointers
// into it.
const LSTMInputs& lstm_inputs() {
    static const LSTMInputs shared;
    return shared;
}

// Key that ties a compute row to its torch time: torch_times registers the case under this name
// and BM_LSTMSequenceCompute asks for the same one, such as "lstm_200".
std::string lstm_name(std::int64_t steps) { return "lstm_" + std::to_string(steps); }

const std::map<std::string, double>& torch_times(int threads) {
    return bench::cached_torch_times(threads, [] {
        const LSTMInputs& in = lstm_inputs();
        std::vector<bench::TorchCase> cases;
        for (const std::int64_t steps : kSteps) {
            const std::string name = lstm_name(steps);
            // For 50 steps the case string reads "lstm lstm_50 50 64 128": kind, name, steps,
            // features, hidden size. The sizes come from the constants the graph uses, so changing
            // one changes both sides.
            cases.push_back({"lstm " + name + " " + std::to_string(steps) + " " + std::to_string(kFeatures) + " " +
                                 std::to_string(kHidden),
                             name,
                             {{".input", &in.sequence.at(steps)},
                              {".weight_ih", &in.weight_ih},
                              {".weight_hh", &in.weight_hh},
                              {".bias_ih", &in.bias_ih},
                              {".bias_hh", &in.bias_hh}}});
        }
        return cases;
    });
}

// Used by both LSTM benchmarks, so the graph whose construction is timed is the one that is
// computed. Only the output sequence is returned; a graph expanded from it holds just the nodes
// that the sequence depends on.
TensorValue build_lstm(core::ModuleBuildContext& context, bench::Uploads& uploads, std::int64_t steps) {
    const LSTMInputs& in = lstm_inputs();
    const LSTMSequenceWeights weights{
        input(context, uploads, TensorShape::from_dims({4 * kHidden, kFeatures}), in.weight_ih),
        input(context, uploads, TensorShape::from_dims({4 * kHidden, kHidden}), in.weight_hh),
        input(context, uploads, TensorShape::from_dims({4 * kHidden}), in.bias_ih),
        input(context, uploads, TensorShape::from_dims({4 * kHidden}), in.bias_hh)};
    const TensorValue x = input(context, uploads, TensorShape::from_dims({steps, kFeatures}), in.sequence.at(steps));
    const TensorValue h0 = input(context, uploads, TensorShape::from_dims({1, kHidden}), in.zeros);
    const TensorValue c0 = input(context, uploads, TensorShape::from_dims({1, kHidden}), in.zeros);
    return LSTMSequenceModule({kFeatures, kHidden}).build(context, x, h0, c0, weights).sequence;
}

// Node construction and the forward expansion of a fresh graph; no allocation, no computation.
void BM_LSTMSequenceBuild(benchmark::State& state) {
    const std::int64_t steps = state.range(0);
    const std::size_t nodes = lstm_nodes(steps);
    // Room for tensor descriptors and the graph itself, without tensor data, since no_alloc is
    // set. For 50 steps lstm_nodes gives 64 + 40 * 50 = 2064 entries, for 800 steps 32064.
    ggml_init_params params{.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    std::size_t graph_nodes = 0;
    for (auto _ : state) {
        // A new context per iteration, so no iteration adds to the tensors of an earlier one. Its
        // creation and release therefore count in the measured time.
        core::GgmlContextPtr ctx(ggml_init(params));
        core::ModuleBuildContext context;
        context.ggml = ctx.get();
        // build_lstm needs somewhere to queue its uploads; this benchmark never runs them, as its
        // tensors have no data.
        bench::Uploads uploads;
        const TensorValue out = build_lstm(context, uploads, steps);
        // The capacity and the gradient flag must match those given to ggml_graph_overhead_custom
        // above, or the context's size no longer fits the graph.
        ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), nodes, false);
        ggml_build_forward_expand(graph, out.tensor);
        // Read inside the loop because the graph is freed with its context at the end of the
        // iteration.
        graph_nodes = static_cast<std::size_t>(ggml_graph_n_nodes(graph));
    }
    state.counters["nodes"] = static_cast<double>(graph_nodes);
    state.counters["nodes_per_step"] = static_cast<double>(graph_nodes) / static_cast<double>(steps);
}

void BM_LSTMSequenceCompute(benchmark::State& state) {
    // Argument 0 is the thread count here, unlike in the build benchmark, where it is the step
    // count.
    const std::int64_t steps = state.range(1);
    bench::run(
        state, core::BackendType::cpu, torch_times, lstm_name(steps),
        [&](core::ModuleBuildContext& context, bench::Uploads& uploads) { return build_lstm(context, uploads, steps); },
        lstm_nodes(steps));
}

constexpr std::int64_t kFFHidden = 1024;
constexpr std::int64_t kFFInner = 3072;
constexpr ggml_type kWeightTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0};

struct FeedForwardInputs {
    std::vector<float> token = noise(static_cast<std::size_t>(kFFHidden), 20);
    std::vector<float> gate = noise(static_cast<std::size_t>(kFFInner * kFFHidden), 21, 0.02f);
    std::vector<float> up = noise(static_cast<std::size_t>(kFFInner * kFFHidden), 22, 0.02f);
    std::vector<float> down = noise(static_cast<std::size_t>(kFFHidden * kFFInner), 23, 0.02f);
};

// Must outlive each queued upload, since weight() keeps a reference to these vectors instead of a
// copy.
const FeedForwardInputs& ff_inputs() {
    static const FeedForwardInputs shared;
    return shared;
}

// A weight of any type: quantised types are quantised on the host by ggml's reference quantiser.
TensorValue weight(core::ModuleBuildContext& context, bench::Uploads& uploads, std::int64_t rows, std::int64_t columns,
                   const std::vector<float>& values, ggml_type type) {
    if (!ggml_is_quantized(type)) {
        return input(context, uploads, TensorShape::from_dims({rows, columns}), values, type);
    }
    const TensorValue value = core::make_tensor(context, type, TensorShape::from_dims({rows, columns}));
    // The data is written later by this callback, as ggml_backend_tensor_set needs a tensor that
    // already has a buffer. `values` is captured by reference, so passing a temporary vector would
    // leave it dangling.
    uploads.push_back([value, &values, type, rows, columns] {
        // Quantised rows are whole blocks, so `columns` must be a multiple of the block size. Q8_0
        // packs 32 values into 34 bytes: 1024 columns take 1088 bytes.
        std::vector<std::uint8_t> bytes(ggml_row_size(type, columns) * static_cast<std::size_t>(rows));
        ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, columns, nullptr);
        ggml_backend_tensor_set(value.tensor, bytes.data(), 0, bytes.size());
    });
    return value;
}

void BM_GatedFeedForward(benchmark::State& state) {
    const ggml_type type = kWeightTypes[state.range(1)];
    const FeedForwardInputs& in = ff_inputs();
    const double ms =
        bench::run(state, core::BackendType::cpu, torch_times, "",
                   [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
                       GatedFeedForwardWeights weights;
                       weights.gate = {weight(context, uploads, kFFInner, kFFHidden, in.gate, type), {}, false};
                       weights.up = {weight(context, uploads, kFFInner, kFFHidden, in.up, type), {}, false};
                       // Projects back from 3072 to 1024, so rows and columns are swapped against
                       // gate and up.
                       weights.down = {weight(context, uploads, kFFHidden, kFFInner, in.down, type), {}, false};
                       const TensorValue x = input(context, uploads, TensorShape::from_dims({1, kFFHidden}), in.token);
                       const GatedFeedForwardConfig config{
                           .hidden_size = kFFHidden, .intermediate_size = kFFInner, .activation = 1};
                       return GatedFeedForwardModule(config).build(context, x, weights);
                   });
    // Counts down as if it were shaped like the other two, which gives the same size because bytes
    // grow linearly with whole blocks. F32: 3 * 4096 * 3072 = 37748736 bytes; Q8_0: 3 * 1088 *
    // 3072 = 10027008.
    const double bytes = 3.0 * static_cast<double>(ggml_row_size(type, kFFHidden)) * static_cast<double>(kFFInner);
    // Milliseconds to seconds, then decimal gigabytes: F32 weights read in 1 ms would give about
    // 37.7.
    state.counters["weight_GBps"] = bytes / (ms * 1e-3) / 1e9;
    // The row's own name shows the type only as an index into kWeightTypes.
    state.SetLabel(ggml_type_name(type));
}

void build_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"steps"});
    for (const std::int64_t steps : kSteps) {
        b->Arg(steps);
    }
    b->Unit(benchmark::kMillisecond);
}

// One thread: a step's nodes are a few hundred floats each, so more threads only add barriers.
void compute_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "steps"});
    for (const std::int64_t steps : kSteps) {
        b->Args({1, steps});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void ff_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "type"});
    for (const int threads : {1, 8}) {
        // Passes the index, which BM_GatedFeedForward reads as range(1); a type added to
        // kWeightTypes gets its rows without a change here.
        for (int type = 0; type < static_cast<int>(std::size(kWeightTypes)); ++type) {
            b->Args({threads, type});
        }
    }
    // Wall time, because the library's default processor time covers the main thread only and
    // would miss work done by other threads.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LSTMSequenceBuild)->Apply(build_args);
BENCHMARK(BM_LSTMSequenceCompute)->Apply(compute_args);
BENCHMARK(BM_GatedFeedForward)->Apply(ff_args);

}  // namespace
}  // namespace engine::modules

BENCHMARK_MAIN();
