/*
 * Keeps a set of ggml graphs built in one metadata context, gives them memory and computes them by
 * index. reset creates entry 0; builders then add graphs, entry points, regions and persistent
 * tensors until allocate, or registration with a shared GraphWorkspace, binds the regions and has
 * the graphs placed. Without a scheduler the graphs share one activation buffer; with one, a
 * single graph is spread over several back ends. prepared_ closes the set to changes, allocated_
 * permits compute, and release_graphs undoes both.
 */
#include "engine/core/prepared_graph.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_context_room.h"
#include "engine/core/graph_workspace.h"
#include "engine/debug/trace_log.h"

namespace engine::core {

namespace {

constexpr double k_bytes_per_mib = 1024.0 * 1024.0;

// Clamps rather than casts, so that a 64-bit capacity cannot wrap to a small pool where size_t is
// narrower.
GraphArena new_metadata_context(std::uint64_t bytes, const std::string& what) {
    return GraphArena::with_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX)), what);
}

std::string node_name(const ggml_tensor* node) {
    return ggml_get_name(node);
}

}  // namespace

// The scheduler's callback for a region. user_data is the Region passed in allocate_scheduled; the
// other arguments are ignored because the executor received its back end and graph in prepare.
ggml_status PreparedGraph::GraphEntry::Region::compute(ggml_backend_t /*backend*/, ggml_cgraph* /*graph*/,
                                                      void* user_data) {
    return static_cast<Region*>(user_data)->executor->compute();
}

// Keeps only a pointer to the execution context, which must therefore outlive this object. The
// closing reset makes entry 0 ready for building.
PreparedGraph::PreparedGraph(const ExecutionContext& context, PreparedGraphConfig config)
    : context_(&context), config_(std::move(config)) {
    if (config_.label.empty() || config_.metadata_capacity == 0 || config_.node_capacity == 0) {
        throw std::runtime_error("PreparedGraph requires a label and positive capacities");
    }
    reset();
}

PreparedGraph::~PreparedGraph() {
    // Must come first: release() throws while a workspace is registered, and an exception leaving
    // a destructor ends the process.
    if (shared_workspace_ != nullptr) {
        shared_workspace_->forget(*this);
    }
    release();
}

ggml_backend_t PreparedGraph::backend() const {
    return context_->backend();
}

// The label points into config_.label, so a build context must not be used after this object is
// gone.
ModuleBuildContext PreparedGraph::build_context_over(ggml_context* ctx) const {
    return {.ggml = ctx, .label = config_.label.c_str(), .backend_type = context_->backend_type()};
}

// False for a persistent context that was opened but holds no tensor yet.
bool PreparedGraph::has_persistent_tensors() const {
    return persistent_metadata_ && ggml_get_first_tensor(persistent_metadata_.get()) != nullptr;
}

// Graphs and the builders' tensors draw on the same metadata pool, so the room left depends on
// what was built before this call.
ggml_cgraph* PreparedGraph::new_graph(std::uint64_t node_capacity) {
    if (!ggml_context_fits_graph(metadata_.get(), node_capacity)) {
        throw std::runtime_error("Cannot allocate " + config_.label + " graph metadata");
    }
    return ggml_new_graph_custom(metadata_.get(), node_capacity, false);
}

void PreparedGraph::check_index(std::size_t index) const {
    if (index >= entries_.size()) {
        throw std::out_of_range(config_.label + " graph index " + std::to_string(index) + " is out of range");
    }
}

PreparedGraph::GraphEntry& PreparedGraph::entry_at(std::size_t index) {
    check_index(index);
    return *entries_[index];
}

const PreparedGraph::GraphEntry& PreparedGraph::entry(std::size_t index) const {
    check_index(index);
    return *entries_[index];
}

// A scheduler has to wait for all of its back ends, not just the primary one.
void PreparedGraph::synchronize() {
    if (scheduler_) {
        ggml_backend_sched_synchronize(scheduler_.get());
    } else {
        ggml_backend_synchronize(backend());
    }
}

