/*
 * Checks how a PreparedGraph cuts a graph into back-end segments and regions computed by a
 * GraphRegionExecutor, and how it refuses regions that do not fit. A test builds a chain of nodes,
 * registers regions with replace_region or record_region, allocates and computes; allocation is
 * the step that checks the regions, cuts the segments and prepares the executors. HostExecutor
 * notes its calls in an ExecutorLog, so tests can compare call counts as well as output values.
 * The main paths run both directly and through a ggml scheduler.
 */
#include "engine/core/graph_region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/core/prepared_graph_support.h"

namespace engine::core {
namespace {

using namespace testing;  // the prepared-graph fixtures

using NodeList = std::vector<ggml_tensor*>;

constexpr int k_nodes = 10;

PreparedGraphConfig config() {
    return testing::graph_config();
}

// Returns a copy of the node pointers, so a logged list stays as it was at the time of the call.
NodeList nodes_of(ggml_cgraph* graph) {
    return NodeList(ggml_graph_nodes(graph), ggml_graph_nodes(graph) + ggml_graph_n_nodes(graph));
}

// Executors write here until the prepared graph releases them, so every log is declared
// before the graph whose executors hold it.
struct ExecutorLog {
    int prepared = 0;
    int computed = 0;
    int released = 0;
    // prepare adds one entry to each of the two lists, so equal positions belong to the same call.
    std::vector<ggml_backend_t> backends;
    std::vector<NodeList> graphs;
};

// Computes scale and add nodes on the host, where the CPU and the fake Metal buffers live.
class HostExecutor : public GraphRegionExecutor {
public:
    explicit HostExecutor(ExecutorLog& log, ggml_status status = GGML_STATUS_SUCCESS,
                          std::optional<float> sentinel = std::nullopt)
        : log_(log), status_(status), sentinel_(sentinel) {}

    void prepare(ggml_backend_t backend, ggml_cgraph* graph) override {
        ++log_.prepared;
        log_.backends.push_back(backend);
        log_.graphs.push_back(nodes_of(graph));
        // A later prepare replaces the graph, so compute works on the one given last.
        graph_ = graph;
    }

    ggml_status compute() override {
        // Counted before the status check, so a compute that fails is counted too.
        ++log_.computed;
        if (status_ != GGML_STATUS_SUCCESS) {
            return status_;
        }
        for (ggml_tensor* node : nodes_of(graph_)) {
            // A source leaf can sit among the nodes of a region. It has no operation and no
            // sources, so reading src[0] below would follow a null pointer.
            if (node->op == GGML_OP_NONE) {
                continue;
            }
            // The data pointers are read at each compute and not kept from prepare, so they are
            // current after the buffers have been allocated anew.
            auto* y = static_cast<float*>(node->data);
            const auto* a = static_cast<const float*>(node->src[0]->data);
            // Walks the elements as one flat array. This holds for contiguous F32 tensors whose
            // sources have the same shape; there is no broadcasting.
            for (std::int64_t i = 0; i < ggml_nelements(node); ++i) {
                // A sentinel overrides the arithmetic in every node of the region, which makes the
                // executor's values easy to tell from the back end's.
                if (sentinel_) {
                    y[i] = *sentinel_;
                } else if (node->op == GGML_OP_ADD) {
                    y[i] = a[i] + static_cast<const float*>(node->src[1]->data)[i];
                } else {
                    float scale = 0.0f;
                    float bias = 0.0f;
                    // ggml_scale keeps its factor and bias as raw float bits in an integer array;
                    // memcpy reads them without breaking the aliasing rules.
                    std::memcpy(&scale, &node->op_params[0], sizeof(float));
                    std::memcpy(&bias, &node->op_params[1], sizeof(float));
                    y[i] = a[i] * scale + bias;
                }
            }
        }
        return GGML_STATUS_SUCCESS;
    }

