#include "engine/tokenizers/bpe_encoding.h"

#include <algorithm>
#include <bitset>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/io/ascii_whitespace.h"
#include "engine/text/nfc_composition.h"
#include "engine/tokenizers/bpe_encoding_index.h"
#include "engine/tokenizers/bpe_word_merge.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/unicode_regex_split.h"
#include "engine/tokenizers/utf8_decode.h"

namespace llama_tokenizer_vendor {
namespace {

inline uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<uint8_t>(text[i]); }

// One piece of the text during the partition: a token, or a byte range of the raw text.
// Pieces live in one vector and link forward by index, in text order.
struct fragment_buffer_variant {
    int32_t token = -1;  // -1: raw text
    int64_t offset = 0;
    int64_t length = 0;
    int32_t next = -1;
};

struct FragmentList {
    std::vector<fragment_buffer_variant> pieces;
    int32_t head = 0;
};

// A necessary condition for a token to occur in the text: each of its bytes and each pair of
// neighbouring bytes occurs in it. Most of a long added-token list fails it at a glance, so
// only tokens that may be present cost a search through the pieces.
class TextBytePairs {
public:
    explicit TextBytePairs(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytes_.set(byte_at(text, i));
            if (i > 0) pairs_.set(pair_index(text, i));
        }
    }

    bool may_contain(std::string_view token) const {
        for (std::size_t i = 0; i < token.size(); ++i) {
            if (!bytes_.test(byte_at(token, i))) return false;
            if (i > 0 && !pairs_.test(pair_index(token, i))) return false;
        }
        return true;
    }

private:
    static std::size_t pair_index(std::string_view text, std::size_t i) {
        return (std::size_t{byte_at(text, i - 1)} << 8) | byte_at(text, i);
    }

    std::bitset<256> bytes_;
    std::bitset<65536> pairs_;
};

// Cuts the special tokens out of the text, longest token first, each at every occurrence from
// left to right inside the raw pieces that remain.
FragmentList partition_special_tokens(const std::vector<BpeEncodingIndex::SpecialToken>& special_tokens,
                                      std::string_view text, bool parse_special) {
    FragmentList list;
    list.pieces.push_back({-1, 0, static_cast<int64_t>(text.size()), -1});
    if (special_tokens.empty()) return list;

    const TextBytePairs present(text);
    for (const auto& [id, attr, token_text] : special_tokens) {
        if (!parse_special && (attr & (token_attr::unknown | token_attr::control)) != 0) continue;
        const std::string_view token = token_text;
        // An empty text would match at the start of every piece without consuming anything.
        if (token.empty() || !present.may_contain(token)) continue;

        int32_t prev = -1;
        int32_t cur = list.head;
        while (cur != -1) {
            const fragment_buffer_variant piece = list.pieces[cur];  // copied: the vector grows below
            if (piece.token != -1) {
                prev = cur;
                cur = piece.next;
                continue;
            }
            const std::size_t found = text.substr(piece.offset, piece.length).find(token);
            if (found == std::string_view::npos) {
                prev = cur;
                cur = piece.next;
                continue;
            }
            const int64_t piece_end = piece.offset + piece.length;
            const int64_t match = piece.offset + static_cast<int64_t>(found);
            int64_t left_end = match;
            if ((attr & token_attr::lstrip) != 0) {
                while (left_end > piece.offset && engine::io::is_ascii_whitespace(text[left_end - 1])) --left_end;
            }
            int64_t right_begin = match + static_cast<int64_t>(token.size());
            if ((attr & token_attr::rstrip) != 0) {
                while (right_begin < piece_end && engine::io::is_ascii_whitespace(text[right_begin])) ++right_begin;
            }

            // The searched piece is replaced by [left rest] token [right rest].
            int32_t tail = prev;
            auto append = [&](const fragment_buffer_variant& node) {
                const auto index = static_cast<int32_t>(list.pieces.size());
                list.pieces.push_back(node);
                if (tail == -1) {
                    list.head = index;
                } else {
                    list.pieces[tail].next = index;
                }
                tail = index;
                return index;
            };
            if (left_end > piece.offset) append({-1, piece.offset, left_end - piece.offset, -1});
            const int32_t token_node = append({id, 0, 0, -1});
            prev = token_node;
            if (right_begin < piece_end) {
                cur = append({-1, right_begin, piece_end - right_begin, piece.next});
            } else {
                list.pieces[token_node].next = piece.next;
                cur = piece.next;
            }
        }
    }
    return list;
}

