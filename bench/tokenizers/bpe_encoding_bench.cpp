// Throughput of BPE encoding and decoding on 10 KB, 100 KB and 1 MB of generated prose, with a
// vocabulary trained on the same kind of text and a Qwen-sized list of added control tokens.
// Equal MB/s across the three sizes shows that encoding grows linearly with the input.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/io/json.h"
#include "engine/tokenizers/pre_tokenizer_regex.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/unicode_regex_split.h"
#include "engine/tokenizers/llama_bpe_tokenizer.h"
#include "bench/support/scratch_path.h"

namespace {

constexpr uint32_t kind = 25;
constexpr int merge_count = 3000;
constexpr int added_token_count = 300;

// Prose of pseudo-words drawn with Zipf frequencies, some accented and CJK words, numbers,
// punctuation, line breaks and now and then an added token.
std::string generate_text(std::size_t bytes, uint32_t seed) {
    static const std::vector<std::string> lexicon = [] {
        static const char* const syllables[] = {"ka", "ro", "the", "in", "ter", "mo", "su", "lan", "ve", "qui",
                                                "pa", "st", "en", "or", "al", "de", "ni", "cha", "to", "ber",
                                                "f\xc3\xa9", "\xc3\xbc\x62", "\xe8\xaf\xad", "\xe9\x9f\xb3"};
        std::mt19937 rng(7);
        std::vector<std::string> words;
        for (int i = 0; i < 4000; ++i) {
            std::string word;
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int s = 0; s < n; ++s) word += syllables[rng() % std::size(syllables)];
            words.push_back(word);
        }
        return words;
    }();
    static const std::vector<double> zipf = [] {
        std::vector<double> weights;
        for (std::size_t r = 0; r < lexicon.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
        return weights;
    }();
    std::mt19937 rng(seed);
    std::discrete_distribution<std::size_t> pick(zipf.begin(), zipf.end());
    std::string text;
    int words_in_sentence = 0;
    while (text.size() < bytes) {
        std::string word = lexicon[pick(rng)];
        if (words_in_sentence == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        text += word;
        const uint32_t r = rng() % 100;
        if (r < 2) {
            text += ' ';
            text += std::to_string(rng() % 100000);
        } else if (r < 3) {
            text += "<|extra_";
            text += std::to_string(rng() % added_token_count);
            text += "|>";
        }
        if (++words_in_sentence > 6 + static_cast<int>(rng() % 10)) {
            text += rng() % 5 == 0 ? "?\n" : ". ";
            words_in_sentence = 0;
        } else {
            text += rng() % 8 == 0 ? ", " : " ";
        }
    }
    text.resize(bytes);
    return text;
}

// Byte-level BPE training on the pre-tokenized words of a sample: repeatedly merge the most
// frequent neighbouring pair (ties by the smaller pair key, for a fixed result).
struct TrainedVocabulary {
    std::vector<std::string> tokens;  // byte symbols; position = id
    std::vector<std::string> merges;
};

TrainedVocabulary train(const std::string& sample) {
    TrainedVocabulary v;
    for (int b = 0; b < 256; ++b) v.tokens.push_back(unicode_byte_to_utf8(static_cast<uint8_t>(b)));
    std::unordered_map<std::string, int64_t> word_counts;
    const auto regex = engine::tokenizers::pre_tokenizer_regex(kind);
    for (const std::string& word : unicode_regex_split(sample, regex.regex_exprs, false)) ++word_counts[word];
    struct Word {
        std::vector<int32_t> symbols;
        int64_t count;
    };
    std::vector<Word> words;
    for (const auto& [text, count] : word_counts) {
        Word w{{}, count};
        for (const char c : text) w.symbols.push_back(static_cast<uint8_t>(c));
        words.push_back(std::move(w));
    }
    std::unordered_map<uint64_t, int64_t> pair_counts;
    for (int m = 0; m < merge_count; ++m) {
        pair_counts.clear();
        for (const Word& w : words) {
            for (std::size_t i = 1; i < w.symbols.size(); ++i) {
                pair_counts[(uint64_t(w.symbols[i - 1]) << 32) | uint32_t(w.symbols[i])] += w.count;
            }
        }
        uint64_t best = 0;
        int64_t best_count = 1;
        for (const auto& [key, count] : pair_counts) {
            if (count > best_count || (count == best_count && key < best)) {
                best = key;
                best_count = count;
            }
        }
        if (best_count < 2) break;
        const auto left = static_cast<int32_t>(best >> 32);
        const auto right = static_cast<int32_t>(best & 0xFFFFFFFFu);
        const auto merged = static_cast<int32_t>(v.tokens.size());
        v.merges.push_back(v.tokens[left] + " " + v.tokens[right]);
        v.tokens.push_back(v.tokens[left] + v.tokens[right]);
        for (Word& w : words) {
            std::size_t out = 0;
            for (std::size_t i = 0; i < w.symbols.size(); ++i) {
                if (i + 1 < w.symbols.size() && w.symbols[i] == left && w.symbols[i + 1] == right) {
                    w.symbols[out++] = merged;
                    ++i;
                } else {
                    w.symbols[out++] = w.symbols[i];
                }
            }
            w.symbols.resize(out);
        }
    }
    return v;
}

const engine::tokenizers::LlamaBpeTokenizer& tokenizer() {
    static const std::shared_ptr<engine::tokenizers::LlamaBpeTokenizer> instance = [] {
        const TrainedVocabulary trained = train(generate_text(256 << 10, 1));
        const auto dir = bench_support::scratch_path("quillmarsh_bench_tokenizers");
        std::filesystem::create_directories(dir);
        std::string vocab = "{";
        for (std::size_t id = 0; id < trained.tokens.size(); ++id) {
            if (id > 0) vocab += ",";
            vocab += engine::io::json::stringify_string(trained.tokens[id]) + ":" + std::to_string(id);
        }
        std::ofstream(dir / "vocab.json", std::ios::binary) << vocab << "}";
        std::ofstream merges(dir / "merges.txt", std::ios::binary);
        merges << "#version: 0.2\n";
        for (const std::string& merge : trained.merges) merges << merge << "\n";
        merges.close();

        engine::tokenizers::LlamaBpeTokenizerSpec spec;
        spec.vocab_path = dir / "vocab.json";
        spec.merges_path = dir / "merges.txt";
        spec.pre_tokenizer = kind;
        for (int i = 0; i < added_token_count; ++i) {
            spec.added_tokens.push_back({"<|extra_" + std::to_string(i) + "|>", std::nullopt, true, true});
        }
        auto loaded = engine::tokenizers::load_llama_bpe_tokenizer(spec);
        std::filesystem::remove_all(dir);
        return loaded;
    }();
    return *instance;
}

void BM_Encode(benchmark::State& state) {
    const auto& t = tokenizer();
    const std::string text = generate_text(static_cast<std::size_t>(state.range(0)), 2);
    std::size_t ids = 0;
    for (auto _ : state) {
        const std::vector<int32_t> out = t.encode(text);
        ids = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes_per_token"] = static_cast<double>(text.size()) / static_cast<double>(ids);
}
BENCHMARK(BM_Encode)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Special tokens left unparsed: the whole text goes through the pre-tokenizer and merging.
void BM_EncodeWithoutSpecial(benchmark::State& state) {
    const auto& t = tokenizer();
    const std::string text = generate_text(static_cast<std::size_t>(state.range(0)), 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.encode(text, false).data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeWithoutSpecial)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A sentence as a speech request sends it.
void BM_EncodeSentence(benchmark::State& state) {
    const auto& t = tokenizer();
    const std::string text = generate_text(120, 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.encode(text).data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeSentence);

void BM_Decode(benchmark::State& state) {
    const auto& t = tokenizer();
    const std::string text = generate_text(static_cast<std::size_t>(state.range(0)), 2);
    const std::vector<int32_t> ids = t.encode(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.decode(ids, false).data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
