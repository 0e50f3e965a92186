/*
 * Runs ggml graphs on a back end, through a prepared plan on the CPU and directly elsewhere, and
 * checks beforehand that a graph can run there. HostGraphPlan ties a plan to the back end that
 * must free it: prepare_host_graph_plan fills it, and compute_graph then prefers it to its own
 * arguments. The validators throw at the first offending node, the stricter one looking first at
 * weights held in the CPU's extra buffer types. Alongside these are a parallel buffer clear and a
 * probe that tells whether a buffer type suits a matrix weight.
 */
#include "engine/core/backend_graph.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/worker_threads.h"

namespace engine::core {

namespace {

std::string graph_label(std::optional<std::string_view> label) {
    return label ? std::string(*label) : std::string("graph");
}

std::string tensor_name(const ggml_tensor* tensor) {
    const char* name = ggml_get_name(tensor);
    return name != nullptr && name[0] != '\0' ? std::string(name) : std::string("<unnamed>");
}

// All unary operations share one op code, so the kind is appended, as in "UNARY/GELU"; otherwise
// the error would not tell which one is unsupported.
std::string op_name(const ggml_tensor* node) {
    std::string name = ggml_op_name(node->op);
    if (node->op == GGML_OP_UNARY) {
        name += "/";
        name += ggml_unary_op_name(ggml_get_unary_op(node));
    }
    return name;
}

void require_backend_and_graph(ggml_backend_t backend, ggml_cgraph* graph) {
    if (backend == nullptr || graph == nullptr) {
        throw std::runtime_error("Cannot validate backend graph support for null backend or graph");
    }
}

// A tensor without a buffer yields null, so one not yet allocated matches no extra buffer type.
ggml_backend_buffer_type_t buffer_type_of(const ggml_tensor* tensor) {
    return tensor != nullptr && tensor->buffer != nullptr ? ggml_backend_buffer_get_type(tensor->buffer) : nullptr;
}

}  // namespace

// Freeing goes through the stored back end, which must therefore outlive the plan.
HostGraphPlan::~HostGraphPlan() {
    reset();
}

// The source is left empty, so its destructor does not free the plan a second time.
HostGraphPlan::HostGraphPlan(HostGraphPlan&& other) noexcept
    : plan(std::exchange(other.plan, nullptr)), backend(std::exchange(other.backend, nullptr)) {}

HostGraphPlan& HostGraphPlan::operator=(HostGraphPlan&& other) noexcept {
    // Without this test a self-move would free the plan and then keep nothing.
    if (this != &other) {
        // Frees the plan held so far, which would leak if it were simply overwritten.
        reset();
        plan = std::exchange(other.plan, nullptr);
        backend = std::exchange(other.backend, nullptr);
    }
    return *this;
}

void HostGraphPlan::reset() {
    if (plan != nullptr && backend != nullptr) {
        ggml_backend_graph_plan_free(backend, plan);
    }
    plan = nullptr;
    backend = nullptr;
}

// The caller owns the result and frees it with free_backend_graph_plan on the same back end. Null
// is no error for a back end that is not the CPU: compute_backend_graph then computes the graph
// directly.
ggml_backend_graph_plan_t create_backend_graph_plan_if_host(ggml_backend_t backend, ggml_cgraph* graph) {
    if (backend == nullptr || graph == nullptr || !is_host_backend(backend)) {
        return nullptr;
    }
    return ggml_backend_graph_plan_create(backend, graph);
}

// The caller's handle is set to null, so a second call does nothing.
void free_backend_graph_plan(ggml_backend_t backend, ggml_backend_graph_plan_t& plan) {
    if (plan != nullptr) {
        ggml_backend_graph_plan_free(backend, plan);
        plan = nullptr;
    }
}

ggml_status compute_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, ggml_backend_graph_plan_t plan,
                                  std::string_view /*label*/) {
    if (backend == nullptr || graph == nullptr) {
        return GGML_STATUS_FAILED;
    }
    // A given plan decides what is computed. The graph must still be non-null but is not used, so
    // the plan has to be the one made from it.
    if (plan != nullptr) {
        return ggml_backend_graph_plan_compute(backend, plan);
    }
    return ggml_backend_graph_compute(backend, graph);
}

