/*
 * Loads a BPE tokenizer from JSON into a shared read-only model and turns text into token ids with
 * it. Both encoders end in the same scan, which takes added tokens out whole and sends the text
 * between them through the pair merge. Before that, the multilingual path folds case, decomposes
 * characters and puts a language tag in front, while the English path only marks spaces. The model
 * has to be complete before encoding, because the scan relies on the order of its added tokens and
 * the merge on its ranks.
 */
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "engine/io/json.h"
#include "engine/models/chatterbox/chatterbox_text_normalization.h"
#include "engine/text/nfkd_decomposition.h"
#include "engine/tokenizers/bpe_word_merge.h"
#include "engine/tokenizers/unicode.h"

namespace engine::models::chatterbox {
namespace {

// Stands in for a space before the scan, so it becomes a single id only when the tokenizer file
// lists it among its added tokens.
constexpr std::string_view space_marker = "[SPACE]";

// The required special tokens are checked by hand so the failure text is the same with
// every C++ library, rather than whatever its map's at() happens to say.
std::int32_t required_token_id(const decltype(ChatterboxEnglishTokenizerModel::token_to_id)& vocab,
                               const std::string& token) {
    const auto it = vocab.find(token);
    if (it == vocab.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

// The lookup takes a view and needs no string copy. Text outside the vocabulary gives the unknown
// id instead of failing, and the loader refuses a vocabulary without that token.
std::int32_t id_or_unk(const ChatterboxEnglishTokenizerModel& model, std::string_view token) {
    const auto it = model.token_to_id.find(token);
    return it == model.token_to_id.end() ? model.unk_token_id : it->second;
}

// Returns the code point and its length in bytes, both decided by the lead byte. For EA B0 80 the
// lead gives length 3 and value 0x0A; the next two bytes add six bits each, giving 0x2B0 and then
// 0xAC00. A lead of 0x80 to 0xBF fits no branch and throws.
std::pair<std::uint32_t, std::size_t> read_utf8_codepoint_at(const std::string& text, std::size_t offset) {
    if (offset >= text.size()) {
        throw std::runtime_error("invalid utf-8 offset in chatterbox tokenizer");
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
    const std::uint32_t lead = byte(offset);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        throw std::runtime_error("invalid utf-8 text in chatterbox tokenizer");
    }
    // The offset is known to lie inside the text, so this subtraction cannot wrap, and the loop
    // below stays within the string.
    if (text.size() - offset < length) {
        throw std::runtime_error("truncated utf-8 text in chatterbox tokenizer");
    }
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (byte(offset + i) & 0x3F);
    }
    return {value, length};
}

// Checks that the segment is whole UTF-8 characters by their lead bytes, which is how the merge
// below cuts it.
void require_utf8_characters(std::string_view segment) {
    std::size_t p = 0;
    while (p < segment.size()) {
        const auto lead = static_cast<unsigned char>(segment[p]);
        std::size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
        } else {
            throw std::runtime_error("invalid utf-8 byte sequence in text tokenizer");
        }
        if (segment.size() - p < length) {
            throw std::runtime_error("truncated utf-8 byte sequence in text tokenizer");
        }
        p += length;
    }
}

// Ranks a pair by its two texts in the model's merge table.
struct MergeRanks {
    // This rule works on texts alone: character_id and the second field of each rank are -1, and
    // ids are looked up only after merging, in bpe_encode_segment.
    static constexpr bool by_ids = false;
    const ChatterboxEnglishTokenizerModel& model;