    // Leaves graph_ alone and only counts, so the same executor can be prepared again afterwards.
    void release() override { ++log_.released; }

private:
    ExecutorLog& log_;
    ggml_status status_;
    std::optional<float> sentinel_;
    ggml_cgraph* graph_ = nullptr;
};

std::unique_ptr<GraphRegionExecutor> executor(ExecutorLog& log, ggml_status status = GGML_STATUS_SUCCESS) {
    return std::make_unique<HostExecutor>(log, status);
}

// The end is exclusive: 5 and 8 give nodes 5, 6 and 7.
NodeList range(const Chain& chain, int begin, int end) {
    return NodeList(chain.nodes.begin() + begin, chain.nodes.begin() + end);
}

// Declares only the last node as output. Allocation therefore refuses the region if an earlier
// node is a graph output or is read from outside.
GraphRegion region(const Chain& chain, int begin, int end) {
    return {range(chain, begin, end), {chain.nodes[end - 1]}, {}};
}

// (begin, end, region?) of each segment of a graph.
using SegmentSpan = std::tuple<int, int, bool>;
std::vector<SegmentSpan> segment_spans(const PreparedGraph& set, std::size_t index) {
    std::vector<SegmentSpan> spans;
    ggml_tensor** first = ggml_graph_nodes(set.entry(index).graph);
    for (const auto& segment : set.entry(index).segments) {
        // A segment's node array points into the node array of the whole graph, so subtracting the
        // start gives the position. A segment that starts at the sixth node and has three nodes
        // becomes (5, 8).
        const int begin = static_cast<int>(ggml_graph_nodes(segment->graph) - first);
        spans.emplace_back(begin, begin + ggml_graph_n_nodes(segment->graph), segment->region != nullptr);
    }
    return spans;
}

std::vector<float> run(PreparedGraph& set, const Chain& chain, std::size_t index = 0) {
    // Written before every run, so a repeated run does not depend on the input still holding its
    // values.
    write_f32(chain.input, input_values());
    EXPECT_EQ(set.compute(index), GGML_STATUS_SUCCESS);
    return read_tensor_f32(chain.output());
}

// Computes the same chain without a region on the same back end. The values are copied out before
// the local graph is destroyed.
std::vector<float> plain_output(const ExecutionContext& context) {
    PreparedGraph plain(context, config());
    const Chain chain = Chain::build(meta(plain), plain.graph(0), k_nodes);
    plain.allocate();
    return run(plain, chain);
}

// The 10-node chain in a set, run directly or through a CPU scheduler.
class GraphRegionPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            // Must come before allocate, which the tests call later; a set that is already
            // allocated refuses a scheduler.
            set.create_scheduler({context.backend()});
        }
        chain = Chain::build(meta(set), set.graph(0), k_nodes);
    }

    void allocate_with_region(std::unique_ptr<GraphRegionExecutor> region_executor) {
        set.replace_region(0, region(chain, 5, 8), std::move(region_executor));
        set.allocate();
    }

    // Members are destroyed in reverse order: set goes before the log its executors write to and
    // before the context whose back end it uses.
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    PreparedGraph set{context, config()};
    Chain chain;
};