using engine::tokenizers::BpePairRank;
using engine::tokenizers::BpeSymbol;

// Merges by token ids through the encoding index: the fast road, as long as every symbol is a token.
struct MergeByIds {
    static constexpr bool by_ids = true;
    const BpeVocabulary& vocab;
    const BpeEncodingIndex& index;

    int32_t character_id(std::string_view character) const { return index.symbol_token(vocab, character); }
    BpePairRank pair_rank(const BpeSymbol& l, const BpeSymbol& r) const {
        const BpeEncodingIndex::Merge* found = index.find_merge(l.id, r.id);
        return found == nullptr ? BpePairRank{} : BpePairRank{found->rank, found->merged};
    }
};

// Merges by the symbols' texts: serves every word.
struct MergeByTexts {
    static constexpr bool by_ids = false;
    const BpeVocabulary& vocab;

    int32_t character_id(std::string_view) const { return -1; }
    BpePairRank pair_rank(const BpeSymbol& l, const BpeSymbol& r) const {
        return {vocab.find_bpe_rank(std::string_view(l.text, l.n), std::string_view(r.text, r.n)), -1};
    }
};

// State of one encoding call, shared by all its raw pieces.
class llm_tokenizer_bpe_session {
public:
    llm_tokenizer_bpe_session(const BpeVocabulary& vocab, const BpeEncodingIndex& index)
        : vocab_(vocab), index_(index), byte_encode_(index.pre_tokenizer().byte_encode) {}

    void tokenize(const std::string& piece, std::vector<int32_t>& output) {
        std::vector<std::string> words =
            vocab_.custom_pre_tokenizer
                ? vocab_.custom_pre_tokenizer(piece)
                : unicode_regex_split(piece, index_.pre_tokenizer().regex_exprs, byte_encode_);
        for (std::string& word : words) {
            // A word's ids depend on the word alone; text repeats its words a lot.
            const auto cached = word_ids_.find(std::string_view(word));
            if (cached != word_ids_.end()) {
                const auto [begin, count] = cached->second;
                const std::size_t end = output.size();
                output.resize(end + count);
                std::copy_n(output.begin() + static_cast<std::ptrdiff_t>(begin), count,
                            output.begin() + static_cast<std::ptrdiff_t>(end));
                continue;
            }
            const std::size_t begin = output.size();
            encode_word(word, output);
            if (word_ids_.size() < word_cache_capacity) {
                word_ids_.emplace(std::move(word), std::pair{begin, output.size() - begin});
            }
        }
    }

private:
    // Bounds the cache's memory on huge inputs with many distinct words.
    static constexpr std::size_t word_cache_capacity = 1 << 16;

    void encode_word(std::string_view word, std::vector<int32_t>& output) {
        if (vocab_.ignore_merges) {
            const auto it = vocab_.token_to_id.find(word);
            if (it != vocab_.token_to_id.end() && it->second >= 0) {
                const auto data = vocab_.id_to_token.find(it->second);
                if (data != vocab_.id_to_token.end() && data->second.attr == 0) {
                    output.push_back(it->second);
                    return;
                }
            }
        }
        // Merging by ids gives the same symbols as merging by texts as long as every symbol is a
        // token; a word where that fails is merged again by texts.
        MergeByIds by_ids{vocab_, index_};
        if (merge_.merge(word, by_ids)) {
            for (const BpeSymbol& symbol : merge_.symbols()) {
                if (symbol.n > 0) output.push_back(symbol.id);
            }
            return;
        }
        MergeByTexts by_texts{vocab_};
        merge_.merge(word, by_texts);
        for (const BpeSymbol& symbol : merge_.symbols()) {
            if (symbol.n > 0) append_symbol(std::string_view(symbol.text, symbol.n), output);
        }
    }

