// Scheduler regions: runs of graph nodes that a caller computes in place of the scheduler's
// back ends. The scheduler keeps one record; every split of a graph re-validates the regions
// against it and cuts the splits into back-end and region segments.

#include "ggml-backend-sched-regions.h"

#include "../ggml-backend-impl.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

// Lets a caller's functions take over chosen runs of graph nodes while back ends compute the rest.
// Assigning copies the caller's regions into the record and marks it invalid; preparing checks
// them against one graph and its splits, then builds an ordered list of segments for each split.
// The record becomes valid only after every check has passed, so preparation must follow each
// assignment and be repeated for each newly split graph. The eval callback saved here is reached
// through a filter that hides the tensors the regions asked to skip.
struct ggml_backend_sched_regions * ggml_backend_sched_regions_new(ggml_backend_sched_eval_callback callback, void * user_data) {
    auto * record = new ggml_backend_sched_regions();
    record->saved_eval           = callback;
    record->saved_eval_user_data = user_data;
    record->valid                = false;
    return record;
}

// Frees the copied lists and segments, but not the tensors or the user_data pointers, which the
// record only refers to.
void ggml_backend_sched_regions_free(struct ggml_backend_sched_regions * record) {
    delete record;
}

// An empty list counts as complete. Preparation relies on this check, since it reads the first
// node of each region without testing for one.
bool ggml_backend_sched_regions_complete(const struct ggml_backend_sched_region * regions, size_t n_regions) {
    for (size_t i = 0; i < n_regions; i++) {
        const struct ggml_backend_sched_region & region = regions[i];
        if (region.nodes == NULL || region.n_nodes == 0 || region.outputs == NULL || region.n_outputs == 0 ||
            region.compute == NULL || (region.n_eval_skipped != 0 && region.eval_skipped == NULL)) {
            return false;
        }
    }
    return true;
}

void ggml_backend_sched_regions_assign(struct ggml_backend_sched_regions * record, const struct ggml_backend_sched_region * regions, size_t n_regions) {
    record->regions.clear();
    // Old segments point at the region records just cleared, so they must go at the same time.
    record->split_segments.clear();
    record->eval_skipped.clear();
    record->valid = false;

    record->regions.reserve(n_regions);
    for (size_t i = 0; i < n_regions; i++) {
        const struct ggml_backend_sched_region & region = regions[i];
        record->regions.push_back({
            /*.nodes     =*/ std::vector<ggml_tensor *>(region.nodes, region.nodes + region.n_nodes),
            /*.outputs   =*/ std::vector<ggml_tensor *>(region.outputs, region.outputs + region.n_outputs),
            /*.compute   =*/ region.compute,
            /*.user_data =*/ region.user_data,
        });
        // The skip lists of all regions merge into one set, so a tensor named by any region is
        // hidden from the callback altogether.
        record->eval_skipped.insert(region.eval_skipped, region.eval_skipped + region.n_eval_skipped);
    }
}

// Expects the record itself as user_data and passes the caller's own pointer on. A skipped tensor,
// or a missing callback, gets false for both values of ask.
bool ggml_backend_sched_region_eval(struct ggml_tensor * t, bool ask, void * user_data) {
    const auto * record = (const struct ggml_backend_sched_regions *) user_data;
    if (record->eval_skipped.count(t) != 0 || record->saved_eval == NULL) {
        return false;
    }
    return record->saved_eval(t, ask, record->saved_eval_user_data);
}

static struct ggml_backend_sched_segment ggml_backend_sched_make_segment(
        struct ggml_cgraph * graph, int begin, int end, ggml_backend_t backend,
        const struct ggml_backend_sched_region_record * region) {
    // The view shares the node array of the full graph, so a reordering by graph_optimize below
    // also changes the scheduler's graph.
    struct ggml_backend_sched_segment segment = { ggml_graph_view(graph, begin, end), region };
    segment.graph.uid = ggml_graph_next_uid();
    // a back end may reorder the nodes of its own segments, never across a region
    if (region == NULL && backend->iface.graph_optimize != NULL) {
        backend->iface.graph_optimize(backend, &segment.graph);
    }
    return segment;
}

