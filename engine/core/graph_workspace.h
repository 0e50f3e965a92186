#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace engine::core {

class PreparedGraph;

struct GallocrDeleter {
    void operator()(ggml_gallocr_t allocator) const { ggml_gallocr_free(allocator); }
};
using GallocrPtr = std::unique_ptr<ggml_gallocr, GallocrDeleter>;

// One activation buffer for graphs computed one at a time on one back end: the allocator is
// reserved for the largest registered graph, then every graph is placed in that memory. A
// prepared graph normally owns one; several prepared graphs can share one. No lock.
class GraphWorkspace {
public:
    // The back end must outlive the workspace.
    explicit GraphWorkspace(ggml_backend_t backend);
    ~GraphWorkspace();
    GraphWorkspace(const GraphWorkspace&) = delete;
    GraphWorkspace& operator=(const GraphWorkspace&) = delete;

    void add(ggml_cgraph* graph);
    // Registers a whole prepared graph (its allocation graphs); the workspace's prepare then
    // allocates it.
    void add(PreparedGraph& graph);
    // Removes a prepared graph and its graphs without releasing them.
    void forget(PreparedGraph& graph);
    // Reserves and places every registered graph in the one buffer.
    void prepare();
    // Releases the registered prepared graphs' graphs and empties the workspace.
    void reset();
    std::uint64_t bytes() const;
    ggml_backend_t backend() const { return backend_; }

private:
    void release_registered();

    ggml_backend_t backend_;
    GallocrPtr allocator_;
    std::vector<ggml_cgraph*> graphs_;
    std::vector<PreparedGraph*> prepared_graphs_;
    bool prepared_ = false;
};

}  // namespace engine::core
