/*
 * Runs the decode and prefill runners while part of their cache has not been written, and requires
 * finite logits. A NaN left in such a row would show in the output if the attention read it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/models/chatterbox/t3_decode_runner.h"
#include "engine/models/chatterbox/t3_prefill_runner.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"
#include "tests/support/nan_filled_backend_buffers.h"

namespace engine::models::chatterbox {
namespace {

using chatterbox_test::small_weights;

// Makes a new owner on each call, so the two runners below do not share one.
std::shared_ptr<T3DecodeBackendOwner> owner() {
    return make_t3_decode_backend_owner(chatterbox_test::small_cpu_context().config(), *small_weights());
}

// An empty vector counts as a failure, so a runner that returns nothing does not pass.
bool all_finite(const std::vector<float>& values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return !values.empty();
}

TEST(T3RunnerReusedMemory, UnwrittenCacheRowsDoNotReachTheLogits) {
    const auto w = small_weights();
    const std::int64_t D = w->hidden_size;
    // Two rows with room for 8 steps, of which 3 are run: at least 5 cache rows stay unwritten
    // throughout.
    T3DecodeBackendRunner decode(owner(), w, 2, 8);
    const std::vector<float> input(static_cast<std::size_t>(2 * D), 0.1f);
    for (std::int64_t s = 0; s < 3; ++s) EXPECT_TRUE(all_finite(decode.step(input, s))) << "decode step " << s;

    T3BackendCacheState empty;
    empty.batch = 1;
    empty.hidden_size = static_cast<std::uint64_t>(D);
    empty.heads = static_cast<std::uint64_t>(w->num_heads);
    empty.head_dim = static_cast<std::uint64_t>(w->head_dim());
    // The layers must be there even though they hold no steps, as the prefill starts from a prefix
    // of length 0.
    empty.layers.resize(w->layers.size());
    T3PrefillBackendRunner prefill(owner(), w, 1, 0, 3);
    const auto out = prefill.run(std::vector<float>(static_cast<std::size_t>(3 * D), 0.1f), empty);
    EXPECT_TRUE(all_finite(out.logits)) << "prefill";
}

}  // namespace
}  // namespace engine::models::chatterbox