bool ggml_backend_sched_prepare_regions(struct ggml_backend_sched_regions * record, struct ggml_cgraph * graph,
                                        const struct ggml_backend_sched_split_range * splits, int n_splits) {
    // Invalidating first means that each early return below leaves the record invalid and without
    // segments.
    record->valid = false;
    record->split_segments.clear();

    const size_t n_regions = record->regions.size();

    std::unordered_map<const ggml_tensor *, int> position;
    position.reserve(graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; i++) {
        position.emplace(graph->nodes[i], i);
    }

    std::unordered_map<const ggml_tensor *, size_t> region_of;
    std::unordered_set<const ggml_tensor *>         declared;
    std::vector<int>                                start(n_regions);

    for (size_t r = 0; r < n_regions; r++) {
        const ggml_backend_sched_region_record & region = record->regions[r];

        const auto first = position.find(region.nodes[0]);
        if (first == position.end()) {
            GGML_LOG_ERROR("%s: region nodes are absent\n", __func__);
            return false;
        }
        start[r] = first->second;

        for (size_t k = 0; k < region.nodes.size(); k++) {
            const size_t p = (size_t) start[r] + k;
            // A region starting at position 5 must find its nodes at 5, 6, 7 and so on. The
            // emplace fails when a node already belongs to a region, which rules out overlaps and
            // repeats.
            if (p >= (size_t) graph->n_nodes || graph->nodes[p] != region.nodes[k] ||
                !region_of.emplace(region.nodes[k], r).second) {
                GGML_LOG_ERROR("%s: region nodes must be exact, ordered, contiguous and disjoint\n", __func__);
                return false;
            }
        }

        for (const ggml_tensor * output : region.outputs) {
            const auto member = region_of.find(output);
            // Membership in an earlier region is not enough: the output must belong to this one.
            if (member == region_of.end() || member->second != r) {
                GGML_LOG_ERROR("%s: region output is not a member\n", __func__);
                return false;
            }
            declared.insert(output);
        }
    }

    // Runs after all regions are registered, because a node may read from a region that comes
    // later in the caller's list.
    for (int i = 0; i < graph->n_nodes; i++) {
        const ggml_tensor * node = graph->nodes[i];
        const auto own = region_of.find(node);

        if (own != region_of.end() && node->op != GGML_OP_NONE && (node->flags & GGML_TENSOR_FLAG_OUTPUT) &&
            declared.count(node) == 0) {
            GGML_LOG_ERROR("%s: undeclared region graph output\n", __func__);
            return false;
        }

        for (const ggml_tensor * src : node->src) {
            if (src == NULL || src->op == GGML_OP_NONE) {
                continue;
            }
            const auto from = region_of.find(src);
            if (from == region_of.end()) {
                continue;
            }
            // Reads inside one region are free. If a region holds A and B, B may read A
            // undeclared, but a node outside it or in another region may read A only if A is a
            // declared output.
            const bool same_region = own != region_of.end() && own->second == from->second;
            if (!same_region && declared.count(src) == 0) {
                GGML_LOG_ERROR("%s: undeclared value escapes a region\n", __func__);
                return false;
            }
        }
    }

    std::vector<size_t> order(n_regions);
    std::iota(order.begin(), order.end(), 0);
    // The caller may list regions in any order; the sweep over the splits needs them by position.
    // Being disjoint, they have distinct starts.
    std::sort(order.begin(), order.end(), [&start](size_t a, size_t b) { return start[a] < start[b]; });

    // cut every split first, so that no node is reordered for regions that do not fit
    struct cut { int split; int begin; int end; const ggml_backend_sched_region_record * region; };
    std::vector<cut> cuts;
    // Carries on from split to split, so each region is placed once. This relies on the splits
    // being in ascending node order.
    size_t next = 0;
    for (int s = 0; s < n_splits; s++) {
        const ggml_backend_sched_split_range & split = splits[s];
        // Marks the first node not yet covered. A split of 0 to 10 with a region at 3 to 6 gives
        // [0, 3) for the back end, [3, 6) for the region and [6, 10) for the back end.
        int cursor = split.i_start;
        for (; next < n_regions && start[order[next]] < split.i_end; next++) {
            const ggml_backend_sched_region_record & region = record->regions[order[next]];
            const int begin = start[order[next]];
            const int end   = begin + (int) region.nodes.size();
            if (begin < split.i_start || end > split.i_end) {
                GGML_LOG_ERROR("%s: graph region crosses a scheduler split\n", __func__);
                return false;
            }
            if (cursor < begin) {
                cuts.push_back({ s, cursor, begin, NULL });
            }
            // The pointer refers into record->regions and so holds only until the next assignment.
            cuts.push_back({ s, begin, end, &region });
            cursor = end;
        }
        if (cursor < split.i_end) {
            cuts.push_back({ s, cursor, split.i_end, NULL });
        }
    }
    // Catches regions that start at or beyond the end of the last split, which the loop never
    // reaches.
    if (next < n_regions) {
        GGML_LOG_ERROR("%s: graph region crosses a scheduler split\n", __func__);
        return false;
    }

    // The cuts are already in graph order, so appending keeps the segments of each split in
    // execution order. An empty split keeps an empty list.
    record->split_segments.resize(n_splits);
    for (const cut & c : cuts) {
        record->split_segments[c.split].push_back(
            ggml_backend_sched_make_segment(graph, c.begin, c.end, splits[c.split].backend, c.region));
    }
    record->valid = true;
    return true;
}