void clear_buffer(ggml_backend_buffer_t buffer, std::int32_t threads) {
    if (buffer == nullptr) {
        return;
    }
    // Pieces of a few huge pages: each worker's pieces are made by the system in bulk, and the
    // threads are started only where there are several pieces to share.
    constexpr std::size_t kPiece = std::size_t{8} << 20;
    const std::size_t size = ggml_backend_buffer_get_size(buffer);
    // The CPU buffer type's memory starts on its own alignment, so its base is where it starts and
    // [base, base + size) is all of it; other buffers are cleared by their back end.
    if (ggml_backend_buffer_get_type(buffer) != ggml_backend_cpu_buffer_type() || size < 2 * kPiece) {
        ggml_backend_buffer_clear(buffer, 0);
        return;
    }
    auto* base = static_cast<unsigned char*>(ggml_backend_buffer_get_base(buffer));
    // Rounds up so that the tail is covered: 20 MiB makes three pieces, the last of 4 MiB.
    const std::size_t pieces = (size + kPiece - 1) / kPiece;
    // A thread count below 1 becomes zero, which leaves the choice to resolve_worker_count.
    const std::size_t workers = resolve_worker_count(threads > 0 ? static_cast<std::size_t>(threads) : 0, pieces);
    run_parallel_chunks(
        pieces,
        [&](std::size_t piece) {
            // The pieces do not overlap, so the workers need no lock. The min stops the last piece
            // at the end of the buffer.
            const std::size_t begin = piece * kPiece;
            std::memset(base + begin, 0, std::min(kPiece, size - begin));
        },
        workers);
}

void prepare_host_graph_plan(const ExecutionContext& context, ggml_cgraph* graph, HostGraphPlan& plan) {
    // The old plan goes first, even when no new one is made; otherwise compute_graph would go on
    // running the previous graph.
    plan.reset();
    ggml_backend_t backend = context.backend();
    if (backend != nullptr && graph != nullptr && is_host_backend(backend)) {
        plan.plan = ggml_backend_graph_plan_create(backend, graph);
        // Stored even if ggml returned no plan. That is harmless, since reset and compute_graph
        // both require the plan itself to be set.
        plan.backend = backend;
    }
}

ggml_status compute_graph(const ExecutionContext& context, ggml_cgraph* graph, const HostGraphPlan& plan,
                          std::string_view /*label*/) {
    // The plan wins over the context and the graph, which are not looked at here. The tensors of
    // the planned graph must still be alive, and a changed graph needs a new
    // prepare_host_graph_plan.
    if (plan.plan != nullptr && plan.backend != nullptr) {
        return ggml_backend_graph_plan_compute(plan.backend, plan.plan);
    }
    ggml_backend_t backend = context.backend();
    if (backend == nullptr || graph == nullptr) {
        return GGML_STATUS_FAILED;
    }
    return ggml_backend_graph_compute(backend, graph);
}

void validate_backend_graph_supported(ggml_backend_t backend, ggml_cgraph* graph,
                                      std::optional<std::string_view> label) {
    require_backend_and_graph(backend, graph);
    const int n_nodes = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n_nodes; ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (node == nullptr || ggml_backend_supports_op(backend, node)) {
            continue;
        }
        throw std::runtime_error(graph_label(label) + " contains unsupported backend op '" + op_name(node) +
                                 "' at node " + std::to_string(i) + " tensor '" + tensor_name(node) + "'");
    }
}