// Drops the built graphs and starts again with an empty entry 0. Persistent tensors and their
// buffer stay, so their values carry over to the next build. A scheduler does not survive and must
// be created again.
void PreparedGraph::reset() {
    // The workspace holds raw pointers to these graphs, which would dangle once the metadata is
    // rewound.
    if (shared_workspace_ != nullptr) {
        throw std::logic_error(config_.label + " is still registered with a workspace; reset the workspace first");
    }
    if (!entries_.empty()) {
        synchronize();
    }
    release_graphs();
    // Filled in again only when the metadata is ready, so an exception on the way leaves no
    // pointer to old metadata.
    build_context_ = ModuleBuildContext{};
    entries_.clear();
    recorded_regions_.clear();
    regions_bound_ = false;

    if (metadata_) {
        // Rewinds the existing pool instead of allocating another; tensor pointers from the
        // previous build are invalid from here on.
        ggml_reset(metadata_.get());
    } else {
        metadata_ = new_metadata_context(config_.metadata_capacity, config_.label + " graph metadata");
        if (!metadata_) {
            throw std::runtime_error("Cannot allocate " + config_.label + " graph metadata");
        }
    }
    build_context_ = build_context_over(metadata_.get());

    auto first = std::make_unique<GraphEntry>();
    first->name = config_.label;
    // An entry that names its own index is an allocation graph; an entry point names another one.
    first->allocation_graph = 0;
    first->graph = new_graph(config_.node_capacity);
    entries_.push_back(std::move(first));

    // Graph builders record regions through this pointer when experts are shared with the CPU.
    if (context_->moe_cpu_share() > 0.0f && !is_host_backend(backend())) {
        build_context_.prepared_graph = this;
    }
}

// Adds an independent graph and returns its index, which stays valid until the next reset or
// release. With the label "decoder" the name "step" becomes "decoder.step", and the full name must
// be unique. A node capacity of 0 takes the configured one.
std::size_t PreparedGraph::add_graph(std::string_view name, std::uint64_t node_capacity) {
    if (!metadata_ || shared_workspace_ != nullptr || scheduler_ || prepared_) {
        throw std::logic_error(config_.label + " graphs can only be added before preparation");
    }
    if (name.empty()) {
        throw std::invalid_argument("Prepared graph name must not be empty");
    }
    std::string full_name = config_.label + "." + std::string(name);
    for (const auto& existing : entries_) {
        if (existing->name == full_name) {
            throw std::invalid_argument("Duplicate prepared graph name: " + std::string(name));
        }
    }
    auto added = std::make_unique<GraphEntry>();
    // May throw for lack of room; the entry is appended only afterwards, so the set is unchanged
    // then.
    added->graph = new_graph(node_capacity == 0 ? config_.node_capacity : node_capacity);
    added->name = std::move(full_name);
    added->allocation_graph = entries_.size();
    entries_.push_back(std::move(added));
    return entries_.size() - 1;
}

// Adds a graph that computes part of another graph's nodes in the memory planned for that graph.
// validate_graphs later checks that its nodes are an ordered subset.
std::size_t PreparedGraph::add_entry_point(std::string_view name, std::size_t allocation_graph,
                                           std::uint64_t node_capacity) {
    const GraphEntry& target = entry_at(allocation_graph);
    // References go one level deep. If entry 1 is an entry point of graph 0, naming 1 here is
    // refused and 0 must be named instead.
    if (target.allocation_graph != allocation_graph) {
        throw std::invalid_argument("Entry points must reference an allocation graph, not another entry point");
    }
    const std::size_t index = add_graph(name, node_capacity);
    entries_[index]->allocation_graph = allocation_graph;
    return index;
}

ggml_cgraph* PreparedGraph::graph(std::size_t index) const {
    return entry(index).graph;
}

std::size_t PreparedGraph::allocation_graph(std::size_t index) const {
    return entry(index).allocation_graph;
}

bool PreparedGraph::has_host_plan(std::size_t index) const {
    // Stays false for a graph with regions, whose plans are kept in its segments.
    return entry(index).host_plan.plan != nullptr;
}

// Opens the persistent context on first use and returns the same one until allocate_persistent
// fixes its contents.
ModuleBuildContext& PreparedGraph::persistent_build_context() {
    if (persistent_buffer_ || shared_workspace_ != nullptr || prepared_) {
        throw std::logic_error(config_.label + " persistent tensors must be declared before allocation");
    }
    if (config_.persistent_capacity == 0) {
        throw std::logic_error(config_.label + " requires persistent metadata capacity");
    }
    if (!persistent_metadata_) {
        persistent_metadata_ =
            new_metadata_context(config_.persistent_capacity, config_.label + " persistent metadata");
        if (!persistent_metadata_) {
            throw std::runtime_error("Cannot allocate " + config_.label + " persistent metadata");
        }
        persistent_build_context_ = build_context_over(persistent_metadata_.get());
    }
    return persistent_build_context_;
}

