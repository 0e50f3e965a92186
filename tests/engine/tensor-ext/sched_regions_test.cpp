/*
 * Checks how the back-end scheduler hands chosen runs of graph nodes, called regions, to an
 * executor callback instead of the back end. SchedSetup joins a recording back end, a scheduler, a
 * ten-node chain and an executor; set_regions turns RegionSpec lists into the library's structs.
 * Regions are installed while no graph is allocated, allocation checks them against the graph, and
 * computing then alternates between back-end segments and executor calls. The tests compare the
 * recorded node lists with ranges of the chain, and the final values with a plain recomputation.
 * Misfit cases are table-driven and expect a logged message and a refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_assert_death.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tensor_ext_test::assert_failure;
using tensor_ext_test::make_context;

// The chain length is also built into the tests: default region 5 to 7, tail nodes 8 and 9.
// Changing it means revisiting those ranges.
constexpr int kNodes = 10;
constexpr int kWidth = 4;

struct BackendFree {
    void operator()(ggml_backend_t backend) const { ggml_backend_free(backend); }
};
using Backend = std::unique_ptr<ggml_backend, BackendFree>;

struct SchedFree {
    void operator()(ggml_backend_sched_t sched) const { ggml_backend_sched_free(sched); }
};
using Sched = std::unique_ptr<ggml_backend_sched, SchedFree>;

using NodeList = std::vector<ggml_tensor*>;

// Copies the node pointers, so a record does not depend on the graph object a hook was given once
// that hook has returned.
NodeList nodes_of(ggml_cgraph* graph) {
    return NodeList(ggml_graph_nodes(graph), ggml_graph_nodes(graph) + ggml_graph_n_nodes(graph));
}

// The CPU back end under another handle that records which node runs it computes and
// optimises. The record starts with the back end, so the hooks find it from the handle.
struct RecordingBackend {
    // Must stay the first member, as the hooks cast the handle's address back to the record. The
    // object must also stay in place while a scheduler holds the handle.
    ggml_backend backend{};
    // Owns the real back end. The copy above borrows its context and is never freed on its own.
    // This member is initialised before the constructor body reads it.
    Backend cpu{ggml_backend_cpu_init()};
    std::vector<NodeList> computed;
    std::vector<NodeList> optimized;

    RecordingBackend() {
        // Takes over the whole CPU back end, then replaces two hooks. The lambdas capture nothing,
        // so they convert to the plain function pointers the interface wants.
        backend = *cpu;
        backend.iface.graph_compute = [](ggml_backend_t b, ggml_cgraph* graph) {
            auto* self = reinterpret_cast<RecordingBackend*>(b);
            self->computed.push_back(nodes_of(graph));
            // Forwards with the real handle, so the CPU code sees its own back end and not the
            // copy.
            return self->cpu->iface.graph_compute(self->cpu.get(), graph);
        };
        // Only records; the graph is left in the order it came.
        backend.iface.graph_optimize = [](ggml_backend_t b, ggml_cgraph* graph) {
            reinterpret_cast<RecordingBackend*>(b)->optimized.push_back(nodes_of(graph));
        };
    }
    ggml_backend_t get() { return &backend; }
};

// Alternating 2 and 0.5 keeps the values small: two nodes turn v into (2v + 1) * 0.5 + 1 = v +
// 1.5, so the full chain maps 0 to 7.5.
float scale_of(int i) { return i % 2 == 0 ? 2.0f : 0.5f; }

// x -> node 0 -> ... -> node 9, node i = node (i-1) * scale_of(i) + 1; optionally node 9 also
// adds node `extra_read`. Powers of two keep every value exact.
struct RegionGraph {
    // The size covers tensor headers and one graph, not tensor data.
    tensor_ext_test::GgmlContext ctx = make_context(64 * ggml_tensor_overhead() + ggml_graph_overhead(), true);
    ggml_tensor* input = nullptr;
    NodeList nodes;
    ggml_cgraph* graph = nullptr;

    // When set, node 9 is the sum of node 8 and this node instead of a scaling. A region holding
    // that node then has a value read from outside.
    int extra_read = -1;

    explicit RegionGraph(int extra_read_node = -1) : extra_read(extra_read_node) {
        input = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, kWidth);
        // The input flag has the allocator place this tensor at the start of the graph, so it can
        // be filled before computing.
        ggml_set_input(input);
        ggml_tensor* cur = input;
        for (int i = 0; i < kNodes; ++i) {
            // The node read must already exist, so extra_read can be at most 8.
            if (i == kNodes - 1 && extra_read >= 0) {
                cur = ggml_add(ctx.get(), cur, nodes[extra_read]);
            } else {
                cur = ggml_scale_bias(ctx.get(), cur, scale_of(i), 1.0f);
            }
            ggml_format_name(cur, "node%d", i);
            nodes.push_back(cur);
        }
        // The output flag keeps the allocator from reusing the last node's memory, which run()
        // reads after the computation.
        ggml_set_output(cur);
        graph = ggml_new_graph(ctx.get());
        // Each node depends on the one before, so the graph order equals the order in `nodes`. The
        // comparisons with range() rely on that.
        ggml_build_forward_expand(graph, cur);
    }

    // Half open: range(5, 8) is nodes 5, 6 and 7.
    NodeList range(int begin, int end) const { return NodeList(nodes.begin() + begin, nodes.begin() + end); }

    static std::vector<float> input_values() { return {0.0f, 0.25f, 0.5f, 0.75f}; }

    // Naive reference from node `from` (holding `start`) to the end, for graphs without the
    // extra read.
    static std::vector<float> expected(int from = -1, std::vector<float> start = input_values()) {
        // With from = -1 the start values are the input and all ten nodes are applied. With from =
        // 7 and a start of 100, node 8 gives 201 and node 9 gives 101.5.
        for (int i = from + 1; i < kNodes; ++i) {
            for (float& v : start) {
                v = v * scale_of(i) + 1.0f;
            }
        }
        return start;
    }

    // Unlike expected(), this also covers graphs with the extra read, so it keeps the value of
    // each node and not just the latest.
    std::vector<float> reference() const {
        if (extra_read < 0) {
            return expected();
        }
        std::vector<std::vector<float>> values{input_values()};
        for (int i = 0; i < kNodes - 1; ++i) {
            values.push_back(values.back());
            for (float& v : values.back()) {
                v = v * scale_of(i) + 1.0f;
            }
        }
        std::vector<float> last(kWidth);  // values[i + 1] holds node i
        for (int k = 0; k < kWidth; ++k) {
            // Node 8 plus the extra node. For input 0 and extra_read = 6 that is 13 + 10 = 23.
            last[k] = values[kNodes - 1][k] + values[extra_read + 1][k];
        }
        return last;
    }

    // The graph must be allocated already, since the input needs a buffer to be written to.
    std::vector<float> run(ggml_backend_sched_t sched, ggml_status expected_status = GGML_STATUS_SUCCESS) {
        const std::vector<float> x = input_values();
        ggml_backend_tensor_set(input, x.data(), 0, sizeof(float) * kWidth);
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), expected_status);
        std::vector<float> y(kWidth);
        // Also read when a failure is expected; the values then mean nothing and the caller drops
        // them.
        ggml_backend_tensor_get(nodes.back(), y.data(), 0, sizeof(float) * kWidth);
        return y;
    }
};

// A region executor that computes its nodes on the host and records each call.
struct HostExecutor {
    std::vector<NodeList> calls;
    std::vector<ggml_backend_t> backends;
    // Anything but success skips the body and is returned to the scheduler, which is how a failing
    // region is simulated.
    ggml_status status = GGML_STATUS_SUCCESS;
    // Can be replaced by a test to write other values than the nodes would produce.
    std::function<void(ggml_cgraph*)> body = compute_on_host;

    static float op_param(const ggml_tensor* node, int index) {
        float value = 0.0f;
        // The parameters are stored as integers, so the float's bytes are copied out instead of
        // being read through a cast pointer. Index 0 is the scale and index 1 the bias.
        std::memcpy(&value, reinterpret_cast<const char*>(node->op_params) + index * sizeof(float), sizeof(float));
        return value;
    }

    // Handles just the two node kinds RegionGraph creates, on float data in host memory. The nodes
    // run in graph order because each one reads its predecessor.
    static void compute_on_host(ggml_cgraph* graph) {
        for (ggml_tensor* node : nodes_of(graph)) {
            auto* y = static_cast<float*>(node->data);
            const auto* a = static_cast<const float*>(node->src[0]->data);
            for (int i = 0; i < kWidth; ++i) {
                // Element i depends on element i of the sources alone, so the result stays right
                // when the allocator lets a node share its source's memory.
                y[i] = node->op == GGML_OP_ADD ? a[i] + static_cast<const float*>(node->src[1]->data)[i]
                                               : a[i] * op_param(node, 0) + op_param(node, 1);
            }
        }
    }

    static ggml_status compute(ggml_backend_t backend, ggml_cgraph* graph, void* user_data) {
        auto* self = static_cast<HostExecutor*>(user_data);
        // Recorded before the status is looked at, so a failing region still counts as called.
        self->calls.push_back(nodes_of(graph));
        self->backends.push_back(backend);
        if (self->status == GGML_STATUS_SUCCESS) {
            self->body(graph);
        }
        return self->status;
    }
};

// Region lists with the storage their pointers refer to.
struct RegionSpec {
    NodeList nodes;
    NodeList outputs;
    NodeList eval_skipped;
    // Also passed as the callback's user data, so it has to outlive the computation. Null produces
    // a region without a compute function.
    HostExecutor* executor = nullptr;
};

// The region array is local to this call, but its pointers lead into the lists in `specs`, which
// the caller keeps.
bool set_regions(ggml_backend_sched_t sched, std::vector<RegionSpec>& specs) {
    std::vector<ggml_backend_sched_region> regions;
    for (RegionSpec& spec : specs) {
        regions.push_back({spec.nodes.data(), spec.nodes.size(), spec.outputs.data(), spec.outputs.size(),
                           spec.eval_skipped.empty() ? nullptr : spec.eval_skipped.data(), spec.eval_skipped.size(),
                           spec.executor ? &HostExecutor::compute : nullptr, spec.executor});
    }
    return ggml_backend_sched_set_regions(sched, regions.data(), regions.size());
}

// The order of the back ends is their priority, highest first. Buffer types are either left out,
// which selects the defaults, or given one per back end in the same order.
Sched make_sched(std::vector<ggml_backend_t> backends, bool parallel = false,
                 std::vector<ggml_backend_buffer_type_t> bufts = {}) {
    return Sched(ggml_backend_sched_new(backends.data(), bufts.empty() ? nullptr : bufts.data(),
                                        static_cast<int>(backends.size()), 64, parallel, false));
}

// The CPU buffer type under another handle: the scheduler keeps a node on a lower-priority
// back end only when the buffer types differ.
ggml_backend_buffer_type_t second_cpu_buffer_type() {
    // Static, so that its address stays valid for schedulers that hold it. The differing address
    // is what makes it another type.
    static ggml_backend_buffer_type copy = *ggml_backend_cpu_buffer_type();
    return &copy;
}

// Collects the library's log lines while alive.
struct LogCapture {
    std::string text;
    // The logger is process-wide and gets this object's address, so the object must not be moved
    // and two captures must not overlap. The destructor puts the default logger back before `text`
    // goes away.
    LogCapture() {
        ggml_log_set([](ggml_log_level, const char* line, void* user) { static_cast<LogCapture*>(user)->text += line; },
                     this);
    }
    ~LogCapture() { ggml_log_set(nullptr, nullptr); }
};

// A recording back end with its scheduler, the graph, and an executor for the region over
// nodes 5 to 7.
struct SchedSetup {
    RecordingBackend backend;
    // Member order matters: the scheduler needs the back end's handle when it is built, and being
    // declared later it is freed before the back end.
    Sched sched = make_sched({backend.get()});
    RegionGraph g;
    HostExecutor executor;
    // Node 7 is the sole declared output, as node 8 reads it and nothing outside reads nodes 5 and
    // 6.
    std::vector<RegionSpec> region{{g.range(5, 8), {g.nodes[7]}, {}, &executor}};

    bool set(std::vector<RegionSpec>& specs) { return set_regions(sched.get(), specs); }
    bool allocate() { return ggml_backend_sched_alloc_graph(sched.get(), g.graph); }
    // Installs the regions and allocates the graph.
    bool install(std::vector<RegionSpec>& specs) { return set(specs) && allocate(); }
    std::vector<float> run(ggml_status status = GGML_STATUS_SUCCESS) { return g.run(sched.get(), status); }
};

// Cutting out nodes 5 to 7 leaves the back end two separate compute calls, for nodes 0 to 4 and 8
// to 9.
TEST(SchedRegions, RegionRunsBetweenBackEndSegments) {
    SchedSetup s;
    ASSERT_TRUE(s.install(s.region));
    EXPECT_EQ(s.run(), RegionGraph::expected());
    EXPECT_THAT(s.backend.computed, ElementsAre(s.g.range(0, 5), s.g.range(8, 10)));
    EXPECT_THAT(s.executor.calls, ElementsAre(s.g.range(5, 8)));
    EXPECT_THAT(s.executor.backends, ElementsAre(s.backend.get()));
    // only the back end's own segments are optimised
    EXPECT_THAT(s.backend.optimized, ElementsAre(s.g.range(0, 5), s.g.range(8, 10)));

    // A second run without a new allocation must call the executor again, as the regions stay
    // installed.
    EXPECT_EQ(s.run(), RegionGraph::expected());
    EXPECT_EQ(s.executor.calls.size(), 2u);
}

TEST(SchedRegions, RegionValuesReplaceTheBackEndsComputation) {
    SchedSetup s;
    // Writes the region's last node and leaves nodes 5 and 6 untouched. Nodes 8 and 9 then
    // continue from 100, which proves that the back end did not recompute the region.
    s.executor.body = [](ggml_cgraph* graph) {
        ggml_tensor* last = ggml_graph_node(graph, -1);
        std::fill_n(static_cast<float*>(last->data), kWidth, 100.0f);
    };
    ASSERT_TRUE(s.install(s.region));
    EXPECT_EQ(s.run(), RegionGraph::expected(7, std::vector<float>(kWidth, 100.0f)));
}

TEST(SchedRegions, RegionsAreCutInGraphOrderWholeGraphRegionsIncluded) {
    {
        SchedSetup s;
        HostExecutor early;
        // Listed with the later region first, so the cuts must follow the graph and not the list.
        std::vector<RegionSpec> specs{{s.g.range(6, 8), {s.g.nodes[7]}, {}, &s.executor},
                                      {s.g.range(2, 4), {s.g.nodes[3]}, {}, &early}};
        ASSERT_TRUE(s.install(specs));
        EXPECT_EQ(s.run(), RegionGraph::expected());
        EXPECT_THAT(s.backend.computed, ElementsAre(s.g.range(0, 2), s.g.range(4, 6), s.g.range(8, 10)));
        EXPECT_THAT(early.calls, ElementsAre(s.g.range(2, 4)));
        EXPECT_THAT(s.executor.calls, ElementsAre(s.g.range(6, 8)));
    }
    SchedSetup s;
    // A region over the whole chain leaves no segment for the back end, so its compute hook must
    // not be called at all.
    std::vector<RegionSpec> all{{s.g.range(0, kNodes), {s.g.nodes.back()}, {}, &s.executor}};
    ASSERT_TRUE(s.install(all));
    EXPECT_EQ(s.run(), RegionGraph::expected());
    EXPECT_TRUE(s.backend.computed.empty());
    EXPECT_THAT(s.executor.calls, ElementsAre(s.g.range(0, kNodes)));
}

TEST(SchedRegions, IncompleteRegionsAreRefusedAndLeaveTheInstalledOnes) {
    SchedSetup s;
    // This region has to survive all refused calls below; the run near the end of the test shows
    // that it did.
    ASSERT_TRUE(s.set(s.region));

    // Each entry spoils one field of an otherwise complete region. For eval_skipped the count
    // becomes 1 while the pointer stays null.
    const std::vector<std::pair<const char*, std::function<void(ggml_backend_sched_region&)>>> breaks{
        {"nodes", [](ggml_backend_sched_region& r) { r.nodes = nullptr; }},
        {"n_nodes", [](ggml_backend_sched_region& r) { r.n_nodes = 0; }},
        {"outputs", [](ggml_backend_sched_region& r) { r.outputs = nullptr; }},
        {"n_outputs", [](ggml_backend_sched_region& r) { r.n_outputs = 0; }},
        {"compute", [](ggml_backend_sched_region& r) { r.compute = nullptr; }},
        {"eval_skipped", [](ggml_backend_sched_region& r) { r.n_eval_skipped = 1; }},
    };
    NodeList nodes = s.g.range(1, 3);
    NodeList outputs{s.g.nodes[2]};
    for (const auto& [name, spoil] : breaks) {
        ggml_backend_sched_region good{nodes.data(), nodes.size(), outputs.data(), outputs.size(), nullptr, 0,
                                       &HostExecutor::compute, &s.executor};
        ggml_backend_sched_region bad = good;
        spoil(bad);
        // The complete region comes first, so a scheduler that installed entries before checking
        // the rest would lose the earlier region and be caught.
        const ggml_backend_sched_region pair[2] = {good, bad};
        EXPECT_FALSE(ggml_backend_sched_set_regions(s.sched.get(), pair, 2)) << name;
    }
    EXPECT_FALSE(ggml_backend_sched_set_regions(s.sched.get(), nullptr, 1));

    ASSERT_TRUE(s.allocate());
    EXPECT_EQ(s.run(), RegionGraph::expected());
    // Had one of the refused pairs been taken over, the call would list nodes 1 and 2 instead.
    EXPECT_THAT(s.executor.calls, ElementsAre(s.g.range(5, 8)));

    // a parallel scheduler keeps several copies of its graphs; clearing is always possible
    Sched parallel = make_sched({s.backend.get()}, true);
    EXPECT_FALSE(set_regions(parallel.get(), s.region));
    EXPECT_TRUE(ggml_backend_sched_set_regions(parallel.get(), nullptr, 0));
}

TEST(SchedRegions, RegionsChangeOnlyWhileNoGraphIsAllocated) {
    SchedSetup s;
    ASSERT_TRUE(s.allocate());
    // Refused because a graph is allocated; the reset that follows makes the same call succeed.
    EXPECT_FALSE(s.set(s.region));
    ggml_backend_sched_reset(s.sched.get());
    EXPECT_TRUE(s.set(s.region));
    ASSERT_TRUE(s.allocate());
    // Clearing is a change too and needs the reset just as much.
    EXPECT_FALSE(ggml_backend_sched_set_regions(s.sched.get(), nullptr, 0));
    ggml_backend_sched_reset(s.sched.get());
    EXPECT_TRUE(ggml_backend_sched_set_regions(s.sched.get(), nullptr, 0));

    // without regions the back end computes every node again
    s.backend.computed.clear();
    ASSERT_TRUE(s.allocate());
    EXPECT_EQ(s.run(), RegionGraph::expected());
    EXPECT_THAT(s.backend.computed, ElementsAre(s.g.range(0, kNodes)));
    // The earlier allocations in this test also recorded optimised graphs, so just the latest one
    // is compared.
    EXPECT_EQ(s.backend.optimized.back(), s.g.nodes);  // whole splits are optimised again
    EXPECT_TRUE(s.executor.calls.empty());
}

// One graph variant, a way to build regions on it, and the message expected from the scheduler.
struct MisfitCase {
    const char* name;
    int extra_read;  // node 9 also reads this node (-1: no)
    bool two_backends;
    // Gets the graph itself, so a case can also flag nodes or create tensors before the scheduler
    // sees it.
    std::function<std::vector<RegionSpec>(RegionGraph&, HostExecutor*)> regions;
    const char* message;  // empty: the regions fit
};

class SchedRegionMisfit : public ::testing::TestWithParam<MisfitCase> {};

TEST_P(SchedRegionMisfit, IsLoggedAndRefusedByReserveAndAllocation) {
    const MisfitCase& c = GetParam();
    Backend cpu0{ggml_backend_cpu_init()};
    Backend cpu1{ggml_backend_cpu_init()};
    Sched sched = c.two_backends ? make_sched({cpu0.get(), cpu1.get()}, false,
                                              {ggml_backend_cpu_buffer_type(), second_cpu_buffer_type()})
                                 : make_sched({cpu0.get()});
    RegionGraph g(c.extra_read);
    HostExecutor executor;
    std::vector<RegionSpec> specs = c.regions(g, &executor);
    ASSERT_TRUE(set_regions(sched.get(), specs));
    // node 6 alone on the second back end: splits [0, 6), [6, 7), [7, 10)
    auto pin = [&] {
        // Region 5 to 7 thus touches three splits. Nodes without a pin take the back end of their
        // neighbours.
        if (c.two_backends) {
            for (int i : {5, 7}) {
                ggml_backend_sched_set_tensor_backend(sched.get(), g.nodes[i], cpu0.get());
            }
            ggml_backend_sched_set_tensor_backend(sched.get(), g.nodes[6], cpu1.get());
        }
    };

    // Started after the regions are set, so the text holds what reserving and allocating log.
    LogCapture log;
    pin();
    const bool reserved = ggml_backend_sched_reserve(sched.get(), g.graph);
    // Pinned a second time because reserving may drop the assignments, and allocation has to meet
    // the same splits.
    pin();
    const bool allocated = ggml_backend_sched_alloc_graph(sched.get(), g.graph);
    if (std::string(c.message).empty()) {
        EXPECT_TRUE(reserved);
        EXPECT_TRUE(allocated);
        // Uses reference() and not expected(), since the fitting case has the extra read.
        EXPECT_EQ(g.run(sched.get()), g.reference());
        EXPECT_EQ(log.text, "");
        return;
    }
    EXPECT_FALSE(reserved);
    EXPECT_FALSE(allocated);
    // The trailing newline makes the message match up to the end of its line, so a longer text
    // with the same beginning does not pass.
    EXPECT_THAT(log.text, HasSubstr(std::string("ggml_backend_sched_prepare_regions: ") + c.message + "\n"));
    if (!c.two_backends) {  // computing resets the scheduler's assignments, and with them the pins
        // Computing an unallocated graph tries to allocate it first, so the misfit comes back as
        // an allocation failure.
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_ALLOC_FAILED);
    }
    EXPECT_TRUE(executor.calls.empty());
}

std::vector<RegionSpec> one_region(NodeList nodes, NodeList outputs, HostExecutor* executor) {
    return {{std::move(nodes), std::move(outputs), {}, executor}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedRegionMisfit,
    ::testing::Values(
        MisfitCase{"absent", -1, false,
                   [](RegionGraph& g, HostExecutor* e) {
                       // Made in the same context but never added to the graph.
                       ggml_tensor* stranger = ggml_scale(g.ctx.get(), g.input, 3.0f);
                       return one_region({stranger}, {stranger}, e);
                   },
                   "region nodes are absent"},
        MisfitCase{"gap", -1, false,
                   [](RegionGraph& g, HostExecutor* e) { return one_region({g.nodes[5], g.nodes[7]}, {g.nodes[7]}, e); },
                   "region nodes must be exact, ordered, contiguous and disjoint"},
        MisfitCase{"order", -1, false,
                   [](RegionGraph& g, HostExecutor* e) { return one_region({g.nodes[6], g.nodes[5]}, {g.nodes[5]}, e); },
                   "region nodes must be exact, ordered, contiguous and disjoint"},
        MisfitCase{"past_the_end", -1, false,
                   [](RegionGraph& g, HostExecutor* e) {
                       // After node 9 the graph has no further node to compare the second entry
                       // with.
                       return one_region({g.nodes[9], g.nodes[8]}, {g.nodes[9]}, e);
                   },
                   "region nodes must be exact, ordered, contiguous and disjoint"},
        MisfitCase{"overlap", -1, false,
                   [](RegionGraph& g, HostExecutor* e) {
                       // Node 5 belongs to both regions.
                       return std::vector<RegionSpec>{{g.range(3, 6), {g.nodes[5]}, {}, e},
                                                      {g.range(5, 7), {g.nodes[6]}, {}, e}};
                   },
                   "region nodes must be exact, ordered, contiguous and disjoint"},
        MisfitCase{"foreign_output", -1, false,
                   [](RegionGraph& g, HostExecutor* e) { return one_region(g.range(5, 8), {g.nodes[8]}, e); },
                   "region output is not a member"},
        MisfitCase{"undeclared_graph_output", -1, false,
                   [](RegionGraph& g, HostExecutor* e) {
                       // Node 6 is now a graph output, yet the region declares node 7 alone.
                       ggml_set_output(g.nodes[6]);
                       return one_region(g.range(5, 8), {g.nodes[7]}, e);
                   },
                   "undeclared region graph output"},
        MisfitCase{"escape", 6, false,
                   [](RegionGraph& g, HostExecutor* e) { return one_region(g.range(5, 8), {g.nodes[7]}, e); },
                   "undeclared value escapes a region"},
        MisfitCase{"escape_into_another_region", 6, false,
                   [](RegionGraph& g, HostExecutor* e) {
                       // Node 9 reads node 6 from the second region. A reader in another region
                       // counts as outside, just like one on the back end.
                       return std::vector<RegionSpec>{{g.range(5, 8), {g.nodes[7]}, {}, e},
                                                      {g.range(8, 10), {g.nodes[9]}, {}, e}};
                   },
                   "undeclared value escapes a region"},
        MisfitCase{"declared_escape", 6, false,
                   [](RegionGraph& g, HostExecutor* e) { return one_region(g.range(5, 8), {g.nodes[6], g.nodes[7]}, e); },
                   ""},
        MisfitCase{"crosses_split", -1, true,
                   [](RegionGraph& g, HostExecutor* e) { return one_region(g.range(5, 8), {g.nodes[7]}, e); },
                   "graph region crosses a scheduler split"}),
    [](const ::testing::TestParamInfo<MisfitCase>& p) { return std::string(p.param.name); });

// Records the tensors the scheduler asks about; wants to see none of them.
struct EvalRecorder {
    NodeList asked;
    static bool callback(ggml_tensor* t, bool ask, void* user_data) {
        // The scheduler calls once to ask whether a node's data is wanted, and again with ask
        // false to deliver it. Only questions are recorded, and the answer is false.
        if (ask) {
            static_cast<EvalRecorder*>(user_data)->asked.push_back(t);
        }
        return false;
    }
};

TEST(SchedRegions, EvalCallbackIsNeverAskedAboutSkippedOrRegionNodes) {
    // Callback and regions can be set in either order, and the result must be the same.
    for (const bool callback_first : {true, false}) {
        SchedSetup s;
        EvalRecorder eval;
        s.region.front().eval_skipped = {s.g.nodes[2], s.g.nodes[8]};
        if (callback_first) {
            ggml_backend_sched_set_eval_callback(s.sched.get(), &EvalRecorder::callback, &eval);
        }
        ASSERT_TRUE(s.set(s.region));
        if (!callback_first) {
            ggml_backend_sched_set_eval_callback(s.sched.get(), &EvalRecorder::callback, &eval);
        }
        ASSERT_TRUE(s.allocate());
        EXPECT_EQ(s.run(), RegionGraph::expected());
        // Of ten nodes, 2 and 8 are listed as skipped and 5 to 7 belong to the region, which
        // leaves these five.
        EXPECT_THAT(eval.asked, ElementsAre(s.g.nodes[0], s.g.nodes[1], s.g.nodes[3], s.g.nodes[4], s.g.nodes[9]))
            << callback_first;

        // Needed before the regions can be cleared. Afterwards all ten nodes are asked about, so
        // the skip list must be gone along with the regions.
        ggml_backend_sched_reset(s.sched.get());
        ASSERT_TRUE(ggml_backend_sched_set_regions(s.sched.get(), nullptr, 0));
        eval.asked.clear();
        ASSERT_TRUE(s.allocate());
        EXPECT_EQ(s.run(), RegionGraph::expected());
        EXPECT_EQ(eval.asked, s.g.nodes);
    }
}

TEST(SchedRegions, ClearedEvalCallbackStaysClearedUnderRegions) {
    SchedSetup s;
    EvalRecorder eval;
    ggml_backend_sched_set_eval_callback(s.sched.get(), &EvalRecorder::callback, &eval);
    ASSERT_TRUE(s.set(s.region));
    // Cleared after the regions were installed, so a callback remembered at that moment must not
    // come back during the run.
    ggml_backend_sched_set_eval_callback(s.sched.get(), nullptr, nullptr);
    ASSERT_TRUE(s.allocate());
    EXPECT_EQ(s.run(), RegionGraph::expected());
    EXPECT_TRUE(eval.asked.empty());
    // the back end computes its segments whole again
    EXPECT_THAT(s.backend.computed, ElementsAre(s.g.range(0, 5), s.g.range(8, 10)));
}

TEST(SchedRegions, FailingRegionEndsTheComputation) {
    SchedSetup s;
    s.executor.status = GGML_STATUS_ABORTED;
    ASSERT_TRUE(s.install(s.region));
    // The result is ignored, as nodes 8 and 9 are not computed.
    s.run(GGML_STATUS_ABORTED);
    EXPECT_THAT(s.backend.computed, ElementsAre(s.g.range(0, 5)));
}

// Where reserve and allocation return false for a misfit, sizing aborts on an assertion. The
// region leaves out node 6, so it is not contiguous. The whole setup is built inside the death
// statement, which runs in a child process.
TEST(SchedRegionsDeathTest, ReserveSizeRequiresFittingRegions) {
    (void)tensor_ext_test::kQuietGgmlAborts;
    EXPECT_DEATH(
        {
            Backend cpu{ggml_backend_cpu_init()};
            Sched sched = make_sched({cpu.get()});
            RegionGraph g;
            HostExecutor executor;
            std::vector<RegionSpec> specs = one_region({g.nodes[5], g.nodes[7]}, {g.nodes[7]}, &executor);
            set_regions(sched.get(), specs);
            std::vector<size_t> sizes(1);
            ggml_backend_sched_reserve_size(sched.get(), g.graph, sizes.data());
        },
        assert_failure("!sched->regions || sched->regions->valid"));
}

}  // namespace
