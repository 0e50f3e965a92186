// Throughput of the tokenizer's text path: UTF-8 decoding, the kind-25 pre-tokenizer split (the
// hand-written word splitter, byte-encoded pieces) on English, CJK and mixed text, the same
// expression on the regex engine for comparison, and NFKD normalisation.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/text/nfkd_decomposition.h"
#include "engine/tokenizers/pre_tokenizer_regex.h"
#include "engine/tokenizers/regex_split_engine.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/unicode_regex_split.h"

namespace {

const char* const english =
    "The quick brown fox doesn't jump over the lazy dog; it's 2024 and we've got 1,234 reasons why. "
    "Speech synthesis turns text into audio, one token at a time, and the tokenizer must keep up.\n";
const char* const cjk =
    "\u8bed\u97f3\u5408\u6210\u628a\u6587\u5b57\u53d8\u6210\u58f0\u97f3\uff0c\u5206\u8bcd\u5668\u9700\u8981"
    "\u8ddf\u4e0a\u6a21\u578b\u7684\u901f\u5ea6\u3002\u4eca\u5929\u5929\u6c14\u5f88\u597d\uff0c\u6211\u4eec"
    "\u53bb\u516c\u56ed\u6563\u6b65\u5427\u3002\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\uff01\n";
const char* const mixed =
    "Qwen3-TTS \u652f\u6301\u591a\u8bed\u8a00: English, \u4e2d\u6587, \u65e5\u672c\u8a9e, \ud55c\uad6d\uc5b4, "
    "Fran\u00e7ais (l'\u00e9t\u00e9), \u0420\u0443\u0441\u0441\u043a\u0438\u0439 \u2014 \u0627\u0644\u0639\u0631"
    "\u0628\u064a\u0629 \u0661\u0662\u0663 and emoji \U0001F44B\U0001F3FD!\n";

std::string repeated(const char* paragraph, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += paragraph;
    return text;
}

const char* text_of(int which) {
    return which == 0 ? english : which == 1 ? cjk : mixed;
}

void label(benchmark::State& state) {
    static const char* const names[] = {"english", "cjk", "mixed"};
    state.SetLabel(names[state.range(0)]);
}

constexpr std::size_t text_bytes = 16 << 10;

void BM_DecodeUtf8(benchmark::State& state) {
    const std::string text = repeated(text_of(static_cast<int>(state.range(0))), text_bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(unicode_cpts_from_utf8(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    label(state);
}
BENCHMARK(BM_DecodeUtf8)->DenseRange(0, 2);

void kind25_split(benchmark::State& state, const std::string& text) {
    const auto regex = engine::tokenizers::pre_tokenizer_regex(engine::tokenizers::pre_type_for_kind(25));
    for (auto _ : state) {
        benchmark::DoNotOptimize(unicode_regex_split(text, regex.regex_exprs, regex.byte_encode));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    label(state);
}

void BM_Kind25Split(benchmark::State& state) {
    kind25_split(state, repeated(text_of(static_cast<int>(state.range(0))), text_bytes));
}
BENCHMARK(BM_Kind25Split)->DenseRange(0, 2);

// Short fragments, as the tokenizer passes them between special tokens.
void BM_Kind25SplitSentence(benchmark::State& state) {
    kind25_split(state, text_of(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Kind25SplitSentence)->DenseRange(0, 2);

// The same expression on the regex engine, which the hand-written splitter stands in for.
void BM_Kind25SplitOnEngine(benchmark::State& state) {
    const std::string text = repeated(text_of(static_cast<int>(state.range(0))), 2 << 10);
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    const std::string expr(engine::tokenizers::word_split_digits1_expr);
    for (auto _ : state) {
        engine::tokenizers::RegexEngineText engine_text(cpts);
        benchmark::DoNotOptimize(engine::tokenizers::unicode_regex_split_engine(engine_text, expr, {cpts.size()}));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    label(state);
}
BENCHMARK(BM_Kind25SplitOnEngine)->DenseRange(0, 2);

void BM_NfkdNormalize(benchmark::State& state) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(repeated(text_of(static_cast<int>(state.range(0))), text_bytes));
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine::text::normalize_nfkd_codepoints(cpts));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cpts.size()));
    label(state);
}
BENCHMARK(BM_NfkdNormalize)->DenseRange(0, 2);

}  // namespace
BENCHMARK_MAIN();