void PreparedGraph::allocate_persistent() {
    if (!has_persistent_tensors() || persistent_buffer_ || shared_workspace_ != nullptr || prepared_) {
        throw std::logic_error(config_.label + " persistent allocation requires declared, unallocated tensors");
    }
    // Places all tensors of the persistent context at once. This has to precede graph validation,
    // which tells persistent tensors from scratch by their data pointer. Nothing is written to
    // them here; clear_persistent sets them to zero.
    persistent_buffer_.reset(ggml_backend_alloc_ctx_tensors(persistent_metadata_.get(), backend()));
    if (!persistent_buffer_) {
        throw std::runtime_error("Cannot allocate " + config_.label + " persistent tensors");
    }
    debug::timing_log_scalar(config_.label + ".persistent_buffer_mb",
                             static_cast<double>(ggml_backend_buffer_get_size(persistent_buffer_.get())) /
                                 k_bytes_per_mib);
}

void PreparedGraph::clear_persistent() {
    if (!persistent_buffer_) {
        throw std::logic_error(config_.label + " persistent tensors are not allocated");
    }
    // A computation still running could otherwise write into the buffer while or after it is
    // cleared.
    synchronize();
    ggml_backend_buffer_clear(persistent_buffer_.get(), 0);
}

std::uint64_t PreparedGraph::persistent_bytes() const noexcept {
    return persistent_buffer_ ? ggml_backend_buffer_get_size(persistent_buffer_.get()) : 0;
}

std::uint64_t PreparedGraph::workspace_bytes() const noexcept {
    if (scheduler_) {
        std::uint64_t total = 0;
        for (ggml_backend_t scheduled : scheduler_backends_) {
            total += ggml_backend_sched_get_buffer_size(scheduler_.get(), scheduled);
        }
        return total;
    }
    if (shared_workspace_ != nullptr) {
        // The size of the whole shared buffer, so adding up several graphs that share a workspace
        // counts it more than once.
        return shared_workspace_->bytes();
    }
    return own_workspace_ ? own_workspace_->bytes() : 0;
}

// Checks the set before it is placed: the back end must support each graph, entry points must
// follow their allocation graph, and no scratch tensor may be reached from two allocation graphs.
// It changes nothing and reports a violation by throwing.
void PreparedGraph::validate_graphs() const {
    // Scratch tensors (no memory yet) by the allocation graph that places them.
    std::unordered_map<const ggml_tensor*, std::size_t> owners;
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const GraphEntry& current = *entries_[index];
        validate_backend_graph_supported(backend(), current.graph, current.name);

        const int n_nodes = ggml_graph_n_nodes(current.graph);
        if (current.allocation_graph != index) {
            ggml_cgraph* allocation = entries_[current.allocation_graph]->graph;
            const int n_allocation = ggml_graph_n_nodes(allocation);
            // Walks both node lists once. With an allocation graph a, b, c, d the entry point b, d
            // passes, while d, b fails because the search for b starts after d. Memory is planned
            // for the allocation graph's node order, so the order matters.
            int position = 0;
            for (int i = 0; i < n_nodes; ++i) {
                const ggml_tensor* node = ggml_graph_node(current.graph, i);
                while (position < n_allocation && ggml_graph_node(allocation, position) != node) {
                    ++position;
                }
                if (position == n_allocation) {
                    throw std::logic_error(current.name +
                                           " entry point must be an ordered subset of its allocation graph");
                }
                ++position;
            }
        }

        // Follows sources from the nodes with an explicit stack, which also reaches leaves that
        // are not nodes and does not recurse on deep graphs.
        std::unordered_set<const ggml_tensor*> visited;
        std::vector<const ggml_tensor*> pending;
        for (int i = 0; i < n_nodes; ++i) {
            pending.push_back(ggml_graph_node(current.graph, i));
        }
        while (!pending.empty()) {
            const ggml_tensor* tensor = pending.back();
            pending.pop_back();
            if (tensor == nullptr || !visited.insert(tensor).second) {
                continue;
            }
            for (const ggml_tensor* src : tensor->src) {
                if (src != nullptr) {
                    pending.push_back(src);
                }
            }
            // A view has no storage of its own, so the tensor at the end of its view chain decides
            // whether memory exists.
            const ggml_tensor* root = tensor;
            while (root->view_src != nullptr) {
                root = root->view_src;
            }
            if (root->data != nullptr) {
                continue;  // weights, constants and persistent tensors
            }
            // Graph 0 and its entry point 1 both record owner 0 and may share a tensor. An
            // independent graph 2 reaching the same tensor is refused, since placing or computing
            // one graph could overwrite the other's value.
            const auto [owner, inserted] = owners.emplace(tensor, current.allocation_graph);
            if (!inserted && owner->second != current.allocation_graph) {
                throw std::logic_error(config_.label + " graphs share scratch tensor '" + node_name(tensor) +
                                       "'; use persistent storage for cross-graph values");
            }
        }
    }
}

