#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ggml-backend.h"

namespace engine::core {

class ExecutionContext;

// A CPU graph plan and the back end it was made for; the plan is freed through that back
// end when the record is destroyed or re-prepared.
struct HostGraphPlan {
    ggml_backend_graph_plan_t plan = nullptr;
    ggml_backend_t backend = nullptr;

    HostGraphPlan() = default;
    ~HostGraphPlan();
    HostGraphPlan(HostGraphPlan&& other) noexcept;
    HostGraphPlan& operator=(HostGraphPlan&& other) noexcept;
    HostGraphPlan(const HostGraphPlan&) = delete;
    HostGraphPlan& operator=(const HostGraphPlan&) = delete;

    // Frees the plan (if any) and clears both fields.
    void reset();
};

// A plan when both are given and the back end runs on the CPU; null otherwise.
ggml_backend_graph_plan_t create_backend_graph_plan_if_host(ggml_backend_t backend, ggml_cgraph* graph);
// Frees a non-null plan and clears the caller's handle.
void free_backend_graph_plan(ggml_backend_t backend, ggml_backend_graph_plan_t& plan);
// GGML_STATUS_FAILED for a null back end or graph; the plan when there is one, else the
// back end's graph compute. The label is for callers' messages only.
ggml_status compute_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, ggml_backend_graph_plan_t plan,
                                  std::string_view label = {});

void prepare_host_graph_plan(const ExecutionContext& context, ggml_cgraph* graph, HostGraphPlan& plan);
ggml_status compute_graph(const ExecutionContext& context, ggml_cgraph* graph, const HostGraphPlan& plan,
                          std::string_view label = {});

// Sets every byte of `buffer` to zero (nothing for a null buffer). A large CPU buffer is cleared
// by up to `threads` workers side by side (below 1: one per processor): its pages are new, and
// the system makes each page on its first write, which on a virtual machine costs more than the
// write itself; a buffer of tens of megabytes took a single thread tens of milliseconds. Other
// buffers are cleared by their back end.
void clear_buffer(ggml_backend_buffer_t buffer, std::int32_t threads);

// Throws std::runtime_error naming the first node the back end cannot run.
void validate_backend_graph_supported(ggml_backend_t backend, ggml_cgraph* graph,
                                      std::optional<std::string_view> label = std::nullopt);
// Also refuses views of, and non-contiguous multiplications by, weights held in the CPU
// back end's extra (repacked) buffers, whose layout only the matching kernels understand.
void validate_backend_graph_with_cpu_extra_buffers(ggml_backend_t backend, ggml_cgraph* graph,
                                                   std::optional<std::string_view> label = std::nullopt);
// The CPU device's extra buffer types, in order; empty for other back ends.
std::vector<ggml_backend_buffer_type_t> cpu_extra_buffer_types(ggml_backend_t backend);
// Whether a weight of this type and shape placed in the buffer type can feed a matrix
// multiplication on the back end's device.
bool buffer_type_supports_matmul_weight(ggml_backend_t backend, ggml_backend_buffer_type_t buffer_type,
                                        ggml_type type, std::int64_t row_length, std::int64_t rows);

}  // namespace engine::core
