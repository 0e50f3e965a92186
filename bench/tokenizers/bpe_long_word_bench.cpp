// One unbroken word of 1k, 16k and 64k characters through both BPEs of the engine: the shared
// byte-level tokenizer and the Chatterbox character-level one. The chunker leaves such a word
// whole, so its merging alone decides the cost. Equal characters per second across the three
// lengths (and the fitted complexity Google Benchmark prints) show near-linear growth; a
// merge that rescans the word after each step would lose a factor of 16 and 4 between them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/json.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/tokenizers/llama_bpe_tokenizer.h"
#include "bench/support/scratch_path.h"

namespace {

// Eight letters, every pair of them merged, then every pair of those pairs, with ranks in a
// shuffled order: a random word over the letters merges down to symbols of four letters through
// many competing candidates, as a word of real text does.
constexpr char letters[] = "abcdefgh";
constexpr int letter_count = 8;

struct MergeTable {
    std::vector<std::string> tokens;  // letters, then each merged text
    std::vector<std::string> merges;  // "left right", lowest rank first
};

const MergeTable& merge_table() {
    static const MergeTable table = [] {
        MergeTable t;
        std::vector<std::string> singles;
        for (int i = 0; i < letter_count; ++i) singles.emplace_back(1, letters[i]);
        t.tokens = singles;
        std::mt19937 rng(5);
        auto add_level = [&](const std::vector<std::string>& parts) {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (const std::string& l : parts) {
                for (const std::string& r : parts) pairs.emplace_back(l, r);
            }
            std::shuffle(pairs.begin(), pairs.end(), rng);
            std::vector<std::string> joined;
            for (const auto& [l, r] : pairs) {
                t.merges.push_back(l + " " + r);
                t.tokens.push_back(l + r);
                joined.push_back(l + r);
            }
            return joined;
        };
        add_level(add_level(singles));
        return t;
    }();
    return table;
}

std::string long_word(std::size_t characters) {
    std::mt19937 rng(9);
    std::string word(characters, 'a');
    for (char& c : word) c = letters[rng() % letter_count];
    return word;
}

std::filesystem::path bench_dir() {
    const auto dir = bench_support::scratch_path("quillmarsh_bench_bpe_long_word");
    std::filesystem::create_directories(dir);
    return dir;
}

const engine::tokenizers::LlamaBpeTokenizer& shared_tokenizer() {
    static const std::shared_ptr<engine::tokenizers::LlamaBpeTokenizer> instance = [] {
        const MergeTable& table = merge_table();
        const auto dir = bench_dir();
        std::string vocab = "{";
        for (std::size_t id = 0; id < table.tokens.size(); ++id) {
            if (id > 0) vocab += ",";
            vocab += engine::io::json::stringify_string(table.tokens[id]) + ":" + std::to_string(id);
        }
        std::ofstream(dir / "vocab.json", std::ios::binary) << vocab << "}";
        std::ofstream merges(dir / "merges.txt", std::ios::binary);
        for (const std::string& merge : table.merges) merges << merge << "\n";
        merges.close();
        engine::tokenizers::LlamaBpeTokenizerSpec spec;
        spec.vocab_path = dir / "vocab.json";
        spec.merges_path = dir / "merges.txt";
        spec.pre_tokenizer = 25;  // the kind both families load; a run of letters is one word
        auto loaded = engine::tokenizers::load_llama_bpe_tokenizer(spec);
        std::filesystem::remove_all(dir);
        return loaded;
    }();
    return *instance;
}

const engine::models::chatterbox::ChatterboxEnglishTokenizerModel& chatterbox_tokenizer() {
    static const std::shared_ptr<const engine::models::chatterbox::ChatterboxEnglishTokenizerModel> instance = [] {
        const MergeTable& table = merge_table();
        std::string vocab = R"({"[UNK]": 0, "[START]": 1, "[STOP]": 2)";
        for (std::size_t i = 0; i < table.tokens.size(); ++i) {
            vocab += ",";
            vocab += engine::io::json::stringify_string(table.tokens[i]);
            vocab += ":";
            vocab += std::to_string(i + 3);
        }
        std::string merges = "[";
        for (std::size_t i = 0; i < table.merges.size(); ++i) {
            if (i > 0) merges += ",";
            merges += engine::io::json::stringify_string(table.merges[i]);
        }
        const auto path = bench_dir() / "tokenizer.json";
        std::ofstream(path, std::ios::binary) << R"({"added_tokens": [], "model": {"type": "BPE", "vocab": )" << vocab
                                              << "}, \"merges\": " << merges << "]}}";
        auto loaded = engine::models::chatterbox::load_chatterbox_english_tokenizer(path);
        std::filesystem::remove_all(path.parent_path());
        return loaded;
    }();
    return *instance;
}

void report(benchmark::State& state, std::size_t characters) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * characters));
    state.SetComplexityN(static_cast<std::int64_t>(characters));
}

void BM_SharedBpeLongWord(benchmark::State& state) {
    const auto& tokenizer = shared_tokenizer();
    const std::string word = long_word(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(word).data());
    report(state, word.size());
}
BENCHMARK(BM_SharedBpeLongWord)
    ->Arg(1 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_ChatterboxBpeLongWord(benchmark::State& state) {
    const auto& model = chatterbox_tokenizer();
    const std::string word = long_word(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::models::chatterbox::encode_chatterbox_english_text(model, word).data());
    }
    report(state, word.size());
}
BENCHMARK(BM_ChatterboxBpeLongWord)
    ->Arg(1 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