// Gives the set its own memory, through the scheduler if one was created and otherwise through a
// private workspace. Persistent tensors must already be allocated.
void PreparedGraph::allocate() {
    if (entries_.empty() || entries_.front()->graph == nullptr || shared_workspace_ != nullptr || prepared_) {
        throw std::runtime_error(config_.label +
                                 " allocation requires unallocated, unregistered graphs; reset before rebuilding");
    }
    if (persistent_metadata_ && !persistent_buffer_) {
        throw std::logic_error(config_.label + " persistent tensors must be allocated before graph preparation");
    }
    // Comes before either path, since both look at the entries' regions when cutting segments.
    bind_regions();
    if (scheduler_) {
        allocate_scheduled();
    } else {
        validate_graphs();
        // Set before anything is placed, so after a failed placement another allocate is refused
        // until reset.
        prepared_ = true;
        // A workspace left from an earlier build is used again together with its buffer.
        if (!own_workspace_) {
            own_workspace_ = std::make_unique<GraphWorkspace>(backend());
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i]->allocation_graph == i) {
                // Registers bare graphs, not this object, so the workspace does not call back and
                // the preparation below is made directly.
                own_workspace_->add(entries_[i]->graph);
            }
        }
        own_workspace_->prepare();
        prepare_shared_allocation();
    }
    debug::timing_log_scalar(config_.label + ".buffer_mb", static_cast<double>(workspace_bytes()) / k_bytes_per_mib);
}

// Runs once the nodes have memory, called from allocate or from GraphWorkspace::prepare. Entry
// points are prepared here too: they share memory but need plans or segments of their own.
void PreparedGraph::prepare_shared_allocation() {
    for (const auto& current : entries_) {
        if (current->regions.empty()) {
            prepare_host_graph_plan(*context_, current->graph, current->host_plan);
        } else {
            build_segments(*current);
            prepare_segments(*current);
        }
    }
    prepared_ = true;
    allocated_ = true;
}

// Like allocate, but remembers which tensors it gave memory, so that release_buffers can take the
// memory back while the graphs stay built.
void PreparedGraph::allocate_releasable() {
    if (!metadata_ || shared_workspace_ != nullptr || scheduler_ || prepared_) {
        throw std::logic_error(config_.label + " releasable allocation requires an unallocated, owned graph set");
    }
    releasable_tensors_.clear();
    for (ggml_tensor* tensor = ggml_get_first_tensor(metadata_.get()); tensor != nullptr;
         tensor = ggml_get_next_tensor(metadata_.get(), tensor)) {
        // Has to be collected before allocate, while a missing data pointer still marks a tensor
        // as unplaced. Views are left out because they borrow their root's buffer.
        if (tensor->view_src == nullptr && tensor->data == nullptr) {
            releasable_tensors_.push_back(tensor);
        }
    }
    allocate();
    releasable_ = true;
}

// Returns the memory but keeps graphs, metadata and segments, so the set can be allocated again
// without rebuilding. Persistent values are lost as well: a set with persistent tensors needs
// allocate_persistent before the next allocation.
void PreparedGraph::release_buffers() {
    if (shared_workspace_ != nullptr || scheduler_ || !releasable_ || !allocated_) {
        throw std::logic_error(config_.label + " buffer release requires an allocated releasable graph set");
    }
    ggml_backend_synchronize(backend());
    for (const auto& current : entries_) {
        release_segments(*current);
        current->host_plan.reset();
        release_backend_graph_resources(backend(), current->graph, true);
    }

    // Gathers the buffers about to be freed, so that tensors in other buffers, such as weights,
    // keep their pointers.
    std::unordered_set<const ggml_backend_buffer*> released;
    if (persistent_buffer_) {
        released.insert(persistent_buffer_.get());
    }
    for (const ggml_tensor* tensor : releasable_tensors_) {
        if (tensor->buffer != nullptr) {
            released.insert(tensor->buffer);
        }
    }
    for (ggml_context* ctx : {metadata_.get(), persistent_metadata_.get()}) {
        if (ctx == nullptr) {
            continue;
        }
        for (ggml_tensor* tensor = ggml_get_first_tensor(ctx); tensor != nullptr;
             tensor = ggml_get_next_tensor(ctx, tensor)) {
            // Views are reset here too, since they carry the buffer of their root. A stale data
            // pointer would make the next validation and allocation take the tensor for one that
            // already has memory.
            if (tensor->buffer != nullptr && released.contains(tensor->buffer)) {
                tensor->data = nullptr;
                tensor->buffer = nullptr;
                tensor->extra = nullptr;
            }
        }
    }

    own_workspace_.reset();
    persistent_buffer_.reset();
    releasable_tensors_.clear();
    releasable_ = false;
    prepared_ = false;
    allocated_ = false;
}

