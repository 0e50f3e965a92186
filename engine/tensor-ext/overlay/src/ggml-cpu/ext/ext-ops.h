#pragma once

// CPU kernels of the engine's added operations and the hooks through which the CPU back
// end's dispatcher, planner and support test route them. Every worker thread of a node
// enters its kernel; kernels split their work by thread index.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params;

// bytes between the per-thread parts of a work buffer, so threads share no cache line
#define GGML_CPU_EXT_THREAD_PAD 128

void ggml_compute_forward_im2col_fast_1d       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_acc          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_snake_1d             (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_ssm_conv_causal_silu (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_ssm_scan_mamba1      (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// over i8_s tensors: float results requantised through the shared i8_s routine
void ggml_compute_forward_add_scaled           (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm_scaled      (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_add          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_add_relu     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_im2col_asym          (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// work buffer of MUL_MAT_ACC: one packed block of the first operand per thread
size_t ggml_cpu_mul_mat_acc_work_size(const struct ggml_tensor * node, int n_tasks);

// work buffer of the requantising i8_s kernels: one float per result element, then one per thread
size_t ggml_cpu_i8_s_work_size(const struct ggml_tensor * node, int n_tasks);

// the matrix product of f32 or f16 weights by many columns on panel tiles
// (ggml-cpu-ext-products.h): whether dst's sources have the layout it takes, the work buffer it
// needs, and the product itself, which every share of the node enters at once
bool   ggml_cpu_panel_product_applies(const struct ggml_tensor * dst);
size_t ggml_cpu_panel_product_work_size(const struct ggml_tensor * dst);
void   ggml_cpu_panel_product(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// items [*first, *end) of nr split in equal ranges over the threads (ceil(nr / nth) each)
void ggml_cpu_ext_thread_range(const struct ggml_compute_params * params, int64_t nr, int64_t * first, int64_t * end);

// the added operations' entry from the CPU worker's switch
void ggml_compute_forward_ext(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// work buffer bytes an added operation needs for n_tasks threads (0 when none)
size_t ggml_cpu_ext_work_size(const struct ggml_tensor * node, int n_tasks);

// false for nodes the CPU cannot compute as they mean: added operations without a CPU
// kernel, and nodes carrying marks or types the CPU kernels do not honour. Asked before
// the library's own rules, so that schedulers place such nodes elsewhere.
bool ggml_cpu_ext_supports_op(const struct ggml_tensor * op);

#ifdef __cplusplus
}
#endif