    // A symbol without a token falls back to one id per byte; bytes without a token are dropped.
    void append_symbol(std::string_view symbol, std::vector<int32_t>& output) const {
        const int32_t id = vocab_.text_to_token(symbol);
        if (id >= 0) {
            output.push_back(id);
            return;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        for (const char c : symbol) {
            const auto byte = static_cast<uint8_t>(c);
            const char hex_key[] = {'<', '0', 'x', hex[byte >> 4], hex[byte & 15], '>'};
            const std::string_view key =
                byte_encode_ ? std::string_view(&c, 1) : std::string_view(hex_key, sizeof hex_key);
            const int32_t byte_id = vocab_.text_to_token(key);
            if (byte_id >= 0) output.push_back(byte_id);
        }
    }

    const BpeVocabulary& vocab_;
    const BpeEncodingIndex& index_;
    const bool byte_encode_;
    engine::tokenizers::BpeWordMerge merge_;
    // Word to the range of its ids in the output of this call.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>, VocabularyKeyHash, VocabularyKeyEqual>
        word_ids_;
};

// The byte each code point of the byte-level alphabet stands for; -1 outside the alphabet.
const std::vector<int16_t>& byte_of_symbol_cpt() {
    static const std::vector<int16_t> table = [] {
        std::vector<int16_t> t;
        for (const auto& [utf8, byte] : unicode_utf8_to_byte_map()) {
            std::size_t offset = 0;
            const uint32_t cpt = unicode_cpt_from_utf8(utf8, offset);
            if (t.size() <= cpt) t.resize(cpt + 1, -1);
            t[cpt] = byte;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::vector<int32_t> tokenize_bpe(const BpeVocabulary& vocab, const std::string& text, bool parse_special) {
    if (text.empty()) return {};
    // A vocabulary assembled by hand rather than loaded gets its index for this call only.
    std::optional<BpeEncodingIndex> own_index;
    const BpeEncodingIndex& index = vocab.encoding_index ? *vocab.encoding_index : own_index.emplace(vocab);
    llm_tokenizer_bpe_session session(vocab, index);
    const FragmentList fragments = partition_special_tokens(index.special_tokens(), text, parse_special);

    std::vector<int32_t> output;
    std::string piece;
    for (int32_t cur = fragments.head; cur != -1; cur = fragments.pieces[cur].next) {
        const fragment_buffer_variant& fragment = fragments.pieces[cur];
        if (fragment.token != -1) {
            output.push_back(fragment.token);
            continue;
        }
        if (fragment.offset < 0 || fragment.length < 0 ||
            fragment.offset + fragment.length > static_cast<int64_t>(text.size())) {
            throw std::runtime_error("invalid raw fragment passed to llama tokenizer");
        }
        piece.assign(text, static_cast<std::size_t>(fragment.offset), static_cast<std::size_t>(fragment.length));
        // Special tokens are matched in the text as given; only the raw pieces are normalised.
        if (vocab.compose_nfc) engine::text::compose_nfc_in_place(piece);
        session.tokenize(piece, output);
    }
    return output;
}

std::string decode_bpe(const BpeVocabulary& vocab, const std::vector<int32_t>& ids, bool skip_special) {
    const std::vector<int16_t>& byte_of = byte_of_symbol_cpt();
    std::string result;
    for (const int32_t id : ids) {
        const TokenData& data = vocab.require_token_data(id);
        if (is_special_attr(data.attr)) {
            if (!skip_special) result += data.text;
            continue;
        }
        const std::string& text = data.text;
        for (std::size_t offset = 0; offset < text.size();) {
            uint32_t cpt = engine::tokenizers::decode_utf8(text.data(), text.size(), offset);
            if (cpt > engine::tokenizers::utf8_max_decoded) {  // invalid sequence: U+FFFD, go on one byte later
                cpt = 0xFFFD;
                ++offset;
            }
            if (cpt < byte_of.size() && byte_of[cpt] >= 0) {
                result.push_back(static_cast<char>(byte_of[cpt]));
            } else {
                unicode_append_cpt_utf8(result, cpt);
            }
        }
    }
    return result;
}

}  // namespace llama_tokenizer_vendor