// Computes one entry. Failures are thrown, so a normal return is GGML_STATUS_SUCCESS.
ggml_status PreparedGraph::compute(std::size_t index) {
    if (!allocated_) {
        throw std::runtime_error(config_.label + " graphs are not allocated");
    }
    GraphEntry& current = entry_at(index);
    if (scheduler_) {
        // Takes the whole graph even when it has regions; the scheduler calls Region::compute for
        // those.
        if (ggml_backend_sched_graph_compute(scheduler_.get(), current.graph) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error(current.name + " graph execution failed");
        }
        return GGML_STATUS_SUCCESS;
    }
    if (!current.regions.empty()) {
        return compute_segments(current);
    }
    if (compute_graph(*context_, current.graph, current.host_plan, current.name) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(current.name + " graph execution failed");
    }
    return GGML_STATUS_SUCCESS;
}

// Undoes allocation and drops the graphs but keeps the entries. It does not wait for the back end:
// reset, release and the workspace synchronize before calling it.
void PreparedGraph::release_graphs() {
    for (const auto& current : entries_) {
        // Goes before the scheduler is destroyed, because release_segments looks at scheduler_ and
        // executors must let go before their memory does.
        release_segments(*current);
    }
    if (scheduler_) {
        ggml_cgraph* first = entries_.empty() ? nullptr : entries_.front()->graph;
        const int n_nodes = first != nullptr ? ggml_graph_n_nodes(first) : 0;
        // Releases resources node by node on each back end by refilling the one-node cleanup
        // graph: 3 nodes on 2 back ends make 6 calls. The count is set to 0 first because the
        // graph has room for a single node.
        for (int i = 0; i < n_nodes; ++i) {
            ggml_graph_set_n_nodes(scheduler_cleanup_graph_, 0);
            ggml_graph_add_node(scheduler_cleanup_graph_, ggml_graph_node(first, i));
            for (ggml_backend_t scheduled : scheduler_backends_) {
                release_backend_graph_resources(scheduled, scheduler_cleanup_graph_, true);
            }
        }
        scheduler_.reset();
    }
    scheduler_cleanup_graph_ = nullptr;
    scheduler_cleanup_metadata_.reset();
    scheduler_backends_.clear();

    for (const auto& current : entries_) {
        current->host_plan.reset();
        if (current->graph != nullptr) {
            release_backend_graph_resources(backend(), current->graph, true);
            // A null graph marks the entry as released; allocate and GraphWorkspace::add then
            // refuse the set until reset builds a new one.
            current->graph = nullptr;
        }
    }
    if (own_workspace_) {
        // Empties the workspace without destroying it, so the next build can reuse its buffer.
        own_workspace_->reset();
    }
    releasable_tensors_.clear();
    prepared_ = false;
    allocated_ = false;
    releasable_ = false;
}

// Frees everything, persistent tensors included. Buffers go before the metadata that describes the
// tensors in them. A later reset creates new metadata and makes the object usable again.
void PreparedGraph::release() {
    if (shared_workspace_ != nullptr) {
        throw std::logic_error(config_.label + " is still registered with a workspace; reset the workspace first");
    }
    if (!entries_.empty() || persistent_buffer_) {
        synchronize();
    }
    release_graphs();
    entries_.clear();
    recorded_regions_.clear();
    regions_bound_ = false;
    own_workspace_.reset();
    metadata_.reset();
    build_context_ = ModuleBuildContext{};
    persistent_buffer_.reset();
    persistent_metadata_.reset();
    persistent_build_context_ = ModuleBuildContext{};
}

// Regions, segments and the scheduler path.

void PreparedGraph::record_region(GraphRegion region, RegionExecutorFactory factory) {
    if (!metadata_ || shared_workspace_ != nullptr || prepared_ || regions_bound_) {
        throw std::logic_error(config_.label + " regions must be recorded during graph construction");
    }
    if (region.nodes.empty() || region.outputs.empty() || !factory) {
        throw std::invalid_argument("Recorded region requires exact nodes, outputs and a factory");
    }
    // Keeps the factory rather than an executor, because the same nodes may occur in an allocation
    // graph and in its entry points, and each occurrence gets an executor of its own.
    recorded_regions_.push_back({std::move(region), std::move(factory)});
}

