// While logging is off every entry point must cost one atomic load: compare each call
// with a bare acquire load of an atomic flag.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"

namespace {

// Nothing stores to it, but as a non-const atomic it is still loaded on each pass instead of being
// folded into a constant.
std::atomic<bool> baseline_flag{false};

void BM_AtomicLoadBaseline(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(baseline_flag.load(std::memory_order_acquire));
    }
}
BENCHMARK(BM_AtomicLoadBaseline);

void BM_TraceEnabledOff(benchmark::State& state) {
    // The logging state lives outside the benchmark function, so each case that measures the off
    // state resets it first and does not depend on what ran before it.
    engine::debug::reset_logging();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::debug::trace_log_enabled());
    }
}
BENCHMARK(BM_TraceEnabledOff);

void BM_LogMessageOff(benchmark::State& state) {
    engine::debug::reset_logging();
    for (auto _ : state) {
        engine::debug::log_message(engine::debug::LogLevel::info, "a finished line");
    }
}
BENCHMARK(BM_LogMessageOff);

void BM_TaggedMessageOff(benchmark::State& state) {
    engine::debug::reset_logging();
    for (auto _ : state) {
        engine::debug::log_message(engine::debug::LogLevel::warning, "constant_cache", "a message");
    }
}
BENCHMARK(BM_TaggedMessageOff);

void BM_TraceScalarOff(benchmark::State& state) {
    engine::debug::reset_logging();
    // Built before the loop, so constructing the string is not part of the measured call.
    const std::string name = "runtime.load.phase";
    for (auto _ : state) {
        engine::debug::trace_log_scalar(name, 0.25);
    }
}
BENCHMARK(BM_TraceScalarOff);

void BM_TraceTensorOff(benchmark::State& state) {
    engine::debug::reset_logging();
    const std::string name = "encoder.out";
    const std::vector<long long> dims = {16, 1024};
    // 16 * 1024 values, as dims says. Walking them while logging is off would show at once as a
    // time far above that of the message cases.
    const std::vector<float> values(16 * 1024, 0.5f);
    for (auto _ : state) {
        engine::debug::trace_log_f32(name, dims, values);
    }
}
BENCHMARK(BM_TraceTensorOff);

// For scale: the cost of one line once a callback is installed.
void BM_TraceTensorToCallback(benchmark::State& state) {
    // The lambda captures nothing, so it leaves no state that would have to outlive this function;
    // it only keeps the text pointer observable.
    engine::debug::set_log_callback([](engine::debug::LogLevel, const char* text, void*) { benchmark::DoNotOptimize(text); },
                                    nullptr);
    const std::string name = "encoder.out";
    const std::vector<long long> dims = {16, 1024};
    const std::vector<float> values(16 * 1024, 0.5f);
    for (auto _ : state) {
        engine::debug::trace_log_f32(name, dims, values);
    }
    // Removes the callback again, so that whatever runs next in this process does not start with
    // it installed.
    engine::debug::reset_logging();
}
BENCHMARK(BM_TraceTensorToCallback);

}  // namespace

BENCHMARK_MAIN();
