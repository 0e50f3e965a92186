#pragma once

// The one-graph cache both S3 speech tokenizers keep: at most one built encoder runner, keyed by
// the weights, the input frame count and the back end. A run takes its own reference to the
// runner, so a rebuild by another thread leaves it valid.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/tensor_transfer.h"

namespace engine::modules {

inline bool same_s3_backend(const core::BackendConfig& a, const core::BackendConfig& b) {
    return a.type == b.type && a.device == b.device && a.threads == b.threads;
}

template <class Runner, class Weights>
struct S3RunnerCacheRecord {
    std::mutex mutex;
    std::shared_ptr<Runner> runner;
    const Weights* weights = nullptr;
    std::int64_t frames = 0;
    core::BackendConfig backend{core::BackendType::cpu, 0, 1, ""};  // implementation name kept, not compared
    std::int64_t builds = 0;

    // The cached runner when weights, frame count and back end match, else one made by `build`
    // (weights, frames); a build that throws keeps the previous runner.
    template <class Build>
    std::shared_ptr<Runner> get(const Weights& w, std::int64_t n, const core::BackendConfig& config, Build&& build) {
        std::lock_guard lock(mutex);
        if (runner && weights == &w && frames == n && same_s3_backend(backend, config)) return runner;
        if (!same_s3_backend(w.context->config(), config)) {
            throw std::runtime_error("S3 tokenizer backend does not match uploaded weight backend");
        }
        std::shared_ptr<Runner> built = build(w, n);
        runner = built;
        weights = &w;
        frames = n;
        backend = config;
        ++builds;
        return built;
    }
};

// Writes the mel into the runner's input and computes its graph (one compute per weights at a
// time: the CPU back end keeps one work buffer); the projections before quantisation.
template <class Runner, class Weights>
std::vector<float> compute_s3_runner(Runner& runner, const Weights& weights, const std::vector<float>& mel) {
    std::lock_guard lock(runner.mutex);
    core::write_tensor_f32(runner.input, mel);
    std::lock_guard compute(weights.compute_mutex);
    if (core::compute_backend_graph(weights.context->backend(), runner.graph, nullptr) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("ggml_backend_graph_compute failed for S3 tokenizer");
    }
    return core::read_tensor_f32(runner.output.tensor);
}

}  // namespace engine::modules