// Attaches each recorded region to the graphs that contain it. For a region of 3 nodes, a graph
// with all 3 gets it, a graph with none is skipped, and a graph with 1 or 2 is an error, as is a
// region found nowhere.
void PreparedGraph::bind_regions() {
    // A set allocated again after release_buffers comes through here a second time and must not
    // get its regions twice.
    if (regions_bound_) {
        return;
    }
    for (const RecordedRegion& recorded : recorded_regions_) {
        // A node listed twice makes this set smaller than the list, so the count below cannot
        // match and the region is refused.
        const std::unordered_set<const ggml_tensor*> members(recorded.region.nodes.begin(),
                                                             recorded.region.nodes.end());
        bool found = false;
        for (std::size_t index = 0; index < entries_.size(); ++index) {
            const GraphEntry& current = *entries_[index];
            std::size_t count = 0;
            const int n_nodes = ggml_graph_n_nodes(current.graph);
            for (int i = 0; i < n_nodes; ++i) {
                count += members.contains(ggml_graph_node(current.graph, i)) ? 1 : 0;
            }
            if (count == 0) {
                continue;
            }
            if (count != recorded.region.nodes.size()) {
                throw std::invalid_argument(current.name + " contains only part of a recorded region");
            }
            replace_region(index, recorded.region, recorded.factory());
            found = true;
        }
        if (!found) {
            throw std::invalid_argument(config_.label + " recorded region is absent");
        }
    }
    if (!recorded_regions_.empty()) {
        regions_bound_ = true;
    }
}

// Attaches a region and its executor to one graph. Only emptiness is checked here; order, overlap
// and escaping values are checked when build_segments cuts the graph.
void PreparedGraph::replace_region(std::uint64_t graph_index, GraphRegion region,
                                   std::unique_ptr<GraphRegionExecutor> executor) {
    if (!metadata_ || shared_workspace_ != nullptr || prepared_) {
        throw std::logic_error(config_.label + " regions must be registered before preparation");
    }
    if (region.nodes.empty() || region.outputs.empty() || !executor) {
        throw std::invalid_argument("Graph region requires exact nodes, outputs and an executor");
    }
    GraphEntry& target = entry_at(graph_index);
    // Existing segments were cut for the earlier regions and would not include a new one.
    if (!target.segments.empty()) {
        throw std::logic_error("Reset the graph before changing prepared regions");
    }
    auto added = std::make_unique<GraphEntry::Region>();
    added->nodes = std::move(region.nodes);
    added->outputs = std::move(region.outputs);
    added->eval_skipped = std::move(region.eval_skipped);
    added->executor = std::move(executor);
    target.regions.push_back(std::move(added));
}

