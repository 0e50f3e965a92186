/*
 * Checks a 32-bit Mersenne Twister stream word by word against known values, fixture files and
 * std::mt19937, together with the helpers that turn its words into doubles and categorical picks.
 * Besides the output, the tests pin the bookkeeping: state is the block of 624 words, next the
 * position in it, and left the countdown to the next regeneration. Streams only move forward, so
 * each comparison starts from a freshly seeded one.
 */
#include "engine/sampling/torch_mt19937.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/engine/sampling/torch_fixture.h"

namespace {

using engine::sampling::normalize_probabilities_in_place;
using engine::sampling::select_by_running_sum;
using engine::sampling::torch_uniform_double;
using engine::sampling::TorchMt19937;
using sampling_test::read_fixture_rows;

TEST(TorchMt19937, ReferenceValues) {
    TorchMt19937 standard(5489);
    EXPECT_EQ(standard.random(), 3499211612u);

    TorchMt19937 one(1);
    EXPECT_EQ(one.random(), 1791095845u);
    EXPECT_EQ(one.random(), 4282876139u);

    TorchMt19937 again(1);
    // Uses two words and keeps 53 bits: the low 21 bits of 1791095845 are 128037, and (128037 *
    // 2^32 + 4282876139) / 2^53 is about 0.0610533.
    EXPECT_DOUBLE_EQ(torch_uniform_double(again), 0.06105327471962363);
}

TEST(TorchMt19937, FreshStreamRegeneratesOnFirstDrawAndAgainOnDraw625) {
    TorchMt19937 stream(77);
    // A left of 1 means that the next draw regenerates the block first, so a fresh stream has
    // seeded state but no words ready.
    EXPECT_EQ(stream.left, 1);
    EXPECT_EQ(stream.next, 0u);
    stream.random();
    EXPECT_EQ(stream.left, 624);
    EXPECT_EQ(stream.next, 1u);
    // Draws 2 to 624 use up the first block without regenerating it: left falls from 624 to 1
    // while next climbs from 1 to 624.
    for (int i = 2; i <= 624; ++i) {
        stream.random();
    }
    EXPECT_EQ(stream.left, 1);
    EXPECT_EQ(stream.next, 624u);
    const auto before = stream.state;
    stream.random();  // the 625th draw
    EXPECT_NE(stream.state, before);
    EXPECT_EQ(stream.left, 624);
    EXPECT_EQ(stream.next, 1u);
}

// Raw words of the reference generator (numpy's legacy seeding) across two regenerations.
TEST(TorchMt19937, MatchesReferenceWords) {
    std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::uint32_t>>> by_seed;
    for (const auto& row : read_fixture_rows("mt19937_raw.txt")) {
        by_seed[std::stoul(row[0])].emplace_back(std::stoul(row[1]), std::stoul(row[2]));
    }
    // Keeps a truncated fixture from passing with few or no comparisons made.
    ASSERT_EQ(by_seed.size(), 4u);
    for (const auto& [seed, words] : by_seed) {
        TorchMt19937 stream(seed);
        std::size_t position = 0;
        for (const auto& [index, expected] : words) {
            std::uint32_t got = 0;
            // Skips ahead to the wanted word: indices 0 and 3 would take one draw, then three.
            // Indices must rise within a seed; a repeated one leaves the loop unentered and got at
            // 0.
            while (position <= index) {
                got = stream.random();
                ++position;
            }
            EXPECT_EQ(got, expected) << "seed " << seed << " word " << index;
        }
    }
}

// torch.rand(dtype=float64) on a seeded CPU generator: two words per value, first high.
TEST(TorchMt19937, UniformDoublesMatchTorchRand) {
    std::map<std::uint32_t, std::vector<std::pair<std::size_t, double>>> by_seed;
    for (const auto& row : read_fixture_rows("torch_cpu_rand_double.txt")) {
        by_seed[std::stoul(row[0])].emplace_back(std::stoul(row[1]), std::strtod(row[2].c_str(), nullptr));
    }
    ASSERT_EQ(by_seed.size(), 2u);
    for (const auto& [seed, values] : by_seed) {
        TorchMt19937 stream(seed);
        std::size_t position = 0;
        for (const auto& [index, expected] : values) {
            double got = 0.0;
            while (position <= index) {
                got = torch_uniform_double(stream);
                ++position;
            }
            // Exact equality, so the fixture text must carry enough digits to give back the same
            // double.
            EXPECT_EQ(got, expected) << "seed " << seed << " value " << index;
        }
    }
}

TEST(TorchMt19937, MatchesStandardLibraryGenerator) {
    TorchMt19937 stream(20240601);
    std::mt19937 reference(20240601);
    // 2000 draws cross several regenerations, at draws 1, 625, 1249 and 1873.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(stream.random(), reference()) << i;
    }
}