TEST_P(GraphRegionPaths, RegionOverNodesFiveToSevenRunsBetweenBackEndSegments) {
    EXPECT_EQ(set.scheduler() != nullptr, GetParam());
    allocate_with_region(executor(log));

    EXPECT_THAT(segment_spans(set, 0), ::testing::ElementsAre(SegmentSpan{0, 5, false}, SegmentSpan{5, 8, true},
                                                              SegmentSpan{8, 10, false}));
    EXPECT_EQ(log.prepared, 1);
    // The executor is given the set's primary back end with or without a scheduler.
    EXPECT_THAT(log.backends, ::testing::ElementsAre(context.backend()));
    // The graph it receives holds exactly the region's nodes, in graph order, and nothing of the
    // segments around it.
    EXPECT_THAT(log.graphs, ::testing::ElementsAre(range(chain, 5, 8)));
    EXPECT_GT(set.workspace_bytes(), 0u);
    for (const auto& segment : set.entry(0).segments) {
        // the scheduler computes back-end segments itself; without it each has a CPU plan
        EXPECT_EQ(segment->host_plan.plan != nullptr, !GetParam() && segment->region == nullptr);
    }

    const std::vector<float> expected = chain_reference(input_values(), 0, k_nodes);
    // The reference, the graph without a region and the graph with one must agree exactly, not
    // just within a tolerance.
    EXPECT_EQ(plain_output(context), expected);
    EXPECT_EQ(run(set, chain), expected);
    // A second run works on the same allocation and calls the executor once more, which brings the
    // count to 2.
    EXPECT_EQ(run(set, chain), expected);
    EXPECT_EQ(log.computed, 2);

    // A reset releases the executor and drops the scheduler as well, so a set that needs one has
    // to create it again.
    set.reset();
    EXPECT_EQ(log.released, 1);
    EXPECT_EQ(set.scheduler(), nullptr);
}

TEST_P(GraphRegionPaths, RegionValuesReplaceTheBackEndsOwn) {
    allocate_with_region(std::make_unique<HostExecutor>(log, GGML_STATUS_SUCCESS, 100.0f));
    // The region fills nodes 5 to 7 with 100, so only nodes 8 and 9 still compute, starting from
    // four values of 100. If the back end computed the region as well, the sentinel would be
    // overwritten and this comparison would fail.
    EXPECT_EQ(run(set, chain), chain_reference(std::vector<float>(4, 100.0f), 8, k_nodes));
}

TEST_P(GraphRegionPaths, FailingRegionStopsTheComputation) {
    allocate_with_region(executor(log, GGML_STATUS_FAILED));
    write_f32(chain.input, input_values());
    // Under the scheduler the failure is reported for the graph as a whole; on the direct path the
    // message names the region.
    expect_throw<std::runtime_error>([&] { set.compute(0); },
                                     GetParam() ? "dit graph execution failed" : "dit graph region execution failed");
}

// Each test runs twice, and the generated names tell which of the two paths failed.
INSTANTIATE_TEST_SUITE_P(SchedulerOrNot, GraphRegionPaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "scheduled" : "direct"; });

TEST(GraphRegion, SegmentsFollowGraphOrder) {
    struct Case {
        std::vector<std::pair<int, int>> regions;
        std::vector<SegmentSpan> segments;
    };
    // Bounds are half-open. The cases cover a region over the whole graph, two regions registered
    // out of graph order, two that touch and stay separate segments, and regions at both ends,
    // where no empty back-end segment may appear.
    const std::vector<Case> cases{
        {{{0, 10}}, {{0, 10, true}}},
        {{{6, 8}, {2, 4}}, {{0, 2, false}, {2, 4, true}, {4, 6, false}, {6, 8, true}, {8, 10, false}}},
        {{{2, 4}, {4, 6}}, {{0, 2, false}, {2, 4, true}, {4, 6, true}, {6, 10, false}}},
        {{{0, 3}, {7, 10}}, {{0, 3, true}, {3, 7, false}, {7, 10, true}}},
    };
    ExecutionContext context = cpu_context();
    for (const Case& c : cases) {
        // A fresh log for each case, so the count below covers this case alone.
        ExecutorLog log;
        PreparedGraph set(context, config());
        const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
        for (auto [begin, end] : c.regions) {
            set.replace_region(0, region(chain, begin, end), executor(log));
        }
        set.allocate();
        EXPECT_EQ(segment_spans(set, 0), c.segments);
        EXPECT_EQ(run(set, chain), chain_reference(input_values(), 0, k_nodes));
        // Each region is computed once, also when two of them touch.
        EXPECT_EQ(log.computed, static_cast<int>(c.regions.size()));
    }
}

