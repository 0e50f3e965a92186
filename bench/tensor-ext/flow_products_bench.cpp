// The flow decoders' matrix products and convolutions by shape, at 1, 4 and 8 threads: GFLOP/s (a
// multiply-add counts two), the share of the same run's multiply-add peak at that thread count (for
// the q8_0 products, whose sums run on 8-bit dot instructions, the share of the same run's 8-bit
// dot peak instead, marked "dot"), and the ratio to OpenBLAS sgemm on the same shape and threads in
// the same run. OpenBLAS is looked up
// at run time (libopenblas.so.0, Debian's libopenblas0-pthread) and only anchors the figures: without
// it the ratio column stays empty. It runs the kernels it picks for this processor (the environment's
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset in this process before it loads), and the run
// prints which (openblas_get_corename).
//
// Each shape is frames x outputs x inputs (M x N x K): the frames of a guided step (two batch
// elements) through a linear of the S3Gen estimator, of the CosyVoice3 DiT, of the S3 speech
// tokenizer's encoder (its frames are tokens), or a generic size.
// Products run as the engine builds them: ggml_mul_mat with f32, f16 or q8_0 weights (the DiT's
// linears), the CPU frame linear over f32 weights laid out as the engine loads them (the
// estimator's linears on the CPU), the estimator's feed-forward as its one CPU node and as the two
// frame-linear nodes it replaces (both linears, anchored on OpenBLAS's two products), and the direct convolution of three taps (the estimator's
// causal convolutions, whose OpenBLAS anchor is the same product over three stacked taps,
// without the copy into columns it would need). A figure is the best of --runs timed runs (after
// one untimed), so a shared machine's load shows less; the load average is printed with the table.
//
// At more than one thread each figure is also given as the thread scaling: its rate over the
// thread count times the same form's rate at one thread (when 1 is in the list). A product under
// half of the peak's share is marked: "load" when the load average at that table left fewer idle
// cores than its threads (other processes took the cores it counted on), "-" when it did not (a
// product to look into).
//
// --shape keeps the shapes whose names start with NAME, --form the forms whose names hold FORM
// (e.g. --shape dit600 --form q8_0).
//
// A run computes a graph of --chain copies of the product node (1 by default), each reading the
// same operands into its own output, and a figure is its time over the copies. With one node a run
// also pays the pool's start: its threads have gone idle between runs, and each must be woken (tens
// of microseconds on a virtual machine); within a chain they go from node to node as in a model's
// step.
//
//   bench_tensor_ext_flow_products [--threads 1,4,8] [--runs N] [--shape NAME] [--form FORM] [--chain N]

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/models/int8_dot_peak.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-products.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
    const char* name;
    std::int64_t m;  // frames
    std::int64_t n;  // outputs
    std::int64_t k;  // inputs (per tap)
    int taps;        // 1: a linear; 3: a causal convolution; 0: a feed-forward (n wide, k hidden)
};

const Shape kShapes[] = {
    {"generic", 800, 1024, 1024, 1},
    {"generic", 800, 256, 1024, 1},
    {"generic", 800, 1024, 4096, 1},
    {"s3gen qkv", 800, 1536, 256, 1},
    {"s3gen attn-out", 800, 256, 512, 1},
    {"s3gen ff-up", 800, 1024, 256, 1},
    {"s3gen ff-down", 800, 256, 1024, 1},
    // both feed-forward linears as the estimator runs them on the CPU, one node
    {"s3gen ffn", 800, 256, 1024, 0},
    // a 2 s streaming chunk's frames: few column panels, so few items fill them
    {"s3gen 2s ff-up", 200, 1024, 256, 1},
    {"s3gen 2s ff-down", 200, 256, 1024, 1},
    {"s3gen 2s ffn", 200, 256, 1024, 0},
    // and its causal convolutions: two batch elements of 100 frames, the last tile of each 4 frames
    {"s3gen 2s conv-in", 200, 256, 320, 3},
    {"s3gen 2s conv-skip", 200, 256, 512, 3},
    {"s3gen 2s conv", 200, 256, 256, 3},
    {"s3gen conv-in", 800, 256, 320, 3},
    {"s3gen conv-skip", 800, 256, 512, 3},
    {"s3gen conv", 800, 256, 256, 3},
    {"dit qkv", 800, 3072, 1024, 1},
    {"dit attn-out", 800, 1024, 1024, 1},
    {"dit ff-up", 800, 2048, 1024, 1},
    {"dit ff-down", 800, 1024, 2048, 1},
    // a guided step over 600 frames (a 12 s request's DiT)
    {"dit600 qkv", 1200, 3072, 1024, 1},
    {"dit600 attn-out", 1200, 1024, 1024, 1},
    {"dit600 ff-up", 1200, 2048, 1024, 1},
    {"dit600 ff-down", 1200, 1024, 2048, 1},
    // the S3 speech tokenizer's encoder over a 10 s reference (250 tokens) and a 6 s prompt (150):
    // f32 weights of 6.5 to 26 MB per product, read whole by every run
    {"s3tok qkv", 250, 3840, 1280, 1},
    {"s3tok attn-out", 250, 1280, 1280, 1},
    {"s3tok ff-up", 250, 5120, 1280, 1},
    {"s3tok ff-down", 250, 1280, 5120, 1},
    {"s3tok 6s ff-up", 150, 5120, 1280, 1},
    {"s3tok 6s ff-down", 150, 1280, 5120, 1},
};