    std::int32_t character_id(std::string_view) const { return -1; }
    tokenizers::BpePairRank pair_rank(const tokenizers::BpeSymbol& l, const tokenizers::BpeSymbol& r) const {
        // A pair missing from the table gets rank -1, which no real pair can have because ranks
        // are list positions from 0. The view lookup works only while MergePairHash gives a view
        // and a stored pair the same hash.
        const auto it = model.merge_ranks.find(MergePairView{{l.text, l.n}, {r.text, r.n}});
        return {it == model.merge_ranks.end() ? -1 : it->second, -1};
    }
};

void bpe_encode_segment(const ChatterboxEnglishTokenizerModel& model, const std::string& segment,
                        std::vector<std::int32_t>& ids) {
    require_utf8_characters(segment);
    tokenizers::BpeWordMerge merge;
    MergeRanks rule{model};
    merge.merge(segment, rule);
    for (const tokenizers::BpeSymbol& symbol : merge.symbols()) {
        // A symbol of length 0 covers no text; looking it up would add an id for nothing.
        if (symbol.n > 0) ids.push_back(id_or_unk(model, std::string_view(symbol.text, symbol.n)));
    }
}

// Collects plain characters in `pending` until an added token starts, then encodes what was
// collected before adding that token's id. This keeps ids in text order and stops merges from
// crossing an added token. With "[en]" and "[SPACE]" as added tokens, "[en]ab[SPACE]c" gives the
// id of "[en]", the ids of "ab", the id of "[SPACE]" and the ids of "c". Empty text gives no ids.
std::vector<std::int32_t> encode_marked_text(const ChatterboxEnglishTokenizerModel& model, const std::string& text) {
    std::vector<std::int32_t> ids;
    std::string pending;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::string* match = nullptr;
        for (const std::string& token : model.added_tokens) {
            if (text.size() - p >= token.size() && text.compare(p, token.size(), token) == 0) {
                match = &token;
                break;
            }
        }
        if (match != nullptr) {
            if (!pending.empty()) {
                bpe_encode_segment(model, pending, ids);
                pending.clear();
            }
            // The id comes from the vocabulary, because the loader keeps only the text of an added
            // token; one absent from the vocabulary yields the unknown id.
            ids.push_back(id_or_unk(model, *match));
            p += match->size();
            continue;
        }
        // Moving on by whole characters keeps each segment cut at character borders, which
        // require_utf8_characters checks again before merging.
        const std::size_t length = read_utf8_codepoint_at(text, p).second;
        pending.append(text, p, length);
        p += length;
    }
    if (!pending.empty()) {
        bpe_encode_segment(model, pending, ids);
    }
    return ids;
}

// Going byte by byte is enough, as UTF-8 never uses 0x20 inside a longer character. Tabs and line
// breaks are left as they are.
std::string mark_spaces(std::string_view text) {
    std::string marked;
    marked.reserve(text.size());
    for (char c : text) {
        if (c == ' ') {
            marked.append(space_marker);
        } else {
            marked.push_back(c);
        }
    }
    return marked;
}

constexpr std::uint32_t hangul_first = 0xAC00;
constexpr std::uint32_t hangul_last = 0xD7AF;

// Splits each syllable by arithmetic: 588 is 21 vowels times 28 final slots. U+D55C has s = 10588,
// so the lead is 0x1100 + 18, the vowel 0x1161 + 0 (remainder 4 over 28) and the final 0x11A7 + 4.
// Slot 0 means no final consonant, so nothing is added for it.
std::string decompose_hangul_syllables(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    std::size_t p = 0;
    while (p < text.size()) {
        const auto [cpt, length] = read_utf8_codepoint_at(text, p);
        if (cpt >= hangul_first && cpt <= hangul_last) {
            const std::uint32_t s = cpt - hangul_first;
            unicode_append_cpt_utf8(out, 0x1100 + s / 588);
            unicode_append_cpt_utf8(out, 0x1161 + (s % 588) / 28);
            if (s % 28 != 0) {
                unicode_append_cpt_utf8(out, 0x11A7 + s % 28);
            }
        } else {
            out.append(text, p, length);
        }
        p += length;
    }
    return out;
}

}  // namespace

