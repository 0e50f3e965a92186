// One DiT forward at a CosyVoice3-like size (input 320 = latent 80 + two frame conditions and one
// speaker vector of 80, output 80, hidden 1024, feed-forward 2048, 22 blocks of 16 heads of 64,
// two position convolutions of kernel 31 in 16 groups, batch 2, T = 500 frames) with random
// weights stored F32 and F16: milliseconds per forward through the fused attention and through the
// general path (forced by an all-ones value mask), at 1, 4 and 8 threads, and the ratio to the
// torch reference (float32) on the same input in the same run (skipped with a note without
// /usr/bin/python3 and torch).
//
//   bench_modules_dit_bench [--quick] [--layers N] [--frames T] [--threads N]
//   (--quick: 2 blocks, 8 threads, no torch)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/dit/dit_module.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "tests/support/model_writers/dit_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;
using core::TensorShape;
using core::TensorValue;

// Uses the steady clock, so an adjustment of the system time during a run cannot distort the
// result.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Host copies of the model's float inputs. `main` writes them to disk for torch and passes the
// same vectors to `forward_ms`, so both sides compute on identical values.
struct BenchInputs {
    std::vector<float> latent, frame_0, frame_1, vector_0, time;
};

// Writes raw floats in the machine's byte order without a header, so the reader has to know the
// shape. The temporary stream closes at the end of the statement, which leaves the file complete
// before another process opens it.
void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Returns torch's milliseconds, or -1.0 when there is no interpreter, no pipe or no number in the
// output. The weights, the case description and the input files must already be in `dir`.
double torch_ms(const std::filesystem::path& dir, int threads) {
    if (!std::filesystem::exists("/usr/bin/python3")) return -1.0;
    // Standard error is discarded, so a Python without torch shows up only as missing output,
    // which the scan below turns into -1.0.
    const std::string command = "/usr/bin/python3 " + std::string(QUILLMARSH_BENCH_MODULES_DIR) + "/dit_torch.py " +
                                (dir / "dit.safetensors").string() + " " + (dir / "case.json").string() + " " +
                                dir.string() + " " + std::to_string(threads) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1.0;
    double ms = -1.0;
    if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1.0;
    // Waits for the child to exit, so torch is not still using the cores when the next measurement
    // starts.
    pclose(pipe);
    return ms;
}

