/*
 * Checks sampling inside the runtime against the same loops written out on the host. The host side
 * asks the runtime for one prediction per step and applies the update itself, so a difference
 * points at the schedule, the guidance or the update and not at the network. Conditioning with one
 * branch serves the unguided runs and two branches serve the guided ones. Other tests cover
 * explicit schedules, the noise counter owned by the caller, the reuse of the sampling graph and
 * the messages of refused requests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/core/tensor_transfer.h"
#include "engine/modules/dit/dit_runtime.h"
#include "engine/sampling/torch_cuda_random.h"
#include "tests/engine/modules/dit/dit_runtime_test_support.h"

namespace engine::modules {
namespace {

using dit_testing::conditioning_for;
using dit_testing::expect_near_all;
using dit_testing::RuntimeFixture;

// Uses the engine's own rounding routine on a single value, so host and device cannot disagree
// about how ties are rounded.
float bf16(float value) {
    std::vector<float> one{value};
    core::round_f32_to_bf16_in_place(one);
    return one[0];
}

// Returns steps + 1 times, because each step needs a start and an end. For 4 steps they are 0,
// 0.25, 0.5, 0.75 and 1.
std::vector<float> linear_times(std::int64_t steps) {
    std::vector<float> t;
    for (std::int64_t i = 0; i <= steps; ++i) t.push_back(static_cast<float>(i) / static_cast<float>(steps));
    return t;
}

// The times start at 0 and end at 1 up to rounding, with small steps first. For 4 steps they are
// about 0, 0.076, 0.293, 0.617 and 1.
std::vector<float> cosine_times(std::int64_t steps) {
    std::vector<float> t;
    for (std::int64_t i = 0; i <= steps; ++i) {
        t.push_back(1.0f - std::cos((static_cast<float>(i) / static_cast<float>(steps) * 0.5f) * 3.1415927f));
    }
    return t;
}

// The sampling loop on the host over single predictions: a new evaluation per step, the update
// rules written out per element.
class HostLoop {
public:
    // row_ is declared before frames_ and channels_ and so is initialised first; it has to be
    // computed from the parameters, not from those members.
    HostLoop(RuntimeFixture& fixture, std::int64_t batch, std::int64_t frames, std::int64_t channels)
        : f_(fixture), batch_(batch), row_(frames * channels), frames_(frames), channels_(channels) {}

    std::vector<float> euler(std::vector<float> x, const std::vector<float>& times) {
        for (std::size_t i = 0; i + 1 < times.size(); ++i) {
            const std::vector<float> v = f_.runtime().predict(x, times[i], 0);
            const float dt = times[i + 1] - times[i];
            // Both the scaled velocity and the sum are rounded to BF16, in this order. Rounding
            // only the sum could give a different last bit, and the error would carry over into
            // later steps.
            for (std::size_t k = 0; k < x.size(); ++k) x[k] = bf16(x[k] + bf16(v[k] * dt));
        }
        return x;
    }

    std::vector<float> cfg(std::vector<float> x, const std::vector<float>& times, float scale) {
        for (std::size_t i = 0; i + 1 < times.size(); ++i) {
            const std::vector<float> both = f_.runtime().predict_cfg(x, times[i]);
            const float dt = times[i + 1] - times[i];
            for (std::size_t k = 0; k < x.size(); ++k) {
                // The second half of the combined prediction starts at x.size() and holds the
                // other branch. With p = 2, n = 1 and a scale of 1.7 the velocity is 1 + 1 * 1.7 =
                // 2.7; a scale of 1 gives p. This update is not rounded to BF16, unlike the Euler
                // one.
                const float p = both[k], n = both[x.size() + k];
                x[k] = x[k] + (n + (p - n) * scale) * dt;
            }
        }
        return x;
    }

    // Projection over frames and channels of each row, with the frame weighting of the mask.
    std::vector<float> apg(std::vector<float> x, const std::vector<float>& times, float scale, float mix,
                           const std::vector<float>& mask) {
        for (std::size_t i = 0; i + 1 < times.size(); ++i) {
            const std::vector<float> both = f_.runtime().predict_cfg(x, times[i]);
            const float t = times[i], dt = times[i + 1] - times[i];
            std::vector<float> next = x;
            for (std::int64_t b = 0; b < batch_; ++b) {
                // Within a batch row the values are stored channel by channel, with the frames of
                // a channel side by side. The mask has no channel axis, so one weight applies to a
                // frame in all channels.
                const auto at = [&](std::int64_t c, std::int64_t frame) { return b * row_ + c * frames_ + frame; };
                const auto weight = [&](std::int64_t frame) { return mask.empty() ? 1.0f : mask[b * frames_ + frame]; };
                // The sums cover a whole batch row, so this first pass must finish before the
                // second one can use the coefficient. Rows do not share their sums.
                double norm = 0.0, dot = 0.0;
                for (std::int64_t c = 0; c < channels_; ++c) {
                    for (std::int64_t s = 0; s < frames_; ++s) {
                        const auto k = static_cast<std::size_t>(at(c, s));
                        // x - p * t is the clean estimate at time t. It is weighted by frame
                        // before it enters the projection, so a frame with weight 0 adds nothing
                        // to either sum.
                        const double r = (x[k] - both[k] * t) * weight(s);
                        norm += r * r;
                        dot += (both[k] - both[x.size() + k]) * r;
                    }
                }
                // The small constant keeps the division defined when the weighted estimate is zero
                // everywhere; dot is then zero too and the coefficient becomes 0.
                const double coefficient = dot / (norm + 1e-16);
                for (std::int64_t c = 0; c < channels_; ++c) {
                    for (std::int64_t s = 0; s < frames_; ++s) {
                        const auto k = static_cast<std::size_t>(at(c, s));
                        const double p = both[k], d = p - both[x.size() + k];
                        const double r = (x[k] - p * t) * weight(s);
                        // Takes the part of d that runs along the clean estimate out of it and
                        // applies the frame weight once more. In a frame with weight 0 this term
                        // vanishes.
                        const double orthogonal = (d - r * coefficient) * weight(s);
                        // With mix = 0 this is plain guidance, p + d * (scale - 1), the same as n
                        // + (p - n) * scale. With a mix of 0.4 and a scale of 2.5, a frame of
                        // weight 0 gets p + 0.9 * d.
                        const double v = p + (orthogonal * mix + d * (1.0 - mix)) * (scale - 1.0);
                        next[k] = static_cast<float>(x[k] + v * dt);
                    }
                }
            }
            x = next;
        }
        return x;
    }

private:
    // Held by reference, so the fixture must outlive the loop.
    RuntimeFixture& f_;
    std::int64_t batch_, row_, frames_, channels_;
};

class DitSamplingTest : public ::testing::Test {
protected:
    HostLoop host(RuntimeFixture& f) const {
        const auto& inputs = f.test_case().inputs;
        return HostLoop(f, inputs.batch, inputs.frames, f.test_case().config.out_channels);
    }
    // The latent always uses the same phase, so requests built separately for one fixture start
    // from identical values and their results can be compared.
    DitSamplingRequest request(const RuntimeFixture& f, std::int64_t steps) const {
        DitSamplingRequest r;
        r.latent = f.latent(0.25f);
        r.steps = steps;
        return r;
    }
};

TEST_F(DitSamplingTest, EulerOnTheDeviceEqualsTheHostLoopForEverySchedule) {
    RuntimeFixture f("adaln_fused");
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.3f));
    HostLoop loop = host(f);
    for (const auto kind : {DitTimeSchedule::linear, DitTimeSchedule::cosine}) {
        DitSamplingRequest r = request(f, 4);
        r.schedule_kind = kind;
        const std::vector<float> start = r.latent;
        const std::vector<float> device = f.runtime().sample(r);
        // Sampling must not write into the caller's latent, which is also the start of the host
        // loop.
        EXPECT_EQ(r.latent, start);
        const auto times = kind == DitTimeSchedule::linear ? linear_times(4) : cosine_times(4);
        expect_near_all(device, loop.euler(start, times), 1e-5);
    }
    // One linear step goes from 0 straight to 1.
    DitSamplingRequest one = request(f, 1);
    expect_near_all(f.runtime().sample(one), loop.euler(one.latent, {0.0f, 1.0f}), 1e-5);
}

// The modulation rows of all steps are computed before the loop: another step count reuses the
// sampling graph while the rows fit what was set aside, and a count beyond it rebuilds the graph
// once; each step still reads the rows of its own time.
TEST_F(DitSamplingTest, StepCountsShareTheSamplingGraphUntilTheirRowsOutgrowIt) {
    RuntimeFixture f("adaln_fused");
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.3f));
    f.runtime().sample(request(f, 4));
    const std::uint64_t builds = f.runtime().graph_builds();
    // Single predictions use a graph of their own, so the references are computed afterwards.
    const std::vector<std::int64_t> counts{2, 5, 1, 4, 40, 3};
    std::vector<std::vector<float>> sampled;
    for (const std::int64_t steps : counts) {
        sampled.push_back(f.runtime().sample(request(f, steps)));
        // The list already contains the current run when this is evaluated. A size above 5
        // therefore means the last count, which comes after the rebuild for 40 and must stay at
        // builds + 1.
        EXPECT_EQ(f.runtime().graph_builds(), steps == 40 || sampled.size() > 5 ? builds + 1 : builds) << steps;
    }
    HostLoop loop = host(f);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        SCOPED_TRACE(counts[i]);
        expect_near_all(sampled[i], loop.euler(request(f, counts[i]).latent, linear_times(counts[i])), 1e-5);
    }
}

TEST_F(DitSamplingTest, GuidedSamplingEqualsTheHostLoop) {
    {
        RuntimeFixture f("adaln_fused");
        f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 2, 0.3f));
        DitSamplingRequest r = request(f, 3);
        r.guidance_scale = 1.7f;
        r.schedule_kind = DitTimeSchedule::cosine;
        expect_near_all(f.runtime().sample(r), host(f).cfg(r.latent, cosine_times(3), 1.7f), 1e-5);
    }
    DitRuntimeConfig config;
    config.guidance = DitGuidance::apg;
    RuntimeFixture f("adaln_fused", config);
    DitConditioning conditioning = conditioning_for(f.test_case(), 2, 0.3f, false, true);
    // The mask is copied before the conditioning is moved into the runtime, as the host loop needs
    // it later.
    const std::vector<float> mask = conditioning.guidance_mask;
    f.runtime().prepare_conditioning(std::move(conditioning));
    DitSamplingRequest r = request(f, 3);
    r.guidance_scale = 2.5f;
    r.apg_orthogonal_mix = 0.4f;
    expect_near_all(f.runtime().sample(r), host(f).apg(r.latent, linear_times(3), 2.5f, 0.4f, mask), 1e-5);
}

TEST_F(DitSamplingTest, SchedulesAreGeneratedOrTakenAsGiven) {
    RuntimeFixture f("adaln_fused");
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.3f));
    const std::int64_t batch = f.test_case().inputs.batch;
    DitSamplingRequest shifted = request(f, 3);
    shifted.schedule_kind = DitTimeSchedule::shifted;
    DitSamplingRequest reversed = request(f, 3);
    for (std::int64_t b = 0; b < batch; ++b) {
        // An explicit schedule lists steps + 1 times for one batch row, then those of the next.
        // Here each row is 1, 2/3, 1/3, 0, which the generated shifted schedule must match exactly
        // at its default shift.
        for (const float t : linear_times(3)) reversed.schedule.push_back(1.0f - t);
    }
    reversed.shift = -1.0f;  // not checked for a given schedule
    EXPECT_EQ(f.runtime().sample(shifted), f.runtime().sample(reversed));

    // A different explicit time per row is used as given.
    DitSamplingRequest rows = request(f, 1);
    // Two batch rows with one step each: row 0 goes from 0 to 1 like the default schedule, row 1
    // stops at 0.5. Only the second half of the result may therefore differ from the default run.
    rows.schedule = {0.0f, 1.0f, 0.0f, 0.5f};
    const std::vector<float> out = f.runtime().sample(rows);
    const auto half = out.size() / 2;
    DitSamplingRequest whole = request(f, 1);
    const std::vector<float> full = f.runtime().sample(whole);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + half), std::vector<float>(full.begin(), full.begin() + half));
    EXPECT_NE(std::vector<float>(out.begin() + half, out.end()), std::vector<float>(full.begin() + half, full.end()));
}

TEST_F(DitSamplingTest, PingPongNoiseFollowsTheCallersCounter) {
    RuntimeFixture f("adaln_fused");
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.3f));
    DitSamplingRequest r = request(f, 3);
    r.sampler = DitSampler::ping_pong;
    r.schedule_kind = DitTimeSchedule::shifted;
    r.seed = 42;
    std::uint64_t counter = 8;
    // The runtime advances the caller's variable through this pointer, so it must stay alive for
    // each run that uses the request.
    r.rng_counter = &counter;
    const std::vector<float> first = f.runtime().sample(r);
    const std::uint64_t advanced = counter;
    // Each of the 3 steps moves the counter on by the blocks that noise for the whole latent
    // takes, starting from 8.
    EXPECT_EQ(advanced, 8 + 3 * sampling::torch_cuda_tensor_iterator_offset_blocks(first.size(), r.sampling_policy));
    const std::vector<float> continued = f.runtime().sample(r);
    // The second run continued from the advanced counter and drew other noise. Setting it back to
    // 8 with the same seed must repeat the first result exactly.
    counter = 8;
    EXPECT_EQ(f.runtime().sample(r), first);
    EXPECT_NE(continued, first);

    // One ping-pong step to t' = 0 returns the clean estimate x - v t, whatever the noise.
    DitSamplingRequest last = r;
    last.steps = 1;
    last.schedule.assign(static_cast<std::size_t>(2 * f.test_case().inputs.batch), 0.0f);
    // Even entries are the start times, so each batch row goes from 0.6 to 0. For x = 0.5 and v =
    // 0.25 the expected value is 0.5 - 0.25 * 0.6 = 0.35.
    for (std::size_t b = 0; b < last.schedule.size(); b += 2) last.schedule[b] = 0.6f;
    const std::vector<float> v = f.runtime().predict(last.latent, 0.6f, 0);
    std::vector<float> expected(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) expected[k] = last.latent[k] - v[k] * 0.6f;
    expect_near_all(f.runtime().sample(last), expected, 1e-6);
}

TEST_F(DitSamplingTest, RefusesBadRequestsWithTheirMessages) {
    RuntimeFixture f("adaln_fused");
    f.runtime().prepare_conditioning(conditioning_for(f.test_case(), 1, 0.3f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void(DitSamplingRequest&)> edit;
        const char* message;
    };
    // Requests have 2 steps and 2 batch rows, so an explicit schedule needs 2 * 3 = 6 times and 7
    // are refused. The scale 1.0000001f is the next float above 1, which already counts as guided
    // and needs a second branch.
    const std::vector<Case> cases{
        {"latent", [](DitSamplingRequest& r) { r.latent.pop_back(); }, "dit invalid sampling inputs"},
        {"steps", [](DitSamplingRequest& r) { r.steps = 0; }, "dit invalid sampling inputs"},
        {"scale", [&](DitSamplingRequest& r) { r.guidance_scale = inf; }, "dit invalid sampling inputs"},
        {"guided single branch", [](DitSamplingRequest& r) { r.guidance_scale = 1.0000001f; },
         "dit unavailable guidance branches"},
        {"zero shift", [](DitSamplingRequest& r) { r.shift = 0.0f; }, "dit invalid schedule shift"},
        {"nan shift", [&](DitSamplingRequest& r) { r.shift = nan; }, "dit invalid schedule shift"},
        {"long schedule", [](DitSamplingRequest& r) { r.schedule.assign(2 * 3 + 1, 0.5f); },
         "dit schedule shape mismatch"},
        {"non-finite schedule", [&](DitSamplingRequest& r) {
             // The size is right here, so the shape check passes and the infinite time in the
             // second row is what gets refused.
             r.schedule.assign(2 * 3, 0.5f);
             r.schedule[4] = inf;
         },
         "dit non-finite sampling schedule"},
        {"no counter", [](DitSamplingRequest& r) { r.sampler = DitSampler::ping_pong; },
         "dit ping-pong sampling requires an RNG counter"},
    };
    for (const Case& c : cases) {
        // Each case edits a new request that would otherwise be accepted, so one change cannot
        // hide another.
        DitSamplingRequest r = request(f, 2);
        c.edit(r);
        try {
            f.runtime().sample(r);
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace engine::modules
