#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::models::chatterbox {

struct MergePairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept {
        const std::hash<std::string> hash;
        return hash(pair.first) ^ (hash(pair.second) << 1);
    }
};

// Character-level BPE of the Chatterbox tokenizer files (English and multilingual grapheme
// files alike). Immutable after loading and shared between sessions without locks.
struct ChatterboxEnglishTokenizerModel {
    std::unordered_map<std::string, std::int32_t> token_to_id;
    std::unordered_map<std::pair<std::string, std::string>, std::int32_t, MergePairHash> merge_ranks;
    // Longest first, equal lengths in byte order, so the first match at a position is the longest.
    std::vector<std::string> added_tokens;
    std::int32_t unk_token_id = -1;
    std::int32_t start_token_id = -1;
    std::int32_t stop_token_id = -1;
};

std::shared_ptr<const ChatterboxEnglishTokenizerModel> load_chatterbox_english_tokenizer(
    const std::filesystem::path& path);

// Spaces become the "[SPACE]" marker; no start or stop ids are added.
std::vector<std::int32_t> encode_chatterbox_english_text(const ChatterboxEnglishTokenizerModel& model,
                                                         const std::string& text);

// The language tag "[xx]" followed by the lower-cased, NFKD-decomposed text (Korean syllables
// split into conjoining jamo); throws for unsupported language codes.
std::vector<std::int32_t> encode_chatterbox_multilingual_text(const ChatterboxEnglishTokenizerModel& model,
                                                              const std::string& text,
                                                              const std::string& language);

std::int32_t chatterbox_english_start_token_id(const ChatterboxEnglishTokenizerModel& model);
std::int32_t chatterbox_english_stop_token_id(const ChatterboxEnglishTokenizerModel& model);

}  // namespace engine::models::chatterbox
