#include "engine/model_spec/builtin_model_specs.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>
#include <vector>

namespace {

using engine::model_spec::detail::BuiltinModelSpecMap;
using engine::model_spec::detail::builtin_model_specs;

// Its own program, so that these threads make the process's first calls: the table is built
// once while they all wait, and every caller gets that one table (run under TSan to see races).
TEST(BuiltinModelSpecsFirstCall, ConcurrentFirstCallersShareOneTable) {
    constexpr int thread_count = 8;
    std::array<const BuiltinModelSpecMap*, thread_count> seen{};
    std::array<std::size_t, thread_count> sizes{};
    std::latch start(thread_count);
    std::vector<std::jthread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &builtin_model_specs();
            sizes[i] = seen[i]->size();
        });
    }
    threads.clear();
    for (int i = 0; i < thread_count; ++i) {
        EXPECT_EQ(seen[i], &builtin_model_specs()) << "thread " << i;
        EXPECT_EQ(sizes[i], builtin_model_specs().size()) << "thread " << i;
    }
    EXPECT_TRUE(builtin_model_specs().contains("cosyvoice3"));
}

}  // namespace
