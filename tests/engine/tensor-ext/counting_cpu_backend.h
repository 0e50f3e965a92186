#pragma once

// A CPU back end for the kernel tests that counts the steps of the graph loop: at one thread the
// abort callback is asked once after each step.

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"

namespace tensor_ext_test {

inline bool count_step(void* steps) {
    ++*static_cast<int*>(steps);
    return false;
}

// `threads` threads, the reference mode (every node a step of its own) when asked; `*steps` grows
// by one per step and must outlive the back end's computations.
inline ggml_backend_ptr counting_cpu_backend(int threads, bool reference, int* steps) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    ggml_backend_cpu_set_use_ref(backend.get(), reference);
    ggml_backend_cpu_set_abort_callback(backend.get(), &count_step, steps);
    return backend;
}

// The steps `run` makes a CPU back end take (counted right at one thread). The back end has no
// abort callback afterwards.
template <typename Run>
int count_cpu_steps(ggml_backend_t backend, Run&& run) {
    int steps = 0;
    ggml_backend_cpu_set_abort_callback(backend, &count_step, &steps);
    run();
    ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    return steps;
}

}  // namespace tensor_ext_test