// discard(k) lands where k calls of random() land, from any phase of the state block.
TEST(TorchMt19937, DiscardEqualsRepeatedDraws) {
    const std::uint64_t warmups[] = {0, 1, 300, 623, 624, 625};
    // The counts sit on and around one block (624) and two blocks (1248), where an off-by-one in
    // the skipping would show.
    const std::uint64_t counts[] = {0, 1, 2, 622, 623, 624, 625, 1247, 1248, 1249, 5000};
    for (const std::uint64_t warmup : warmups) {
        for (const std::uint64_t count : counts) {
            TorchMt19937 skipped(9);
            TorchMt19937 stepped(9);
            for (std::uint64_t i = 0; i < warmup; ++i) {
                skipped.random();
                stepped.random();
            }
            skipped.discard(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                stepped.random();
            }
            // The bookkeeping must agree too, not just the next word: after 624 draws, discard(0)
            // has to leave left at 1 and next at 624 rather than regenerate early.
            ASSERT_EQ(skipped.left, stepped.left) << warmup << " + " << count;
            ASSERT_EQ(skipped.next, stepped.next) << warmup << " + " << count;
            ASSERT_EQ(skipped.state, stepped.state) << warmup << " + " << count;
            ASSERT_EQ(skipped.random(), stepped.random()) << warmup << " + " << count;
        }
    }
}

TEST(TorchMt19937, CategoricalPickByRunningSum) {
    const std::vector<float> probabilities = {0.25f, 0.25f, 0.5f};
    // The pick is the first index whose running sum exceeds u. The sums are 0.25, 0.5 and 1.0, so
    // 0.5 passes over index 1 and 0.4999 stops there.
    EXPECT_EQ(select_by_running_sum(probabilities, 0.5), 2u);
    EXPECT_EQ(select_by_running_sum(probabilities, 0.4999), 1u);
    EXPECT_EQ(select_by_running_sum(probabilities, 0.0), 0u);
    // Totals that end at or below u pick the last index.
    const std::vector<float> short_mass = {0.2f, 0.3f, 0.4f};
    EXPECT_EQ(select_by_running_sum(short_mass, 0.95), 2u);
    EXPECT_EQ(select_by_running_sum(probabilities, 1.0), 2u);
    // An empty list has no last index to fall back on, so it throws.
    EXPECT_THROW(select_by_running_sum({}, 0.5), std::invalid_argument);
}

TEST(TorchMt19937, NormalisesBySumInDouble) {
    std::vector<float> weights = {1.0f, 3.0f, 4.0f};
    normalize_probabilities_in_place(weights);
    // The sum is 8 and eighths are exact in float, so the whole vector can be compared for
    // equality; a third is not exact and is compared with the double quotient narrowed to float.
    EXPECT_EQ(weights, (std::vector<float>{0.125f, 0.375f, 0.5f}));
    std::vector<float> thirds = {1.0f, 1.0f, 1.0f};
    normalize_probabilities_in_place(thirds);
    EXPECT_EQ(thirds[0], static_cast<float>(1.0 / 3.0));
}

}  // namespace