std::shared_ptr<const ChatterboxEnglishTokenizerModel> load_chatterbox_english_tokenizer(
    const std::filesystem::path& path) {
    namespace json = engine::io::json;
    const json::Value root = json::parse_file(path);
    const json::Value& model_json = root.require("model");
    const json::Value& type = model_json.require("type");
    if (!type.is_string() || type.as_string() != "BPE") {
        throw std::runtime_error("Chatterbox English tokenizer expects BPE model");
    }
    auto model = std::make_shared<ChatterboxEnglishTokenizerModel>();
    const json::Value::Object& vocab = model_json.require("vocab").as_object();
    model->token_to_id.reserve(vocab.size());
    for (const auto& [token, id] : vocab) {
        model->token_to_id.emplace(token, static_cast<std::int32_t>(id.as_i64()));
    }
    // These three must exist, so a loaded model never keeps the -1 defaults for them.
    model->unk_token_id = required_token_id(model->token_to_id, "[UNK]");
    model->start_token_id = required_token_id(model->token_to_id, "[START]");
    model->stop_token_id = required_token_id(model->token_to_id, "[STOP]");

    const json::Value::Array& merges = model_json.require("merges").as_array();
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const std::string& entry = merges[i].as_string();
        const std::size_t space = entry.find(' ');
        if (space == std::string::npos) {
            throw std::runtime_error("invalid tokenizer merge pair");
        }
        // The position in the list is the rank. The entry is split at its first space, "a b"
        // giving the pair "a" and "b", and emplace lets a repeated pair keep its first, lower
        // rank.
        model->merge_ranks.emplace(std::make_pair(entry.substr(0, space), entry.substr(space + 1)),
                                   static_cast<std::int32_t>(i));
    }

    for (const json::Value& element : root.require("added_tokens").as_array()) {
        const json::Value* content = element.find("content");
        // An empty content would match at every position without advancing the scan.
        if (content != nullptr && content->is_string() && !content->as_string().empty()) {
            model->added_tokens.push_back(content->as_string());
        }
    }
    std::sort(model->added_tokens.begin(), model->added_tokens.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    // std::unique drops only neighbouring repeats, so it depends on the sort having put equal
    // texts side by side.
    model->added_tokens.erase(std::unique(model->added_tokens.begin(), model->added_tokens.end()),
                              model->added_tokens.end());
    return model;
}

std::vector<std::int32_t> encode_chatterbox_english_text(const ChatterboxEnglishTokenizerModel& model,
                                                         const std::string& text) {
    return encode_marked_text(model, mark_spaces(text));
}

std::vector<std::int32_t> encode_chatterbox_multilingual_text(const ChatterboxEnglishTokenizerModel& model,
                                                              const std::string& text,
                                                              const std::string& language) {
    // Done first, so that an unsupported code throws before any work on the text.
    const std::string lang = normalize_chatterbox_language_code(language);
    std::vector<std::uint32_t> cpts = unicode_cpts_from_utf8(text);
    for (std::uint32_t& cpt : cpts) {
        cpt = unicode_tolower(cpt);
    }
    std::string prepared;
    for (std::uint32_t cpt : engine::text::normalize_nfkd_codepoints(cpts)) {
        unicode_append_cpt_utf8(prepared, cpt);
    }
    // The trim must come before spaces are marked, since a marker is no longer white space. Other
    // languages keep outer spaces, which turn into markers.
    if (lang == "ko") {
        prepared = trim_chatterbox_spaces(decompose_hangul_syllables(prepared));
    }
    // Spaces are marked only after lower-casing, which would otherwise turn the marker into
    // "[space]" and stop it matching. "Ab c" in German is scanned as "[de]ab[SPACE]c".
    return encode_marked_text(model, "[" + lang + "]" + mark_spaces(prepared));
}

// Neither encoder adds this id or the stop id, so a caller that needs them around the text has to
// place them itself.
std::int32_t chatterbox_english_start_token_id(const ChatterboxEnglishTokenizerModel& model) {
    return model.start_token_id;
}

std::int32_t chatterbox_english_stop_token_id(const ChatterboxEnglishTokenizerModel& model) {
    return model.stop_token_id;
}

}  // namespace engine::models::chatterbox