// cblas_sgemm and openblas_set_num_threads, when the library is there, with the kernels OpenBLAS
// picks for this processor: OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which these machines set for
// other programs and which OpenBLAS reads once as it loads, are unset in this process first (a
// core type of Haswell ran the AVX2 kernels on an AVX-512 processor, at 0.6 of the speed).
struct OpenBlas {
    using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                           int);
    using SetThreads = void (*)(int);
    using CoreName = char* (*)();
    Sgemm sgemm = nullptr;
    SetThreads set_threads = nullptr;
    std::string kernel = "unknown";  // openblas_get_corename
    std::string environment;         // what the two variables held, for the report
    bool loaded_before = false;      // loaded already: its kernel was chosen under the environment

    OpenBlas() {
        for (const char* variable : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"}) {
            if (const char* value = std::getenv(variable)) {
                environment += std::string(environment.empty() ? "" : ", ") + variable + "=" + value;
                unsetenv(variable);
            }
        }
        for (const char* name : {"libopenblas.so.0", "libopenblas.so"}) {
            if (void* resident = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
                loaded_before = true;
                dlclose(resident);
            }
            void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) continue;
            sgemm = reinterpret_cast<Sgemm>(dlsym(library, "cblas_sgemm"));
            set_threads = reinterpret_cast<SetThreads>(dlsym(library, "openblas_set_num_threads"));
            if (sgemm != nullptr && set_threads != nullptr) {
                if (const auto core_name = reinterpret_cast<CoreName>(dlsym(library, "openblas_get_corename"))) {
                    kernel = core_name();
                }
                return;
            }
            sgemm = nullptr;
        }
    }
    bool found() const { return sgemm != nullptr; }

    // y[m][n] = x[m][k] . w[n][k]: row-major, the weight transposed, as ggml's layouts store them.
    void product(int threads, const Shape& s, const std::vector<float>& x, const std::vector<float>& w,
                 std::vector<float>& y) const {
        constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
        set_threads(threads);
        const int k = static_cast<int>(s.k * s.taps);
        sgemm(kRowMajor, kNoTrans, kTrans, static_cast<int>(s.m), static_cast<int>(s.n), k, 1.0f, x.data(), k,
              w.data(), k, 0.0f, y.data(), static_cast<int>(s.n));
    }

    // A feed-forward's two products (taps 0): x[m][n] through w[k][n] into hidden[m][k], then through
    // w2[n][k] into y[m][n].
    void feed_forward(int threads, const Shape& s, const std::vector<float>& x, const std::vector<float>& w,
                      const std::vector<float>& w2, std::vector<float>& hidden, std::vector<float>& y) const {
        product(threads, {s.name, s.m, s.k, s.n, 1}, x, w, hidden);
        product(threads, {s.name, s.m, s.n, s.k, 1}, hidden, w2, y);
    }
};

