#pragma once

// The record a scheduler keeps while regions are set, and the steps its split and compute
// paths call. Internal to the library; the scheduler owns one record at most.

#include "ggml-backend.h"
#include "../ggml-impl.h"

#include <unordered_set>
#include <vector>

struct ggml_backend_sched_region_record {
    std::vector<struct ggml_tensor *>   nodes;
    std::vector<struct ggml_tensor *>   outputs;
    ggml_backend_sched_region_compute_t compute;
    void                              * user_data;
};

// a run of one split's nodes: computed by the split's back end, or by a region
struct ggml_backend_sched_segment {
    struct ggml_cgraph                              graph;  // view over a node range of the scheduler's graph
    const struct ggml_backend_sched_region_record * region; // NULL for a back-end segment
};

// what the region code needs to know of one split
struct ggml_backend_sched_split_range {
    ggml_backend_t backend;
    int            i_start;
    int            i_end;
};

struct ggml_backend_sched_regions {
    std::vector<ggml_backend_sched_region_record>                regions;
    std::vector<std::vector<struct ggml_backend_sched_segment>> split_segments; // [split]
    std::unordered_set<const struct ggml_tensor *>               eval_skipped;

    // the caller's eval callback, called through ggml_backend_sched_region_eval
    ggml_backend_sched_eval_callback saved_eval;
    void                           * saved_eval_user_data;

    // the regions fit the last split graph
    bool valid;
};

struct ggml_backend_sched_regions * ggml_backend_sched_regions_new(ggml_backend_sched_eval_callback callback, void * user_data);
void ggml_backend_sched_regions_free(struct ggml_backend_sched_regions * record);

// whether every region is complete: nodes, outputs and compute given, eval_skipped given when counted
bool ggml_backend_sched_regions_complete(const struct ggml_backend_sched_region * regions, size_t n_regions);
// replaces the record's regions with copies of these
void ggml_backend_sched_regions_assign(struct ggml_backend_sched_regions * record, const struct ggml_backend_sched_region * regions, size_t n_regions);

// Validates the regions against a split graph and cuts each split into segments, applying the
// back end's graph optimisation to back-end segments only. Logs the first failed check and
// leaves the record invalid.
bool ggml_backend_sched_prepare_regions(struct ggml_backend_sched_regions * record, struct ggml_cgraph * graph,
                                        const struct ggml_backend_sched_split_range * splits, int n_splits);
