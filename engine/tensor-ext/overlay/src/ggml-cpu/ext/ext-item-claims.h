#pragma once

// Work items of a custom CPU node claimed one at a time by whichever of its shares is running.
//
// Dealt in turn (items ith, ith + nth, ...), a share holds its items from the start: when the
// system stops the thread that runs it, the whole node waits for that share to finish, and the
// threads that did run sit idle. Claimed one by one from a counter, a stopped thread holds up
// one item only, and the others take the rest. An item is computed the same way whoever runs
// it, so the bits do not depend on the claiming.

#include <algorithm>
#include <cstdint>

#include "ggml.h"

// The node's last two op_params words, past the custom-node record and any settings of the node:
// the next unclaimed item and the count of shares that found none left. Both start at zero (a new
// tensor's op_params are zero), and the last share of a run sets them back to zero, so the next
// run of the node starts from item 0: runs of one node never overlap, each completes all its
// shares before the graph moves on.
constexpr int kItemClaimParam = GGML_MAX_OP_PARAMS / (int) sizeof(int32_t) - 2;

// A share of nth leaving the node: the last one calls last() and sets the counters back (every
// other share has left by then).
template <typename Last>
void ggml_claims_done(ggml_tensor * dst, int nth, Last && last) {
    int32_t * next = dst->op_params + kItemClaimParam;
    int32_t * done = next + 1;
    if (__atomic_add_fetch(done, 1, __ATOMIC_ACQ_REL) == nth) {
        last();
        __atomic_store_n(next, 0, __ATOMIC_RELAXED);
        __atomic_store_n(done, 0, __ATOMIC_RELEASE);
    }
}

// Calls f(item) for items claimed from [0, n) until none is left; share ith of nth. The last
// share to finish calls last() before it sets the counters back (every other share has left by
// then): a node that keeps more state between its items in op_params clears it there.
template <typename F, typename Last>
void ggml_claim_items(ggml_tensor * dst, int64_t n, int nth, F && f, Last && last) {
    GGML_ASSERT(n <= INT32_MAX - nth);
    int32_t * next = dst->op_params + kItemClaimParam;
    for (;;) {
        const int64_t item = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
        if (item >= n) {
            break;
        }
        f(item);
    }
    ggml_claims_done(dst, nth, last);
}

template <typename F>
void ggml_claim_items(ggml_tensor * dst, int64_t n, int nth, F && f) {
    ggml_claim_items(dst, n, nth, f, [] {});
}

// The graph loop's homes of a custom node's items (defined in ggml-cpu.c): the next item for the
// calling thread, -1 when every item is taken, -2 outside the graph loop's shares.
extern "C" int64_t ggml_cpu_home_item(int64_t n, int * visit);

// As ggml_claim_items, but each thread takes the items of its own home first, in order, then the
// others' last ones (ggml_cpu_home_item): for nodes whose consecutive items read the same data.
// The homes hand the items out in no common order, so no item may wait for another. Outside the
// graph loop's shares the items come from the node's counter. True when the homes handed them out.
template <typename F, typename Last>
bool ggml_claim_home_items(ggml_tensor * dst, int64_t n, int nth, F && f, Last && last) {
    int visit = 0;
    int64_t item = ggml_cpu_home_item(n, &visit);
    if (item == -2) {
        ggml_claim_items(dst, n, nth, f, last);
        return false;
    }
    for (; item >= 0; item = ggml_cpu_home_item(n, &visit)) {
        f(item);
    }
    ggml_claims_done(dst, nth, last);
    return true;
}

// The claims of a node whose last round of items is cut into pieces. The items claimed last decide
// when the node ends, and every other share waits for them: whole items of 50 us or more left the
// threads of an 8-thread flow step idle at most node ends. Items [0, whole) are claimed whole, in
// order; each later item is claimed as `pieces` pieces, one after another. A piece is a part of
// its item's rows (ggml_item_piece_rows), and a row is computed the same way in any piece, so the
// cut changes no value.
struct ggml_item_pieces {
    int64_t items;
    int64_t whole;
    int64_t pieces;

    int64_t claims() const { return whole + (items - whole) * pieces; }

    // The item of claim c, and which of its `*of` pieces c is (0 of 1: the whole item).
    int64_t item_of(int64_t c, int64_t * piece, int64_t * of) const {
        if (c < whole) {
            *piece = 0;
            *of = 1;
            return c;
        }
        *piece = (c - whole) % pieces;
        *of = pieces;
        return whole + (c - whole) / pieces;
    }
};

// The last round of items (one per share) in `pieces` pieces each; with one share, or one piece,
// every item whole.
inline ggml_item_pieces ggml_last_round_in_pieces(int64_t items, int nth, int64_t pieces) {
    if (nth <= 1 || pieces <= 1) {
        return { items, items, 1 };
    }
    return { items, items - std::min<int64_t>(items, nth), pieces };
}

// Rows [*r0, *r1) of piece `piece` of `of` of the rows [lo, hi), cut at multiples of `unit` rows
// from lo (the register tiles' rows), as evenly as whole units allow; empty when the item has
// fewer units than pieces.
inline void ggml_item_piece_rows(int64_t lo, int64_t hi, int64_t unit, int64_t piece, int64_t of, int64_t * r0,
                                 int64_t * r1) {
    const int64_t units = (hi - lo + unit - 1) / unit;
    *r0 = std::min(hi, lo + units * piece / of * unit);
    *r1 = std::min(hi, lo + units * (piece + 1) / of * unit);
}