// Cuts a graph into consecutive slices, each either one region or a stretch of ordinary nodes. It
// first finds each region's run, then checks that values leave regions only through declared
// outputs, and finally cuts from left to right.
void PreparedGraph::build_segments(GraphEntry& current) {
    // Segments outlive release_buffers, so a repeated allocation uses them as they are.
    if (!current.segments.empty()) {
        return;
    }
    ggml_cgraph* graph = current.graph;
    const int n_nodes = ggml_graph_n_nodes(graph);
    auto fail = [&current](const std::string& text) { throw std::invalid_argument(current.name + text); };

    // Positions of a region's run in the graph, with end one past the last node.
    struct Span {
        int start;
        int end;
        GraphEntry::Region* region;
    };
    std::vector<Span> spans;
    std::unordered_map<const ggml_tensor*, const GraphEntry::Region*> region_of;
    std::unordered_set<const ggml_tensor*> declared;

    for (const auto& region : current.regions) {
        int start = 0;
        while (start < n_nodes && ggml_graph_node(graph, start) != region->nodes.front()) {
            ++start;
        }
        if (start == n_nodes) {
            fail(" region nodes are absent");
        }
        // Everything the region's nodes read, used below to decide whether a leaf found between
        // them belongs to the region.
        std::unordered_set<const ggml_tensor*> sources;
        for (const ggml_tensor* node : region->nodes) {
            if (node == nullptr) {
                fail(" null region node");
            }
            for (const ggml_tensor* src : node->src) {
                if (src != nullptr) {
                    sources.insert(src);
                }
            }
        }
        // Source-less leaves the graph happens to hold between region nodes join the run.
        int position = start;
        // For region nodes a, b in a graph x, a, l, b, y, where l is a leaf read by b, start is 1
        // and position ends at 4, so the run is a, l, b. Any other node in between is an error.
        for (std::size_t matched = 0; matched < region->nodes.size(); ++position) {
            if (position >= n_nodes) {
                fail(" region nodes are absent or out of order");
            }
            ggml_tensor* node = ggml_graph_node(graph, position);
            if (node == region->nodes[matched]) {
                ++matched;
            } else if (node->op != GGML_OP_NONE || !sources.contains(node)) {
                fail(" region contains an undeclared operation " + node_name(node));
            }
        }
        std::vector<ggml_tensor*> run(ggml_graph_nodes(graph) + start, ggml_graph_nodes(graph) + position);
        for (const ggml_tensor* node : run) {
            // The insertion fails when an earlier region has already claimed the node.
            if (!region_of.emplace(node, region.get()).second) {
                fail(" graph regions overlap");
            }
        }
        // Replaces the caller's list with the full run, leaves included, so it matches the slice
        // given to the executor.
        region->nodes = std::move(run);
        for (const ggml_tensor* output : region->outputs) {
            if (output == nullptr ||
                std::find(region->nodes.begin(), region->nodes.end(), output) == region->nodes.end()) {
                fail(" region output is not a member");
            }
            declared.insert(output);
        }
        spans.push_back({start, position, region.get()});
    }

    // An executor answers only for the declared outputs. For a region a, b with output b, an
    // outside node may read b, but reading a is an error. A node flagged as a graph output must be
    // declared too.
    for (int i = 0; i < n_nodes; ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        const auto own = region_of.find(node);
        if (own != region_of.end() && node->op != GGML_OP_NONE && (node->flags & GGML_TENSOR_FLAG_OUTPUT) != 0 &&
            !declared.contains(node)) {
            fail(" region has an undeclared graph output");
        }
        for (const ggml_tensor* src : node->src) {
            // Leaves hold no computed result, so they may be read from anywhere.
            if (src == nullptr || src->op == GGML_OP_NONE) {
                continue;
            }
            const auto from = region_of.find(src);
            if (from == region_of.end()) {
                continue;
            }
            const bool same_region = own != region_of.end() && own->second == from->second;
            if (!same_region && !declared.contains(src)) {
                fail(" region has an undeclared escaping value");
            }
        }
    }

    // Regions may have been registered in any order, while the cutting below moves forward only.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });

    std::vector<std::unique_ptr<GraphEntry::Segment>> segments;
    auto add_segment = [&](int begin, int end, GraphEntry::Region* region) {
        // Each slice takes metadata from the same pool as the graphs, so the configured capacity
        // must leave room for the segments.
        if (!ggml_context_fits_tensor(metadata_.get())) {
            throw std::runtime_error("Cannot allocate " + config_.label + " graph metadata");
        }
        auto segment = std::make_unique<GraphEntry::Segment>();
        segment->graph = ggml_graph_slice(metadata_.get(), graph, begin, end);
        segment->region = region;
        segments.push_back(std::move(segment));
    };
    // Ten nodes with regions [2, 4) and [4, 7) give the segments [0, 2), [2, 4), [4, 7) and [7,
    // 10). Adjacent regions leave no empty slice between them.
    int cursor = 0;
    for (const Span& span : spans) {
        if (cursor < span.start) {
            add_segment(cursor, span.start, nullptr);
        }
        add_segment(span.start, span.end, span.region);
        cursor = span.end;
    }
    if (cursor < n_nodes) {
        add_segment(cursor, n_nodes, nullptr);
    }
    // Stored only when complete, so an exception above does not leave a partial list that the
    // check at the top would accept.
    current.segments = std::move(segments);
}

void PreparedGraph::prepare_segments(GraphEntry& current) {
    for (const auto& segment : current.segments) {
        if (segment->region != nullptr) {
            GraphEntry::Region& region = *segment->region;
            // With a scheduler the region may sit on any of its back ends, and its first node
            // stands for the whole region.
            ggml_backend_t assigned =
                scheduler_ ? ggml_backend_sched_get_tensor_backend(scheduler_.get(), region.nodes.front()) : backend();
            // Set before the call, so that an executor whose prepare throws is still released.
            region.prepared = true;
            region.executor->prepare(assigned, segment->graph);
        } else if (!scheduler_) {
            prepare_host_graph_plan(*context_, segment->graph, segment->host_plan);
        }
    }
}

void PreparedGraph::release_segments(GraphEntry& current) {
    for (const auto& region : current.regions) {
        // The flag makes repeated calls harmless to the executor: release follows a prepare once.
        if (region->prepared) {
            region->executor->release();
        }
        region->prepared = false;
    }
    for (const auto& segment : current.segments) {
        segment->host_plan.reset();
        // With a scheduler, release_graphs frees back-end resources node by node instead.
        if (!scheduler_) {
            release_backend_graph_resources(backend(), segment->graph, true);
        }
    }
}

// Runs the slices in graph order, since later ones read what earlier ones produced, and throws at
// the first failure.
ggml_status PreparedGraph::compute_segments(GraphEntry& current) {
    for (const auto& segment : current.segments) {
        const ggml_status status =
            segment->region != nullptr
                ? segment->region->executor->compute()
                : compute_graph(*context_, segment->graph, segment->host_plan, current.name);
        if (status != GGML_STATUS_SUCCESS) {
            throw std::runtime_error(current.name + " graph region execution failed");
        }
    }
    return GGML_STATUS_SUCCESS;
}

