/*
 * Places several graphs in one activation buffer and ties prepared graphs to that buffer. Graphs
 * are added first, prepare then measures, reserves and places them, and reset empties the
 * workspace for another round. A registered PreparedGraph and the workspace point at each other,
 * so both links are cut together in forget and release_registered.
 */
#include "engine/core/graph_workspace.h"

#include <algorithm>
#include <stdexcept>

#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"

namespace engine::core {

GraphWorkspace::GraphWorkspace(ggml_backend_t backend) : backend_(backend) {
    if (backend_ != nullptr) {
        allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
    }
    // A null back end leaves the allocator empty, so this one check covers both failures.
    if (!allocator_) {
        throw std::runtime_error("cannot create graph activation workspace");
    }
}

GraphWorkspace::~GraphWorkspace() {
    release_registered();
}

void GraphWorkspace::add(ggml_cgraph* graph) {
    if (prepared_) {
        throw std::logic_error("cannot register graphs after workspace preparation");
    }
    graphs_.push_back(graph);
}

void GraphWorkspace::add(PreparedGraph& graph) {
    if (graph.entries_.empty() || graph.entries_.front()->graph == nullptr || graph.shared_workspace_ != nullptr ||
        graph.scheduler_ || graph.prepared_ || graph.allocated_ || graph.backend() != backend_) {
        throw std::logic_error("shared graph workspace requires an unallocated, unregistered graph on its backend");
    }
    if (prepared_) {
        throw std::logic_error("cannot register graphs after workspace preparation");
    }
    if (graph.has_persistent_tensors() && !graph.persistent_buffer_) {
        throw std::logic_error("persistent tensors must be allocated before graph registration");
    }
    // Binding and validation can throw, so they come before the graph is entered in either list.
    graph.bind_regions();
    graph.validate_graphs();
    for (std::size_t i = 0; i < graph.entries_.size(); ++i) {
        // Entry points are left out: their nodes belong to an allocation graph and get their
        // memory with it.
        if (graph.entries_[i]->allocation_graph == i) {
            graphs_.push_back(graph.entries_[i]->graph);
        }
    }
    prepared_graphs_.push_back(&graph);
    graph.shared_workspace_ = this;
}

// Neither waits for the back end nor frees anything; ~PreparedGraph calls it so that the release()
// that follows does not refuse a registered graph.
void GraphWorkspace::forget(PreparedGraph& graph) {
    for (const auto& entry : graph.entries_) {
        if (entry->graph != nullptr) {
            std::erase(graphs_, entry->graph);
        }
    }
    std::erase(prepared_graphs_, &graph);
    graph.shared_workspace_ = nullptr;
}

void GraphWorkspace::prepare() {
    if (prepared_ || graphs_.empty()) {
        throw std::logic_error("workspace preparation requires unprepared graphs");
    }
    // Reserving the largest graph first keeps the buffer from growing afterwards, so the
    // addresses given to earlier graphs stay valid.
    ggml_cgraph* largest = nullptr;
    std::size_t largest_bytes = 0;
    for (ggml_cgraph* graph : graphs_) {
        std::size_t bytes = 0;
        // Only measures; nothing is allocated yet. For graphs of 10, 30 and 20 MiB the buffer is
        // then reserved at 30 MiB.
        ggml_gallocr_reserve_n_size(allocator_.get(), graph, nullptr, nullptr, &bytes);
        if (largest == nullptr || bytes > largest_bytes) {
            largest = graph;
            largest_bytes = bytes;
        }
    }
    if (!ggml_gallocr_reserve(allocator_.get(), largest)) {
        throw std::runtime_error("cannot reserve graph activation workspace");
    }
    for (ggml_cgraph* graph : graphs_) {
        // The allocator holds the plan of one graph at a time, so each graph is planned again just
        // before it is placed. The placements overlap, and computing one graph may overwrite
        // another's scratch values.
        if (!ggml_gallocr_reserve(allocator_.get(), graph) || !ggml_gallocr_alloc_graph(allocator_.get(), graph)) {
            throw std::runtime_error("cannot allocate graph activation workspace");
        }
    }
    for (PreparedGraph* graph : prepared_graphs_) {
        graph->prepare_shared_allocation();
    }
    prepared_ = true;
}

// Keeps the allocator and its buffer for the next set of graphs.
void GraphWorkspace::reset() {
    release_registered();
    graphs_.clear();
    prepared_ = false;
}

void GraphWorkspace::release_registered() {
    if (prepared_graphs_.empty()) {
        return;
    }
    ggml_backend_synchronize(backend_);
    for (PreparedGraph* graph : prepared_graphs_) {
        graph->release_graphs();
        graph->shared_workspace_ = nullptr;
    }
    prepared_graphs_.clear();
}

std::uint64_t GraphWorkspace::bytes() const {
    return ggml_gallocr_get_buffer_size(allocator_.get(), 0);
}

}  // namespace engine::core
