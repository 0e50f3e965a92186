// Parsing speed of the two readers every model load goes through: the JSON value type
// (specifications, configurations) and the safetensors header scanner (one header per
// weights file, thousands of entries for a large model).
#include "engine/io/json.h"
#include "engine/io/safetensors.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A specification-like document: nested option tables, arrays of numbers and texts.
std::string make_json_document(int entries) {
    std::string text = "{\"family\":\"bench\",\"options\":{";
    for (int i = 0; i < entries; ++i) {
        if (i > 0) {
            text += ',';
        }
        const std::string n = std::to_string(i);
        text += "\"option_" + n + "\":{\"type\":\"float\",\"default\":" + std::to_string(i * 0.125) +
                ",\"range\":[0," + n + "],\"values\":[\"a\",\"b\\n\",\"caf\\u00e9\"],\"hidden\":false}";
    }
    text += "}}";
    return text;
}

// The header of a weights file with `tensors` entries, as the writer lays it out.
std::string make_safetensors_header(int tensors) {
    std::vector<engine::io::SafeTensorWriteEntry> entries;
    for (int i = 0; i < tensors; ++i) {
        entries.push_back({"model.layers." + std::to_string(i / 10) + ".mlp.proj_" + std::to_string(i % 10) + ".weight",
                           "BF16", {1024, 4096}, {}});
    }
    const std::vector<std::uint8_t> image = engine::io::encode_safetensors(entries, {{"format", "pt"}});
    return std::string(image.begin() + 8, image.end());
}

void BM_JsonParse(benchmark::State& state) {
    const std::string text = make_json_document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::io::json::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(100)->Arg(5000);

void BM_JsonStringify(benchmark::State& state) {
    const engine::io::json::Value value = engine::io::json::parse(make_json_document(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::io::json::stringify(value));
    }
}
BENCHMARK(BM_JsonStringify)->Arg(5000);

void BM_SafetensorsHeaderScan(benchmark::State& state) {
    const std::string header = make_safetensors_header(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::io::scan_safetensors_header(header));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(header.size()));
    state.counters["tensors"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SafetensorsHeaderScan)->Arg(300)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