TEST(GraphRegion, SourceLeavesBetweenRegionNodesJoinTheRun) {
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    PreparedGraph set(context, config());
    ggml_context* ctx = meta(set);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_input(x);
    ggml_set_input(bias);
    ggml_tensor* a = ggml_scale(ctx, x, 2.0f);
    ggml_tensor* b = ggml_add(ctx, a, bias);
    ggml_tensor* c = ggml_scale(ctx, b, 0.5f);
    ggml_set_output(c);
    // the graph holds the leaf among its nodes, between the region's two nodes
    ggml_build_forward_expand(set.graph(0), c);
    // Expanding the graph lists only operations as nodes and keeps leaves apart. Emptying the node
    // list and adding the nodes by hand puts bias between a and b.
    ggml_graph_set_n_nodes(set.graph(0), 0);
    for (ggml_tensor* node : {a, bias, b, c}) {
        ggml_graph_add_node(set.graph(0), node);
    }
    // The region names only a and b. Allocation takes bias into the run because it is a leaf and
    // not an operation someone else has to compute.
    set.replace_region(0, {{a, b}, {b}, {}}, executor(log));
    set.allocate();
    EXPECT_EQ(set.entry(0).regions.front()->nodes, (NodeList{a, bias, b}));
    EXPECT_THAT(segment_spans(set, 0), ::testing::ElementsAre(SegmentSpan{0, 3, true}, SegmentSpan{3, 4, false}));
    write_f32(x, {1, 2, 3, 4});
    write_f32(bias, {1, 1, 1, 1});
    set.compute(0);
    // For x = 1 this is (1 * 2 + 1) * 0.5 = 1.5, and for x = 4 it is (4 * 2 + 1) * 0.5 = 4.5.
    EXPECT_EQ(read_tensor_f32(c), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
}

struct MisfitCase {
    const char* name;
    // Receives the set and the chain so that a case can change the graph before it describes its
    // regions.
    std::function<std::vector<GraphRegion>(PreparedGraph&, const Chain&)> regions;
    std::string message;
};

class GraphRegionMisfit : public ::testing::TestWithParam<MisfitCase> {};

TEST_P(GraphRegionMisfit, IsRefusedAndLeavesNoSegments) {
    const MisfitCase& c = GetParam();
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    PreparedGraph set(context, config());
    const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
    for (GraphRegion& r : c.regions(set, chain)) {
        // Registration accepts these regions, since they have nodes, outputs and an executor.
        // Whether they fit the graph is decided in allocate.
        set.replace_region(0, std::move(r), executor(log));
    }
    expect_throw<std::invalid_argument>([&] { set.allocate(); }, c.message);
    EXPECT_TRUE(set.entry(0).segments.empty());
    // The refusal comes before any executor is prepared, so a failed allocation leaves none to
    // release.
    EXPECT_EQ(log.prepared, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphRegionMisfit,
    ::testing::Values(
        MisfitCase{"absent",
                   [](PreparedGraph& set, const Chain& chain) {
                       // Created in the set's context but never expanded into the graph, so no
                       // node of the graph matches it.
                       ggml_tensor* stranger = ggml_scale(meta(set), chain.input, 3.0f);
                       return std::vector<GraphRegion>{{{stranger}, {stranger}, {}}};
                   },
                   "dit region nodes are absent"},
        MisfitCase{"null_node",
                   [](PreparedGraph&, const Chain& chain) {
                       return std::vector<GraphRegion>{{{chain.nodes[5], nullptr}, {chain.nodes[5]}, {}}};
                   },
                   "dit null region node"},
        MisfitCase{"gap",
                   [](PreparedGraph&, const Chain& chain) {
                       // Node 6 lies between the two and has an operation. Unlike a leaf it is not
                       // taken in silently, because the region would then compute something it did
                       // not declare.
                       return std::vector<GraphRegion>{{{chain.nodes[5], chain.nodes[7]}, {chain.nodes[7]}, {}}};
                   },
                   "dit region contains an undeclared operation node6"},
        MisfitCase{"past_the_end",
                   [](PreparedGraph&, const Chain& chain) {
                       // Node 5 is in the graph but before node 9, so a search that only goes
                       // forward runs past the end.
                       return std::vector<GraphRegion>{
                           {{chain.nodes[8], chain.nodes[9], chain.nodes[5]}, {chain.nodes[9]}, {}}};
                   },
                   "dit region nodes are absent or out of order"},
        MisfitCase{"overlap",
                   [](PreparedGraph&, const Chain& chain) {
                       // Both ranges contain node 5.
                       return std::vector<GraphRegion>{region(chain, 3, 6), region(chain, 5, 8)};
                   },
                   "dit graph regions overlap"},
        MisfitCase{"foreign_output",
                   [](PreparedGraph&, const Chain& chain) {
                       // Node 8 is the first node after the region, so the region cannot provide
                       // it as an output.
                       return std::vector<GraphRegion>{{range(chain, 5, 8), {chain.nodes[8]}, {}}};
                   },
                   "dit region output is not a member"},
        MisfitCase{"null_output",
                   [](PreparedGraph&, const Chain& chain) {
                       return std::vector<GraphRegion>{{range(chain, 5, 8), {nullptr}, {}}};
                   },
                   "dit region output is not a member"},
        MisfitCase{"undeclared_graph_output",
                   [](PreparedGraph&, const Chain& chain) {
                       // Node 6 must now be readable after the computation, but the region
                       // declares only node 7.
                       ggml_set_output(chain.nodes[6]);
                       return std::vector<GraphRegion>{region(chain, 5, 8)};
                   },
                   "dit region has an undeclared graph output"},
        MisfitCase{"escaping_value",
                   [](PreparedGraph& set, const Chain& chain) {
                       // The added node reads node 6 from outside the region, so its value has to
                       // leave the region without being declared.
                       ggml_build_forward_expand(set.graph(0), ggml_add(meta(set), chain.output(), chain.nodes[6]));
                       return std::vector<GraphRegion>{region(chain, 5, 8)};
                   },
                   "dit region has an undeclared escaping value"},
        MisfitCase{"escaping_into_another_region",
                   [](PreparedGraph&, const Chain& chain) {
                       // With node 6 declared in its place, the value of node 7 is the one that
                       // escapes: node 8 reads it. A reader inside another region counts as
                       // outside too.
                       return std::vector<GraphRegion>{{range(chain, 5, 8), {chain.nodes[6]}, {}},
                                                       region(chain, 8, 10)};
                   },
                   "dit region has an undeclared escaping value"}),
    [](const ::testing::TestParamInfo<MisfitCase>& p) { return std::string(p.param.name); });

TEST(GraphRegion, RecordedRegionsBindToTheGraphsContainingThem) {
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    PreparedGraph set(context, config());
    const Chain first = Chain::build(meta(set), set.graph(0), 4);
    const Chain second = Chain::build(meta(set), set.graph(set.add_graph("b")), k_nodes);
    const std::size_t head = set.add_entry_point("head", 1);
    // Expanding from node 7 pulls in everything it depends on, so this graph shares nodes 0 to 7
    // with graph "b" and contains the whole region as well.
    ggml_build_forward_expand(set.graph(head), second.nodes[7]);

    int made = 0;
    // Recording takes a factory in place of an executor, because the number of graphs that contain
    // the region is not known yet.
    set.record_region(region(second, 5, 8), [&] {
        ++made;
        return executor(log);
    });
    // Recording alone binds nothing; the graphs are searched when the set is allocated.
    EXPECT_TRUE(set.entry(1).regions.empty());
    set.allocate();
    EXPECT_EQ(made, 2);  // one executor per graph holding the region
    EXPECT_TRUE(set.entry(0).regions.empty());
    EXPECT_EQ(set.entry(1).regions.size(), 1u);
    EXPECT_EQ(set.entry(head).regions.size(), 1u);
    // Graph 0 has no region and keeps one CPU plan for the whole graph. A graph with a region has
    // none, because its plans belong to its segments.
    EXPECT_TRUE(set.has_host_plan(0));
    EXPECT_FALSE(set.has_host_plan(1));

    write_f32(first.input, input_values());
    set.compute(0);
    EXPECT_EQ(read_tensor_f32(first.output()), chain_reference(input_values(), 0, 4));
    EXPECT_EQ(run(set, second, 1), chain_reference(input_values(), 0, k_nodes));
    write_f32(second.input, input_values());
    set.compute(head);
    // The head graph stops after node 7, so the reference covers eight nodes.
    EXPECT_EQ(read_tensor_f32(second.nodes[7]), chain_reference(input_values(), 0, 8));
    // Three graphs were computed, but graph 0 contains no region: one call came from graph "b" and
    // one from the head graph.
    EXPECT_EQ(log.computed, 2);
}

TEST(GraphRegion, RecordingRules) {
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    auto factory = [&log] { return executor(log); };
    {
        PreparedGraph set(context, config());
        const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
        // One region without nodes and one without outputs. Both are refused when recorded and do
        // not wait for allocation.
        for (const GraphRegion& bad : {GraphRegion{{}, {chain.nodes[1]}, {}}, GraphRegion{range(chain, 0, 2), {}, {}}}) {
            expect_throw<std::invalid_argument>([&] { set.record_region(bad, factory); },
                                                "Recorded region requires exact nodes, outputs and a factory");
        }
        expect_throw<std::invalid_argument>([&] { set.record_region(region(chain, 0, 2), {}); },
                                            "Recorded region requires exact nodes, outputs and a factory");
        // part of the region in each of two graphs
        const std::size_t tail = set.add_graph("tail");
        ggml_build_forward_expand(set.graph(tail), ggml_scale(meta(set), chain.nodes[3], 2.0f));
        // Node 8 exists only in graph 0, and the last node of the tail only in the tail. Each
        // graph holds half of the region, so neither can compute it as a unit.
        set.record_region({{chain.nodes[8], ggml_graph_node(set.graph(tail), -1)}, {chain.nodes[8]}, {}}, factory);
        expect_throw<std::invalid_argument>([&] { set.allocate(); }, "dit contains only part of a recorded region");
    }
    {
        PreparedGraph set(context, config());
        const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
        ggml_tensor* stranger = ggml_scale(meta(set), chain.input, 3.0f);
        // No graph contains this node at all, which is reported differently from a partial match.
        set.record_region({{stranger}, {stranger}, {}}, factory);
        expect_throw<std::invalid_argument>([&] { set.allocate(); }, "dit recorded region is absent");
    }
    PreparedGraph set(context, config());
    const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
    set.record_region(region(chain, 5, 8), factory);
    set.allocate_releasable();
    expect_throw<std::logic_error>([&] { set.record_region(region(chain, 1, 2), factory); },
                                   "dit regions must be recorded during graph construction");
    set.release_buffers();
    // bound once: no more recording until a reset
    expect_throw<std::logic_error>([&] { set.record_region(region(chain, 1, 2), factory); },
                                   "dit regions must be recorded during graph construction");
    // A reset opens the set for recording again; releasing the buffers, as above, does not.
    set.reset();
    // The chain is built again because a region has to name nodes of the graph that exists after
    // the reset.
    set.record_region(region(Chain::build(meta(set), set.graph(0), 3), 0, 2), factory);
}

TEST(GraphRegion, ReplacementRules) {
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    PreparedGraph set(context, config());
    const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
    for (GraphRegion bad : {GraphRegion{{}, {chain.nodes[1]}, {}}, GraphRegion{range(chain, 0, 2), {}, {}}}) {
        expect_throw<std::invalid_argument>([&] { set.replace_region(0, bad, executor(log)); },
                                            "Graph region requires exact nodes, outputs and an executor");
    }
    expect_throw<std::invalid_argument>([&] { set.replace_region(0, region(chain, 0, 2), nullptr); },
                                        "Graph region requires exact nodes, outputs and an executor");
    // The set has a single graph, so index 3 does not exist. This is reported as std::out_of_range
    // and not as a bad region.
    EXPECT_THROW(set.replace_region(3, region(chain, 0, 2), executor(log)), std::out_of_range);

    set.replace_region(0, region(chain, 5, 8), executor(log));
    set.allocate_releasable();
    // While buffers exist the message asks for registration before preparation. After
    // release_buffers the cut segments remain, so changes are still refused, and the message then
    // points to a reset.
    expect_throw<std::logic_error>([&] { set.replace_region(0, region(chain, 1, 2), executor(log)); },
                                   "dit regions must be registered before preparation");
    set.release_buffers();
    expect_throw<std::logic_error>([&] { set.replace_region(0, region(chain, 1, 2), executor(log)); },
                                   "Reset the graph before changing prepared regions");
}

TEST(GraphRegion, ReleasedBuffersReuseTheSegments) {
    ExecutionContext context = cpu_context();
    ExecutorLog log;
    PreparedGraph set(context, config());
    const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
    set.replace_region(0, region(chain, 5, 8), executor(log));
    set.allocate_releasable();
    // Segment 0 covers nodes 0 to 4, segment 1 is the region and segment 2 covers nodes 8 and 9.
    // The pointer is kept to show below that the segment was not cut again.
    const ggml_cgraph* region_graph = set.entry(0).segments[1]->graph;
    const std::vector<float> expected = chain_reference(input_values(), 0, k_nodes);
    EXPECT_EQ(run(set, chain), expected);

    set.release_buffers();
    EXPECT_EQ(log.released, 1);
    // Releasing the buffers also drops the CPU plan of a back-end segment, while the segment
    // itself stays.
    EXPECT_EQ(set.entry(0).segments[0]->host_plan.plan, nullptr);
    set.allocate_releasable();
    // The same executor is prepared a second time, since the new buffers may place the tensors at
    // other addresses.
    EXPECT_EQ(log.prepared, 2);
    EXPECT_EQ(set.entry(0).segments[1]->graph, region_graph);
    EXPECT_EQ(run(set, chain), expected);
    set.release();
    EXPECT_EQ(log.released, 2);
}

TEST(GraphRegion, FullMetadataPoolWhileCuttingSegmentsIsReported) {
    ExecutionContext context = cpu_context();
    // room for graph 0 and its nodes, not for the segment graphs
    const std::uint64_t bytes = ggml_graph_overhead_custom(64, false) + (k_nodes + 1) * ggml_tensor_overhead();
    ExecutorLog log;
    // The pool has room for one graph header and 11 tensors, the input and ten nodes. Cutting the
    // segments needs more graph headers from the same pool, and the shortage has to come back as
    // an exception.
    PreparedGraph set(context, {"dit", bytes, 64, 0});
    const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
    set.replace_region(0, region(chain, 5, 8), executor(log));
    expect_throw<std::runtime_error>([&] { set.allocate(); }, "Cannot allocate dit graph metadata");
}

TEST(GraphRegion, SchedulerRules) {
    ExecutionContext context = cpu_context();
    ExecutionContext other = cpu_context();
    {
        PreparedGraph set(context, config());
        // A second graph is enough for the scheduler to be refused, since it serves exactly one.
        set.add_graph("b");
        expect_throw<std::logic_error>([&] { set.create_scheduler({context.backend()}); },
                                       "dit scheduler requires one unallocated graph and no workspace");
    }
    PreparedGraph set(context, config());
    // An empty list, and a list with another context's back end. That one is a CPU back end too,
    // but the set insists on its own handle and not just on the same type.
    for (const std::vector<ggml_backend_t>& wrong : {std::vector<ggml_backend_t>{}, {other.backend()}}) {
        expect_throw<std::invalid_argument>([&] { set.create_scheduler(wrong); },
                                            "Scheduler backends must start with the prepared graph's primary backend");
    }
    expect_throw<std::invalid_argument>([&] { set.create_scheduler({context.backend(), nullptr}); },
                                        "Scheduler backend must not be null");
    set.create_scheduler({context.backend()});
    // A set takes one scheduler only. From then on it also refuses further graphs and releasable
    // allocation.
    expect_throw<std::logic_error>([&] { set.create_scheduler({context.backend()}); },
                                   "dit scheduler requires one unallocated graph and no workspace");
    expect_throw<std::logic_error>([&] { set.add_graph("b"); }, "dit graphs can only be added before preparation");
    expect_throw<std::logic_error>([&] { set.allocate_releasable(); },
                                   "dit releasable allocation requires an unallocated, owned graph set");

    ExecutionContext metal = metal_context();
    PreparedGraph on_metal(metal, config());
    // Both back ends needed are present, but in the wrong order: the set's own must come first.
    expect_throw<std::invalid_argument>([&] { on_metal.create_scheduler({context.backend(), metal.backend()}); },
                                        "Scheduler backends must start with the prepared graph's primary backend");
    // The order is right here, but ggml's scheduler needs a CPU back end at the end of the list to
    // fall back on.
    expect_throw<std::invalid_argument>([&] { on_metal.create_scheduler({metal.backend()}); },
                                        "Scheduler requires a CPU backend last");
    on_metal.create_scheduler({metal.backend(), context.backend()});
    EXPECT_NE(on_metal.scheduler(), nullptr);
}

TEST(GraphRegion, ScheduledGraphSpreadOverAGpuAndTheCpu) {
    ExecutionContext cpu = cpu_context();
    // device 1 refuses node6, which the scheduler then puts on the CPU
    ExecutionContext metal = metal_context(0.5f, 1);
    const std::vector<float> expected = chain_reference(input_values(), 0, k_nodes);
    {
        ExecutorLog log;
        PreparedGraph set(metal, config());
        set.create_scheduler({metal.backend(), cpu.backend()});
        const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
        // Nodes 2 and 3 lie before the refused node 6, so the region stays entirely on the Metal
        // back end.
        set.replace_region(0, region(chain, 2, 4), executor(log));
        set.allocate();
        // More than one split shows that the scheduler did divide the graph between the two back
        // ends.
        EXPECT_GT(ggml_backend_sched_get_n_splits(set.scheduler()), 1);
        EXPECT_THAT(log.backends, ::testing::ElementsAre(metal.backend()));
        EXPECT_EQ(run(set, chain), expected);
        EXPECT_EQ(log.computed, 1);
    }
    {
        ExecutorLog log;
        PreparedGraph set(metal, config());
        set.create_scheduler({metal.backend(), cpu.backend()});
        const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
        // This region contains node 6, which the primary back end refuses. A region is computed as
        // a whole on that back end, so allocation has to fail.
        set.replace_region(0, region(chain, 5, 8), executor(log));
        expect_throw<std::runtime_error>([&] { set.allocate(); }, "Cannot allocate dit scheduled graph");
    }
    {
        PreparedGraph set(metal, config());
        set.create_scheduler({metal.backend(), cpu.backend()});
        const Chain chain = Chain::build(meta(set), set.graph(0), k_nodes);
        // Pins node 6 to the back end that refuses it and so takes the CPU fallback away. The
        // message then names the operation that is not supported.
        ggml_backend_sched_set_tensor_backend(set.scheduler(), chain.nodes[6], metal.backend());
        expect_throw<std::runtime_error>([&] { set.allocate(); }, "dit scheduled backend does not support SCALE");
    }
}

}  // namespace
}  // namespace engine::core
