#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/backend_graph.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/graph_region.h"
#include "engine/core/module_build_context.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace engine::core {

class ExecutionContext;
class GraphWorkspace;

struct PreparedGraphConfig {
    // Names the graph set; prefix of its messages and of its graph names.
    std::string label;
    // Bytes of the context holding every graph object and every node built into them.
    std::uint64_t metadata_capacity = 0;
    // Node capacity of each graph (and of a scheduler).
    std::uint64_t node_capacity = 0;
    // Bytes of the context of persistent tensors; 0: the set has none.
    std::uint64_t persistent_capacity = 0;
};

struct BackendSchedDeleter {
    void operator()(ggml_backend_sched_t sched) const { ggml_backend_sched_free(sched); }
};
using BackendSchedPtr = std::unique_ptr<ggml_backend_sched, BackendSchedDeleter>;

// Named ggml graphs that are built once at fixed capacities, allocated once and computed
// many times. All graphs of the set share one activation buffer, reserved for the largest
// and computed one at a time, so no two graphs may touch the same scratch tensor: values
// that cross graphs live in persistent tensors, which have their own buffer and survive
// every reset. No lock: one thread uses a set at a time.
class PreparedGraph {
public:
    using RegionExecutorFactory = std::function<std::unique_ptr<GraphRegionExecutor>()>;

    struct GraphEntry {
        // One region bound to this graph.
        struct Region {
            std::vector<ggml_tensor*> nodes;  // the exact run once segments are built
            std::vector<ggml_tensor*> outputs;
            std::vector<ggml_tensor*> eval_skipped;
            std::unique_ptr<GraphRegionExecutor> executor;
            bool prepared = false;  // from the executor's prepare until its release

            // The scheduler's region callback; user_data is the Region.
            static ggml_status compute(ggml_backend_t backend, ggml_cgraph* graph, void* user_data);
        };

        // A run of consecutive nodes: the back end's, or a region's.
        struct Segment {
            ggml_cgraph* graph = nullptr;  // slice of the entry's graph
            Region* region = nullptr;      // null for a back-end segment
            HostGraphPlan host_plan;       // back-end segments only
        };

        // Graph 0: the label; others: "<label>.<name>".
        std::string name;
        ggml_cgraph* graph = nullptr;  // null once the graphs are released
        // Its own index for an allocation graph; for an entry point, the graph whose
        // allocation it uses.
        std::size_t allocation_graph = 0;
        HostGraphPlan host_plan;
        std::vector<std::unique_ptr<Region>> regions;
        // In graph order, covering every node once; empty without regions.
        std::vector<std::unique_ptr<Segment>> segments;
    };

    // A region declared while a graph was built, bound to the graphs containing it later.
    struct RecordedRegion {
        GraphRegion region;
        RegionExecutorFactory factory;
    };

    // The execution context must outlive the set.
    PreparedGraph(const ExecutionContext& context, PreparedGraphConfig config);
    ~PreparedGraph();
    PreparedGraph(const PreparedGraph&) = delete;
    PreparedGraph& operator=(const PreparedGraph&) = delete;
    PreparedGraph(PreparedGraph&&) = delete;
    PreparedGraph& operator=(PreparedGraph&&) = delete;

    // Drops every graph and region and recreates graph 0; persistent tensors stay.
    void reset();
    // An allocation graph; a capacity of 0 means the configured one. Returns its index.
    std::size_t add_graph(std::string_view name, std::uint64_t node_capacity = 0);
    // A graph built from nodes of another graph and computed in that graph's memory.
    std::size_t add_entry_point(std::string_view name, std::size_t allocation_graph, std::uint64_t node_capacity = 0);
    ggml_cgraph* graph(std::size_t index) const;
    std::size_t allocation_graph(std::size_t index) const;
    bool has_host_plan(std::size_t index) const;
    const GraphEntry& entry(std::size_t index) const;
    std::size_t graph_count() const { return entries_.size(); }
    const std::string& label() const { return config_.label; }
    // Whether buffers are in place for computing.
    bool allocated() const { return allocated_; }

    // Where the graphs are built.
    const ModuleBuildContext& build_context() const { return build_context_; }
    // Where persistent tensors are declared.
    ModuleBuildContext& persistent_build_context();
    void allocate_persistent();
    // Fills the persistent buffer with zero bytes.
    void clear_persistent();
    std::uint64_t persistent_bytes() const noexcept;
    std::uint64_t workspace_bytes() const noexcept;

    void allocate();
    // allocate, remembering which tensors it placed so that release_buffers can undo it.
    void allocate_releasable();
    // Frees the activation and persistent memory but keeps the built graphs.
    void release_buffers();
    ggml_status compute(std::size_t index);
    // Waits for the scheduler, or for the back end.
    void synchronize();
    // Frees everything; only reset makes the set usable again.
    void release();

    // Regions and the scheduler path.
    void record_region(GraphRegion region, RegionExecutorFactory factory);
    void bind_regions();
    void replace_region(std::uint64_t graph_index, GraphRegion region, std::unique_ptr<GraphRegionExecutor> executor);
    // Puts a ggml scheduler in front of the set's single graph: the primary back end first,
    // a CPU back end last.
    void create_scheduler(std::vector<ggml_backend_t> backends);
    ggml_backend_sched_t scheduler() const { return scheduler_.get(); }

private:
    friend class GraphWorkspace;

    void validate_graphs() const;
    void prepare_shared_allocation();
    void release_graphs();
    void build_segments(GraphEntry& entry);
    void prepare_segments(GraphEntry& entry);
    void release_segments(GraphEntry& entry);
    void allocate_scheduled();
    ggml_status compute_segments(GraphEntry& entry);

    ggml_cgraph* new_graph(std::uint64_t node_capacity);
    void check_index(std::size_t index) const;
    GraphEntry& entry_at(std::size_t index);
    ggml_backend_t backend() const;
    bool has_persistent_tensors() const;
    // Over the context, with the set's label and back-end type; no prepared graph.
    ModuleBuildContext build_context_over(ggml_context* ctx) const;

    const ExecutionContext* context_;
    PreparedGraphConfig config_;
    GraphArena metadata_;
    GraphArena persistent_metadata_;
    BackendBufferPtr persistent_buffer_;
    ModuleBuildContext build_context_;
    ModuleBuildContext persistent_build_context_;
    std::vector<std::unique_ptr<GraphEntry>> entries_;
    std::vector<RecordedRegion> recorded_regions_;
    bool regions_bound_ = false;
    std::unique_ptr<GraphWorkspace> own_workspace_;
    GraphWorkspace* shared_workspace_ = nullptr;
    std::vector<ggml_backend_t> scheduler_backends_;
    BackendSchedPtr scheduler_;
    GraphArena scheduler_cleanup_metadata_;
    ggml_cgraph* scheduler_cleanup_graph_ = nullptr;
    bool prepared_ = false;
    bool allocated_ = false;
    bool releasable_ = false;
    std::vector<ggml_tensor*> releasable_tensors_;
};

}  // namespace engine::core