// Best seconds of `runs` timed calls after an untimed one.
double best_seconds(int runs, const std::function<void()>& call) {
    call();
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const Clock::time_point start = Clock::now();
        call();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void fill_random(ggml_tensor* t, std::mt19937& random, float bound = 1.0f) {
    std::uniform_real_distribution<float> value(-bound, bound);
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
    for (float& v : values) v = value(random);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        return;
    }
    std::vector<std::uint8_t> bytes(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// `chain` product nodes of the shape, as the engine builds them, on their own CPU graph: each reads
// the same operands into its own output.
class ProductGraph {
public:
    enum class Form { mul_mat, mul_mat_bias, mul_mat_bias_gelu, frame_linear, normed_frame_linear, conv, feed_forward, feed_forward_two_nodes };

    ProductGraph(const Shape& s, Form form, ggml_type weight_type, int chain)
        : backend_(ggml_backend_cpu_init()), chain_(chain) {
        const ggml_init_params params{(16 + 8 * static_cast<std::size_t>(chain)) * ggml_tensor_overhead() +
                                          ggml_graph_overhead(),
                                      nullptr, true};
        context_.reset(ggml_init(params));
        ggml_context* ctx = context_.get();
        // each operand with the bound of its uniform values
        std::vector<std::pair<ggml_tensor*, float>> operands;
        const auto operand = [&](ggml_type type, std::int64_t a, std::int64_t b, std::int64_t c, float bound = 1.0f) {
            operands.emplace_back(ggml_new_tensor_3d(ctx, type, a, b, c), bound);
            return operands.back().first;
        };
        // the frame linear's weight as the engine loads it: laid out as the tiles' panels where the
        // outputs allow, else transposed [inputs, outputs]
        const auto frame_linear_weight = [&](std::int64_t in, std::int64_t out, float bound = 1.0f) {
            const std::int64_t width = ggml_cpu_frame_linear_panel_width(out);
            if (width > 0) return operand(GGML_TYPE_F32, width, in, out / width, bound);
            return operand(GGML_TYPE_F32, out, in, 1, bound);
        };
        graph_ = ggml_new_graph(ctx);
        switch (form) {
            case Form::mul_mat:
            case Form::mul_mat_bias:
            case Form::mul_mat_bias_gelu: {
                ggml_tensor* w = operand(weight_type, s.k, s.n, 1);
                ggml_tensor* x = operand(GGML_TYPE_F32, s.k, s.m, 1);
                ggml_tensor* bias = form != Form::mul_mat ? operand(GGML_TYPE_F32, s.n, 1, 1) : nullptr;
                for (int c = 0; c < chain; ++c) {
                    ggml_tensor* out = ggml_mul_mat(ctx, w, x);
                    if (bias != nullptr) out = ggml_add(ctx, out, bias);
                    if (form == Form::mul_mat_bias_gelu) out = ggml_gelu(ctx, out);
                    ggml_build_forward_expand(graph_, out);
                }
                break;
            }
            case Form::frame_linear: {
                // the estimator's CPU linear
                ggml_tensor* wt = frame_linear_weight(s.k, s.n);
                ggml_tensor* x = operand(GGML_TYPE_F32, s.k, s.m, 1);
                for (int c = 0; c < chain; ++c) {
                    ggml_build_forward_expand(graph_, ggml_cpu_frame_linear(ctx, x, wt, nullptr, nullptr, false));
                }
                break;
            }
            case Form::normed_frame_linear: {
                // the estimator's CPU linear after a layer norm of its frames, in one node (its query,
                // key and value projection and its first feed-forward linear), over two batch elements
                ggml_tensor* wt = frame_linear_weight(s.k, s.n);
                ggml_tensor* x = operand(GGML_TYPE_F32, s.k, s.m / 2, 2);
                ggml_tensor* scale = operand(GGML_TYPE_F32, s.k, 1, 1);
                ggml_tensor* shift = operand(GGML_TYPE_F32, s.k, 1, 1);
                for (int c = 0; c < chain; ++c) {
                    ggml_build_forward_expand(
                        graph_, ggml_cpu_frame_linear_normed(ctx, x, scale, shift, 1e-5f, wt, nullptr, nullptr, false, 0, 0));
                }
                break;
            }
            case Form::feed_forward:
            case Form::feed_forward_two_nodes: {
                // the estimator's feed-forward on the CPU: the norm, the wide linear with its bias and
                // GELU, the narrow one with its bias and the residual, over two batch elements; the
                // weights of a standard deviation of 1/sqrt(inputs), as a trained layer's, so the GELU
                // sees values of about unit spread (its cost depends on their range)
                ggml_tensor* x = operand(GGML_TYPE_F32, s.n, s.m / 2, 2);
                ggml_tensor* scale = operand(GGML_TYPE_F32, s.n, 1, 1);
                ggml_tensor* shift = operand(GGML_TYPE_F32, s.n, 1, 1);
                ggml_tensor* up = frame_linear_weight(s.n, s.k, std::sqrt(3.0f / static_cast<float>(s.n)));
                ggml_tensor* up_bias = operand(GGML_TYPE_F32, s.k, 1, 1);
                ggml_tensor* down = frame_linear_weight(s.k, s.n, std::sqrt(3.0f / static_cast<float>(s.k)));
                ggml_tensor* down_bias = operand(GGML_TYPE_F32, s.n, 1, 1);
                for (int c = 0; c < chain; ++c) {
                    if (form == Form::feed_forward) {
                        ggml_build_forward_expand(graph_, ggml_cpu_frame_feed_forward(ctx, x, scale, shift, 1e-5f, up,
                                                                                      up_bias, down, down_bias));
                    } else {
                        // the same steps as the two frame-linear nodes they are without the fusion
                        ggml_tensor* hidden =
                            ggml_cpu_frame_linear_normed(ctx, x, scale, shift, 1e-5f, up, up_bias, nullptr, true, 0, 0);
                        ggml_build_forward_expand(graph_, ggml_cpu_frame_linear(ctx, hidden, down, down_bias, x, false));
                    }
                }
                break;
            }
            case Form::conv: {
                // two batch elements of m / 2 frames, padded on the left by the kernel
                ggml_tensor* w = operand(GGML_TYPE_F32, s.taps, s.k, s.n);
                ggml_tensor* x = operand(GGML_TYPE_F32, s.m / 2, s.k, 2);
                ggml_tensor* bias = operand(GGML_TYPE_F32, s.n, 1, 1);
                for (int c = 0; c < chain; ++c) ggml_build_forward_expand(graph_, ggml_cpu_conv_1d_direct(ctx, w, x, bias, 1, s.taps - 1));
                break;
            }
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx, backend_.get()));
        std::mt19937 random(11);
        for (const auto& [t, bound] : operands) fill_random(t, random, bound);
    }

    // Seconds per node: the best run over the chain's nodes.
    double seconds(int threads, int runs) {
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        return best_seconds(runs, [this] { ggml_backend_graph_compute(backend_.get(), graph_); }) / chain_;
    }

private:
    ggml_backend_ptr backend_;
    int chain_;
    ggml_context_ptr context_;
    ggml_backend_buffer_ptr buffer_;
    ggml_cgraph* graph_ = nullptr;
};

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) values.push_back(std::max(1, std::atoi(item.c_str())));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> thread_counts{1, 4, 8};
    int runs = 5;
    std::string only;
    std::string only_form;
    int chain = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") {
            thread_counts = parse_list(argv[i + 1]);
        } else if (flag == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--shape") {
            only = argv[i + 1];
        } else if (flag == "--form") {
            only_form = argv[i + 1];
        } else if (flag == "--chain") {
            chain = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr,
                         "usage: bench_tensor_ext_flow_products [--threads 1,4,8] [--runs N] [--shape NAME] "
                         "[--form FORM] [--chain N]\n");
            return 2;
        }
    }
    const OpenBlas blas;
    if (!blas.found()) {
        std::printf("OpenBLAS not found (libopenblas.so.0): no anchor column\n");
    } else {
        std::printf("OpenBLAS kernel %s, chosen with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset (the environment "
                    "had %s)%s\n",
                    blas.kernel.c_str(), blas.environment.empty() ? "neither" : blas.environment.c_str(),
                    blas.loaded_before ? "; but the library was loaded before they were unset: its kernel follows them"
                                       : "");
    }
    // the panel tiles' vector width: 1 would mean this build's kernels run a float at a time
    std::printf("f32 lanes per vector %d, panel tiles %lld lanes wide\n", ggml_cpu_f32_lane_width(),
                static_cast<long long>(ggml_cpu_frame_linear_panel_width(1024)));

    struct Form {
        const char* name;
        ProductGraph::Form form;
        ggml_type type;
    };
    const Form linear_forms[] = {
        {"mul_mat f32", ProductGraph::Form::mul_mat, GGML_TYPE_F32},
        {"mul_mat f16", ProductGraph::Form::mul_mat, GGML_TYPE_F16},
        {"mul_mat q8_0", ProductGraph::Form::mul_mat, GGML_TYPE_Q8_0},
        // with the bias and GELU the DiT's linears have after them (the rate counts the product only)
        {"q8_0 +bias", ProductGraph::Form::mul_mat_bias, GGML_TYPE_Q8_0},
        {"q8_0 +bias+gelu", ProductGraph::Form::mul_mat_bias_gelu, GGML_TYPE_Q8_0},
        {"frame linear f32", ProductGraph::Form::frame_linear, GGML_TYPE_F32},
        {"normed linear f32", ProductGraph::Form::normed_frame_linear, GGML_TYPE_F32},
    };
    const Form conv_forms[] = {{"conv f32", ProductGraph::Form::conv, GGML_TYPE_F32}};
    const Form feed_forward_forms[] = {{"feed-forward f32", ProductGraph::Form::feed_forward, GGML_TYPE_F32},
                                       {"two nodes f32", ProductGraph::Form::feed_forward_two_nodes, GGML_TYPE_F32}};

    // Each shape and form's rate at one thread, in table order, for the scaling column.
    std::vector<double> one_thread;
    const double cores = static_cast<double>(std::thread::hardware_concurrency());
    for (const int threads : thread_counts) {
        const double fma_peak = bench_support::measure_fma_peak(threads);
        const double dot_peak = bench_support::measure_int8_dot_peak(threads);
        double load[1] = {0.0};
        getloadavg(load, 1);
        std::printf("\n%d thread%s: multiply-add peak %.0f GFLOP/s, 8-bit dot peak %.0f GOP/s, load %.2f; best of %d "
                    "runs of %d node%s\n",
                    threads, threads == 1 ? "" : "s", fma_peak, dot_peak, load[0], runs, chain, chain == 1 ? "" : "s");
        std::printf("  %-18s %-18s %-17s %8s %10s %9s %8s %8s\n", "shape", "M x N x K", "form", "GFLOP/s", "peak",
                    "OpenBLAS", "ratio", "scaling");
        std::size_t row = 0;
        for (const Shape& s : kShapes) {
            if (std::string(s.name).rfind(only, 0) != 0) continue;
            // a feed-forward is two products of m x n x k
            const double flop = 2.0 * static_cast<double>(s.m * s.n * s.k * (s.taps == 0 ? 2 : s.taps));
            double blas_rate = 0.0;
            if (blas.found()) {
                std::mt19937 random(5);
                std::uniform_real_distribution<float> value(-1.0f, 1.0f);
                const std::int64_t taps = std::max(1, s.taps);
                std::vector<float> x(static_cast<std::size_t>(s.m * (s.taps == 0 ? s.n : s.k * taps)));
                std::vector<float> w(static_cast<std::size_t>(s.n * s.k * taps));
                std::vector<float> y(static_cast<std::size_t>(s.m * s.n));
                for (float& v : x) v = value(random);
                for (float& v : w) v = value(random);
                if (s.taps == 0) {
                    std::vector<float> w2(w.size());
                    std::vector<float> hidden(static_cast<std::size_t>(s.m * s.k));
                    for (float& v : w2) v = value(random);
                    blas_rate = flop / best_seconds(runs, [&] { blas.feed_forward(threads, s, x, w, w2, hidden, y); }) / 1e9;
                } else {
                    blas_rate = flop / best_seconds(runs, [&] { blas.product(threads, s, x, w, y); }) / 1e9;
                }
            }
            char dims[32];
            std::snprintf(dims, sizeof(dims), "%lldx%lldx%lld%s", static_cast<long long>(s.m),
                          static_cast<long long>(s.n), static_cast<long long>(s.k),
                          s.taps == 3 ? "x3" : s.taps == 0 ? " x2" : "");
            const auto forms = [&]() -> std::vector<Form> {
                if (s.taps == 1) return {std::begin(linear_forms), std::end(linear_forms)};
                if (s.taps == 3) return {std::begin(conv_forms), std::end(conv_forms)};
                return {std::begin(feed_forward_forms), std::end(feed_forward_forms)};
            };
            for (const Form& f : forms()) {
                if (std::string(f.name).find(only_form) == std::string::npos) continue;
                ProductGraph graph(s, f.form, f.type, chain);
                const double rate = flop / graph.seconds(threads, runs) / 1e9;
                const bool on_dot = f.type == GGML_TYPE_Q8_0 && dot_peak > 0.0;
                const double peak = on_dot ? dot_peak : fma_peak;
                if (threads == 1) one_thread.push_back(rate);
                char scaling[16] = "";
                if (threads > 1 && row < one_thread.size()) {
                    std::snprintf(scaling, sizeof(scaling), "%.0f%%", 100.0 * rate / (threads * one_thread[row]));
                }
                ++row;
                const char* mark = rate >= 0.5 * peak ? "" : load[0] > cores - threads ? "load" : "-";
                std::printf("  %-18s %-18s %-17s %8.0f %5.0f%%%s %9.0f %7.2fx %8s %s\n", s.name, dims, f.name, rate,
                            100.0 * rate / peak, on_dot ? " dot" : "    ", blas_rate,
                            blas_rate > 0.0 ? rate / blas_rate : 0.0, scaling, mark);
            }
        }
    }
    return 0;
}
