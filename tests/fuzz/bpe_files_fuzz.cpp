// The files of a BPE tokenizer. The first byte chooses which file the rest of the input is;
// the other files stay small and valid, so each file's reader is reached on its own. A
// tokenizer that loads then encodes and decodes a fixed text, which walks the vocabulary
// and merges that were read.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/tokenizers/llama_bpe_tokenizer.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

constexpr const char* kVocab = R"({"a":0,"b":1,"ab":2,"c":3,"\u0120":4,"<x>":5})";
constexpr const char* kMerges = "a b\n";
constexpr const char* kTokenizerJson =
    R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"c":3},"merges":["a b"]},)"
    R"("added_tokens":[{"id":4,"content":"<x>","special":true}]})";
constexpr const char* kText = "ab c<x> abc\xC3\xA9 \xF0\x9F\x99\x82 12345";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::InputDirectory& dir = fuzz::input_directory();
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    engine::tokenizers::LlamaBpeTokenizerSpec spec;
    switch (data[0] % 4) {
    case 0:
        spec.tokenizer_json_path = dir.write("tokenizer.json", rest);
        spec.read_ignore_merges = (data[0] & 4) != 0;
        break;
    case 1:
        spec.vocab_path = dir.write("vocab.json", rest);
        spec.merges_path = dir.write("merges.txt", kMerges);
        break;
    case 2:
        spec.vocab_path = dir.write("vocab.json", kVocab);
        spec.merges_path = dir.write("merges.txt", rest);
        break;
    default:
        spec.tokenizer_json_path = dir.write("tokenizer.json", kTokenizerJson);
        spec.tokenizer_config_path = dir.write("tokenizer_config.json", rest);
        break;
    }
    try {
        const engine::tokenizers::LlamaBpeTokenizer tokenizer(std::move(spec));
        for (const bool parse_special : {false, true}) {
            const auto ids = tokenizer.encode(kText, parse_special);
            tokenizer.decode(ids, parse_special);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