// Switches the set to scheduled execution. It works on a single graph that is not yet allocated,
// and add_graph refuses further graphs afterwards. ggml expects the back ends in order of priority
// with the CPU last.
void PreparedGraph::create_scheduler(std::vector<ggml_backend_t> backends) {
    if (!metadata_ || shared_workspace_ != nullptr || scheduler_ || prepared_ || entries_.size() != 1) {
        throw std::logic_error(config_.label + " scheduler requires one unallocated graph and no workspace");
    }
    if (backends.empty() || backends.front() != backend()) {
        throw std::invalid_argument("Scheduler backends must start with the prepared graph's primary backend");
    }
    if (std::find(backends.begin(), backends.end(), nullptr) != backends.end()) {
        throw std::invalid_argument("Scheduler backend must not be null");
    }
    if (ggml_backend_dev_type(ggml_backend_get_device(backends.back())) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        throw std::invalid_argument("Scheduler requires a CPU backend last");
    }
    // The scheduler allocates its own buffers, so one kept from an earlier build would only take
    // up memory.
    own_workspace_.reset();

    // Made now rather than on release, so that release_graphs needs no allocation of its own.
    scheduler_cleanup_metadata_ =
        new_metadata_context(ggml_graph_overhead_custom(1, false) + 1024, config_.label + " scheduler cleanup");
    if (!scheduler_cleanup_metadata_) {
        throw std::runtime_error("Cannot allocate " + config_.label + " scheduler cleanup metadata");
    }
    scheduler_cleanup_graph_ = ggml_new_graph_custom(scheduler_cleanup_metadata_.get(), 1, false);

    scheduler_backends_ = std::move(backends);
    // ggml stops the process beyond its back-end limit; refuse instead.
    constexpr std::size_t k_max_scheduler_backends = 16;
    // Too many back ends and a failed creation both leave scheduler_ empty and share the cleanup
    // below, which restores the state without a scheduler.
    if (scheduler_backends_.size() <= k_max_scheduler_backends) {
        scheduler_.reset(ggml_backend_sched_new(scheduler_backends_.data(), nullptr,
                                                static_cast<int>(scheduler_backends_.size()), config_.node_capacity,
                                                false, false));
    }
    if (!scheduler_) {
        scheduler_cleanup_graph_ = nullptr;
        scheduler_cleanup_metadata_.reset();
        scheduler_backends_.clear();
        throw std::runtime_error("Cannot create " + config_.label + " scheduler");
    }
}

void PreparedGraph::allocate_scheduled() {
    GraphEntry& first = *entries_.front();
    if (!first.regions.empty()) {
        build_segments(first);
        std::vector<ggml_backend_sched_region> regions;
        for (const auto& region : first.regions) {
            // These pointers refer to the Region's own vectors, which build_segments has already
            // widened to the full run, so the vectors must not change while the scheduler uses
            // them.
            regions.push_back({
                .nodes = region->nodes.data(),
                .n_nodes = region->nodes.size(),
                .outputs = region->outputs.data(),
                .n_outputs = region->outputs.size(),
                .eval_skipped = region->eval_skipped.empty() ? nullptr : region->eval_skipped.data(),
                .n_eval_skipped = region->eval_skipped.size(),
                .compute = &GraphEntry::Region::compute,
                .user_data = region.get(),
            });
        }
        if (!ggml_backend_sched_set_regions(scheduler_.get(), regions.data(), regions.size())) {
            throw std::runtime_error(config_.label + " cannot register scheduled regions");
        }
    }
    const int n_nodes = ggml_graph_n_nodes(first.graph);
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(first.graph, i);
        ggml_backend_t assigned = ggml_backend_sched_get_tensor_backend(scheduler_.get(), node);
        // A null back end means none has been chosen for the node yet, so only nodes with an
        // assignment can be checked here. Doing it before allocation turns an unsupported
        // operation into an exception.
        if (assigned != nullptr && !ggml_backend_supports_op(assigned, node)) {
            throw std::runtime_error(config_.label + " scheduled backend does not support " + ggml_op_name(node->op));
        }
    }
    // Set before the attempt, as in allocate, so a failed allocation has to be followed by a
    // reset.
    prepared_ = true;
    if (!ggml_backend_sched_alloc_graph(scheduler_.get(), first.graph)) {
        throw std::runtime_error("Cannot allocate " + config_.label + " scheduled graph");
    }
    allocated_ = true;
    // The scheduler computes the back-end segments; only the regions need preparing.
    prepare_segments(first);
}

}  // namespace engine::core
