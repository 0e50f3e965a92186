#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::models::chatterbox {

// Two neighbouring symbols looked up as a merge pair without copying their texts.
struct MergePairView {
    std::string_view left;
    std::string_view right;
};

// Views hash and compare like the strings they show, so merging looks pairs and tokens up by
// views into the segment.
struct MergePairHash {
    using is_transparent = void;
    std::size_t operator()(MergePairView pair) const noexcept {
        const std::hash<std::string_view> hash;
        return hash(pair.left) ^ (hash(pair.right) << 1);
    }
    std::size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept {
        return (*this)(MergePairView{pair.first, pair.second});
    }
};

struct MergePairEqual {
    using is_transparent = void;
    bool operator()(MergePairView a, const std::pair<std::string, std::string>& b) const noexcept {
        return a.left == b.first && a.right == b.second;
    }
    bool operator()(const std::pair<std::string, std::string>& a, MergePairView b) const noexcept {
        return (*this)(b, a);
    }
    bool operator()(const std::pair<std::string, std::string>& a,
                    const std::pair<std::string, std::string>& b) const noexcept {
        return a == b;
    }
};

struct TokenTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Character-level BPE of the Chatterbox tokenizer files (English and multilingual grapheme
// files alike). Immutable after loading and shared between sessions without locks.
struct ChatterboxEnglishTokenizerModel {
    std::unordered_map<std::string, std::int32_t, TokenTextHash, std::equal_to<>> token_to_id;
    std::unordered_map<std::pair<std::string, std::string>, std::int32_t, MergePairHash, MergePairEqual> merge_ranks;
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