// Milliseconds per forward (mean of two after a warm-up) of one build.
double forward_ms(const model_writers::DitTestCase& test_case, const modules::DitWeights& weights,
                  const BenchInputs& values, bool general_path, int threads) {
    const std::int64_t batch = test_case.inputs.batch;
    const std::int64_t frames = test_case.inputs.frames;
    // Each measurement gets its own backend, so no thread setting carries over from the previous
    // one.
    core::BackendPtr backend = core::init_backend({core::BackendType::cpu, 0, threads, ""});
    core::set_backend_threads(backend.get(), threads);
    // Limits the graph and sizes the context's memory. The graph created below has to use the same
    // number, or the memory reserved here would not match it.
    constexpr std::size_t nodes = 16384;
    // With `no_alloc` the context holds only tensor descriptions and the graph. The tensors get
    // their data memory from the graph allocator later, so nothing can be written to them while
    // the graph is being built.
    ggml_init_params params{.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    core::GgmlContextPtr ctx(ggml_init(params));
    core::ModuleBuildContext context;
    context.ggml = ctx.get();
    // Remembers which host vector belongs to which tensor until there is memory to write to. It
    // stores pointers, so the vectors must outlive the last run.
    std::vector<std::pair<TensorValue, const std::vector<float>*>> uploads;
    const auto input = [&](const TensorShape& shape, const std::vector<float>& data) {
        TensorValue value = core::make_tensor(context, GGML_TYPE_F32, shape);
        ggml_set_input(value.tensor);
        uploads.emplace_back(value, &data);
        return value;
    };
    modules::DitForwardInputs in;
    in.latent = input(TensorShape::from_dims({batch, frames, 80}), values.latent);
    in.frame_conditions = {input(TensorShape::from_dims({batch, frames, 80}), values.frame_0),
                           input(TensorShape::from_dims({batch, frames, 80}), values.frame_1)};
    in.vector_conditions = {input(TensorShape::from_dims({batch, 80}), values.vector_0)};
    in.time_features = input(TensorShape::from_dims({batch, 256}), values.time);
    // Integer positions do not fit the list of float uploads, so this tensor is created by hand
    // and written separately in `write_inputs`.
    in.positions = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({frames}));
    ggml_set_input(in.positions.tensor);
    // Declared outside the `if` because `uploads` keeps a pointer to it; inside, it would be
    // destroyed before the first write.
    const std::vector<float> ones(static_cast<std::size_t>(batch * frames), 1.0f);
    if (general_path) {
        // One value per batch row and frame, so 2 * 500 = 1000 ones at the default size. Since
        // they mask nothing out, the work differs by path and not by content.
        in.value_mask = input(TensorShape::from_dims({batch, 1, frames, 1}), ones);
    }
    const TensorValue out = modules::DitModule(test_case.config).build(context, in, weights, nullptr);
    // Marks the result so that the allocator does not give its memory to another node.
    ggml_set_output(out.tensor);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), nodes, false);
    ggml_build_forward_expand(graph, out.tensor);
    ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get()));
    // From here on the tensors have addresses. Writing inputs before this call would have no
    // memory to go to.
    ggml_gallocr_alloc_graph(allocator, graph);
    std::vector<std::int32_t> positions(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i);
    // A run may leave its inputs' memory to later nodes: the inputs are written again before
    // every run, outside the timing.
    const auto write_inputs = [&] {
        for (const auto& [value, data] : uploads) core::write_tensor_float(value, *data);
        core::write_tensor_i32(in.positions, positions);
    };
    // An untimed run, so that one-time costs such as first touching the memory stay out of the
    // mean.
    write_inputs();
    ggml_backend_graph_compute(backend.get(), graph);
    double ms = 0.0;
    for (int i = 0; i < 2; ++i) {
        write_inputs();
        const Clock::time_point start = Clock::now();
        ggml_backend_graph_compute(backend.get(), graph);
        // Adds half of each run: 800 ms and 820 ms give 400 + 410 = 810 ms.
        ms += ms_since(start) / 2.0;
    }
    // The allocator is a raw handle and needs an explicit free, whereas the context and backend
    // are released by their owners.
    ggml_gallocr_free(allocator);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::int64_t layers = 22;
    std::int64_t frames = 500;
    int threads = 0;  // 0: 1, 4 and 8 (8 alone with --quick)
    // Flags apply in order: "--quick --layers 4" runs 4 blocks, "--layers 4 --quick" runs 2. A
    // flag that needs a value but comes last falls through to the usage message and exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quick") {
            quick = true;
            layers = 2;
        } else if (flag == "--layers" && i + 1 < argc) {
            layers = std::stoll(argv[++i]);
        } else if (flag == "--frames" && i + 1 < argc) {
            frames = std::stoll(argv[++i]);
        } else if (flag == "--threads" && i + 1 < argc) {
            threads = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_modules_dit_bench [--quick] [--layers N] [--frames T] [--threads N]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
    const model_writers::DitTestCase test_case = model_writers::dit_benchmark_case(layers, frames);
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_dit_bench");
    std::filesystem::create_directories(dir);
    Clock::time_point start = Clock::now();
    model_writers::write_dit_weights(dir / "dit.safetensors", test_case);
    std::ofstream(dir / "case.json") << model_writers::dit_test_case_json(test_case) << "\n";
    std::printf(
        "DiT: in 320, out 80, hidden 1024, ffn 2048, %lld blocks, 16 heads of 64, position convs 2 x k31/g16,"
        " batch %lld, T = %lld frames; random weights written in %.1f s\n",
        static_cast<long long>(layers), static_cast<long long>(test_case.inputs.batch), static_cast<long long>(frames),
        ms_since(start) / 1000.0);

    // Batch times frames, 2 * 500 = 1000 by default, so the latent and each frame condition hold
    // 80,000 floats. The speaker vector and the time features have one row per batch entry
    // instead.
    const std::int64_t rows = test_case.inputs.batch * frames;
    model_writers::SeededValues draw(5);
    // The list is evaluated left to right from one generator, so the order of the fields
    // determines which values each receives.
    BenchInputs values{draw.uniform(rows * 80, 1.0f), draw.uniform(rows * 80, 1.0f), draw.uniform(rows * 80, 1.0f),
                       draw.uniform(test_case.inputs.batch * 80, 1.0f),
                       draw.uniform(test_case.inputs.batch * 256, 1.0f)};
    // The five files have to exist before `torch_ms` is called further down, since it passes the
    // script only their directory.
    write_floats(dir / "latent.f32", values.latent);
    write_floats(dir / "frame_0.f32", values.frame_0);
    write_floats(dir / "frame_1.f32", values.frame_1);
    write_floats(dir / "vector_0.f32", values.vector_0);
    write_floats(dir / "time.f32", values.time);

    const assets::TensorSourcePtr source = assets::open_tensor_source(dir / "dit.safetensors");
    // Used for holding weights, apart from the backends that compute in `forward_ms`. It is
    // declared outside the loop so that it outlives both stores.
    core::BackendPtr weight_backend = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    // An explicit --threads wins over --quick, which in turn replaces the default list with 8
    // alone.
    const std::vector<int> thread_counts = threads > 0 ? std::vector<int>{threads}
                                           : quick     ? std::vector<int>{8}
                                                       : std::vector<int>{1, 4, 8};
    // -1.0 stands for "no reference" and stays in place with --quick.
    std::vector<double> torch(thread_counts.size(), -1.0);
    if (!quick) {
        // Torch is measured once per thread count. Its float32 time does not depend on our storage
        // type or attention path, so by default three runs serve as the reference for twelve rows.
        for (std::size_t t = 0; t < thread_counts.size(); ++t) torch[t] = torch_ms(dir, thread_counts[t]);
    }
    for (const auto storage : {assets::TensorStorageType::f32, assets::TensorStorageType::f16}) {
        // Lives for one iteration, so the F32 weights are released before the F16 ones are loaded.
        core::BackendWeightStore store(weight_backend.get(), core::BackendType::cpu, "dit.bench.weights",
                                       core::kDefaultWeightStoreBytes);
        start = Clock::now();
        const modules::DitWeights weights = modules::load_dit_weights(store, *source, test_case.config, test_case.names,
                                                                      storage, core::BackendType::cpu);
        // Comes before the first forward, which reads these weights, and inside the span reported
        // as loading time.
        store.upload();
        const char* storage_name = storage == assets::TensorStorageType::f32 ? "f32" : "f16";
        std::printf("weights %s loaded in %.1f s\n", storage_name, ms_since(start) / 1000.0);
        for (std::size_t t = 0; t < thread_counts.size(); ++t) {
            for (const bool general : {false, true}) {
                const double ms = forward_ms(test_case, weights, values, general, thread_counts[t]);
                std::printf("%s  %-7s attention  threads=%d  %9.1f ms/forward", storage_name,
                            general ? "general" : "fused", thread_counts[t], ms);
                if (quick) {
                    std::printf("\n");
                } else if (torch[t] > 0.0) {
                    // A ratio above 1 means slower than torch: 900 ms against 600 ms prints 1.500.
                    // The test for a positive time keeps the -1.0 marker out of the division.
                    std::printf("  torch %9.1f ms  ratio %.3f\n", torch[t], ms / torch[t]);
                } else {
                    std::printf("  (torch reference skipped: no /usr/bin/python3 with torch)\n");
                }
            }
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