void validate_backend_graph_with_cpu_extra_buffers(ggml_backend_t backend, ggml_cgraph* graph,
                                                   std::optional<std::string_view> label) {
    require_backend_and_graph(backend, graph);
    // Empty for a back end that is not the CPU, which reduces this function to the plain support
    // check at its end.
    const std::vector<ggml_backend_buffer_type_t> extra = cpu_extra_buffer_types(backend);
    if (!extra.empty()) {
        auto in_extra_buffer = [&extra](const ggml_tensor* tensor) {
            const ggml_backend_buffer_type_t buft = buffer_type_of(tensor);
            return buft != nullptr && std::find(extra.begin(), extra.end(), buft) != extra.end();
        };
        auto fail = [&](std::string_view reason, const ggml_tensor* weight, int index, const ggml_tensor* node) {
            throw std::runtime_error(graph_label(label) + " " + std::string(reason) + " weight '" + tensor_name(weight) +
                                     "', held in a " + ggml_backend_buffer_name(weight->buffer) + " buffer, at node " +
                                     std::to_string(index) + " tensor '" + tensor_name(node) + "'");
        };
        const int n_nodes = ggml_graph_n_nodes(graph);
        for (int i = 0; i < n_nodes; ++i) {
            const ggml_tensor* node = ggml_graph_node(graph, i);
            if (node == nullptr) {
                continue;
            }
            // Extra CPU buffer types may store a weight in a rearranged layout. A view addresses
            // data by offset and stride in the ordinary layout, so it would read the wrong values.
            if (node->view_src != nullptr && in_extra_buffer(node->view_src)) {
                fail("views", node->view_src, i, node);
            }
            // The sources are checked too, as a view can feed a node without being a computed node
            // of the graph itself.
            for (const ggml_tensor* src : node->src) {
                if (src != nullptr && src->view_src != nullptr && in_extra_buffer(src->view_src)) {
                    fail("views", src->view_src, i, node);
                }
            }
            // ggml's matrix product takes the weight as its first source and the input as its
            // second.
            const ggml_tensor* weight = node->src[0];
            const ggml_tensor* input = node->src[1];
            // The contiguity rule is applied to matrix products alone; other uses of such a weight
            // are left to the support check below.
            if (node->op == GGML_OP_MUL_MAT && weight != nullptr && in_extra_buffer(weight) && input != nullptr &&
                !ggml_is_contiguous(input)) {
                fail("multiplies a non-contiguous input by", weight, i, node);
            }
        }
    }
    // Runs last, so a layout problem is reported with its weight and buffer before the more
    // general message about an unsupported op can appear.
    validate_backend_graph_supported(backend, graph, label);
}

std::vector<ggml_backend_buffer_type_t> cpu_extra_buffer_types(ggml_backend_t backend) {
    std::vector<ggml_backend_buffer_type_t> out;
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr || ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        return out;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    if (reg == nullptr) {
        return out;
    }
    // The function belongs to the CPU back end and is fetched by name, as that back end may be
    // loaded at run time. A registry that does not offer it counts as having no extra types.
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (get_extra == nullptr) {
        return out;
    }
    // The list ends with a null entry, and the list itself may be null.
    for (ggml_backend_buffer_type_t* list = get_extra(device); list != nullptr && *list != nullptr; ++list) {
        out.push_back(*list);
    }
    return out;
}

bool buffer_type_supports_matmul_weight(ggml_backend_t backend, ggml_backend_buffer_type_t buffer_type,
                                        ggml_type type, std::int64_t row_length, std::int64_t rows) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    // A row must be a whole number of the type's blocks: with blocks of 32, a row of 96 passes and
    // one of 100 is refused. The test comes before any tensor is made, since ggml aborts on such a
    // shape.
    if (rows < 1 || row_length < 1 || buffer_type == nullptr || device == nullptr ||
        row_length % ggml_blck_size(type) != 0) {
        return false;
    }
    constexpr std::int64_t k_probe_activation_rows = 512;
    // Room for four tensor headers, of which three are used. With no_alloc set, no tensor data is
    // reserved, so the probe costs the same for a weight of any size.
    ggml_init_params params{
        .mem_size = 4 * ggml_tensor_overhead(),
        .mem_buffer = nullptr,
        .no_alloc = true,
    };
    GgmlContextPtr ctx(ggml_init(params));
    if (!ctx) {
        throw std::runtime_error("failed to initialize the weight buffer probe context");
    }
    ggml_tensor* weight = ggml_new_tensor_2d(ctx.get(), type, row_length, rows);
    ggml_tensor* activation = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, row_length, k_probe_activation_rows);
    ggml_tensor* product = ggml_mul_mat(ctx.get(), weight, activation);

    // A buffer of size zero is enough, because it is there to show the device which buffer type
    // the weight would live in.
    BackendBufferPtr probe(ggml_backend_buft_alloc_buffer(buffer_type, 0));
    weight->buffer = probe.get();
    const bool supported = ggml_backend_dev_supports_op(device, product);
    // Detached before the probe buffer is freed on return, so the tensor never points at a
    // released buffer.
    weight->buffer = nullptr;
    return supported;
}

}  // namespace engine::core
