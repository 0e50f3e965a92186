// Cost of composing 1 MB of text to NFC, as tokenizers that compose do before every split:
// ASCII prose and mixed-script text already in NFC (the quick check alone), the same mixed text
// decomposed (every chunk recomposed), and, as the anchor of the same run, copying the 1 MB.
// Compare the MB/s of each with the copy's.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/text/nfc_composition.h"

namespace {

constexpr std::size_t kBytes = 1 << 20;

// The same sentences composed and decomposed: Latin with accents, Vietnamese, Greek, Cyrillic,
// Hangul, Chinese, Japanese with voiced kana, Arabic, Hebrew with points, Hindi with nukta (its
// "decomposed" side: marks out of order, or a composite that NFC never keeps).
struct Sample {
    const char* nfc;
    const char* nfd;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> list = {
        {"The caf\u00E9 on the corner serves cr\u00E8me br\u00FBl\u00E9e. ",
         "The cafe\u0301 on the corner serves cre\u0300me bru\u0302le\u0301e. "},
        {"Ti\u1EBFng Vi\u1EC7t c\u00F3 nhi\u1EC1u d\u1EA5u. ",
         "Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 nhie\u0302\u0300u da\u0302\u0301u. "},
        {"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u03BA\u03B5\u03AF\u03BC\u03B5\u03BD\u03BF. ",
         "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03B1\u0301 \u03BA\u03B5\u03B9\u0301\u03BC\u03B5\u03BD\u03BF. "},
        {"\u0419\u043E\u0433\u0443\u0440\u0442 \u0438 \u0451\u0436\u0438\u043A. ",
         "\u0418\u0306\u043E\u0433\u0443\u0440\u0442 \u0438 \u0435\u0308\u0436\u0438\u043A. "},
        {"\uD55C\uAD6D\uC5B4 \uBB38\uC7A5\uC785\uB2C8\uB2E4. ",
         "\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165 \u1106\u116E\u11AB\u110C\u1161\u11BC\u110B\u1175\u11B8"
         "\u1102\u1175\u1103\u1161. "},
        {"\u4E2D\u6587\u53E5\u5B50\u3002\u304C\u304E\u3050\u3052\u3054\u3002",
         "\u4E2D\u6587\u53E5\u5B50\u3002\u304B\u3099\u304D\u3099\u304F\u3099\u3051\u3099\u3053\u3099\u3002"},
        {"\u0627\u0644\u0644\u063A\u0629 \u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u0622. ",
         "\u0627\u0644\u0644\u063A\u0629 \u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u0627\u0653. "},
        {"\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD. ", "\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD. "},
        {"\u0939\u093F\u0928\u094D\u0926\u0940 \u091C\u093C\u0930\u0942\u0930. ",
         "\u0939\u093F\u0928\u094D\u0926\u0940 \u095B\u0930\u0942\u0930. "},
    };
    return list;
}

std::string repeat_to_size(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; text.size() < kBytes; ++i) text += parts[i % parts.size()];
    // Cut at a sentence end so no sequence is split.
    return text.substr(0, text.rfind(' ', kBytes) + 1);
}

const std::string& ascii_text() {
    static const std::string text = repeat_to_size(
        {"The quick brown fox jumps over the lazy dog. ", "Numbers like 1024 and 65536 appear now and then, ",
         "as do line breaks.\n", "Plain prose is most of what a speech model reads. "});
    return text;
}

const std::string& mixed_text(bool decomposed) {
    static const auto make = [](bool nfd) {
        std::vector<std::string> parts;
        for (const Sample& s : samples()) parts.emplace_back(nfd ? s.nfd : s.nfc);
        return repeat_to_size(parts);
    };
    static const std::string nfc = make(false);
    static const std::string nfd = make(true);
    return decomposed ? nfd : nfc;
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string copy = text;
        engine::text::compose_nfc_in_place(copy);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_CopyAnchor(benchmark::State& state) {
    const std::string& text = mixed_text(false);
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_NfcAsciiText(benchmark::State& state) { run(state, ascii_text()); }
void BM_NfcMixedTextAlreadyComposed(benchmark::State& state) { run(state, mixed_text(false)); }
void BM_NfcMixedTextDecomposed(benchmark::State& state) { run(state, mixed_text(true)); }

BENCHMARK(BM_CopyAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NfcAsciiText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NfcMixedTextAlreadyComposed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NfcMixedTextDecomposed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
