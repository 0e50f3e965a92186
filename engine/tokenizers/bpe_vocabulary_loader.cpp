/*
 * Fills a vocabulary from a GGUF token list, from separate vocabulary and merges files, or from a
 * tokenizer.json, and throws std::runtime_error when the chosen source is incomplete or malformed.
 * The base tokens go in first, and added tokens from JSON then overwrite them. Runtime tokens come
 * last, because they take their free ids from what is already loaded and may not displace
 * anything. The special-token cache and the encoding index are derived at the end, when the maps
 * no longer change.
 */
#include "engine/tokenizers/bpe_vocabulary_loader.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/io/json.h"
#include "engine/tokenizers/pre_tokenizer_regex.h"

namespace llama_tokenizer_vendor {
namespace {

using engine::io::json::Value;
using engine::tokenizers::LlamaBpeAddedToken;
using engine::tokenizers::LlamaBpeGgufVocabulary;
using engine::tokenizers::LlamaBpeTokenizerSpec;

// Ids stay below the largest int32 so that "largest id + 1", the next free id, never overflows.
constexpr int64_t id_limit = std::numeric_limits<int32_t>::max();

int32_t checked_token_id(int64_t id) {
    // Accepts 0 to 2147483646; the largest int32 itself is refused.
    if (id < 0 || id >= id_limit) {
        throw std::runtime_error("llama BPE token id is out of range: " + std::to_string(id));
    }
    return static_cast<int32_t>(id);
}

int32_t json_token_id(const Value& value) { return checked_token_id(value.as_i64()); }

// GGUF token type to attribute bits; types not listed are plain tokens.
uint32_t gguf_type_attr(int32_t type) {
    namespace t = engine::tokenizers::gguf_token_type;
    struct Row {
        int32_t type;
        uint32_t attr;
    };
    // Control tokens carry the user_defined bit as well, yet tokenize_bpe still skips them when
    // parse_special is off, since it tests the control bit on its own.
    static constexpr Row rows[] = {
        {t::control, token_attr::control | token_attr::user_defined},
        {t::user_defined, token_attr::user_defined},
        {t::unknown, token_attr::unknown},
    };
    for (const Row& row : rows) {
        if (row.type == type) return row.attr;
    }
    return 0;
}

bool json_flag(const Value& object, const char* key) {
    const Value* member = object.find(key);
    // A missing member or one that is not a boolean counts as false.
    return member != nullptr && member->is_bool() && member->as_bool();
}

// Attributes of an added-token entry of tokenizer.json or tokenizer_config.
uint32_t json_added_token_attr(const Value& entry) {
    // Every added token gets at least user_defined, so it counts as special and is cut out before
    // the text is split. A special entry with lstrip ends up as 2 | 4 | 8 = 14.
    uint32_t attr = json_flag(entry, "special") ? token_attr::control | token_attr::user_defined
                                                : token_attr::user_defined;
    if (json_flag(entry, "lstrip")) attr |= token_attr::lstrip;
    if (json_flag(entry, "rstrip")) attr |= token_attr::rstrip;
    return attr;
}

// An added token replaces whatever the vocabulary held under its text and under its id.
void put_added_token(BpeVocabulary& vocab, const std::string& content, int32_t id, uint32_t attr) {
    // Only the entries under this text and this id are written. When id 5 passes from "a" to "b",
    // "a" still maps to 5, but id 5 now reads "b", so the encoding index reports no token for "a".
    vocab.token_to_id.insert_or_assign(content, id);
    vocab.id_to_token.insert_or_assign(id, TokenData{content, attr});
}

// A token of a vocabulary object; the first entry under a text or an id wins.
void put_vocabulary_token(BpeVocabulary& vocab, const std::string& text, int32_t id) {
    // The two maps are filled independently: a second text under a used id still maps to that id,
    // while the id keeps its first text.
    vocab.token_to_id.try_emplace(text, id);
    vocab.id_to_token.try_emplace(id, TokenData{text, 0});
}

void load_vocabulary_object(BpeVocabulary& vocab, const Value& object) {
    for (const auto& [text, id] : object.as_object()) {
        put_vocabulary_token(vocab, text, json_token_id(id));
    }
}

void load_gguf_vocabulary(BpeVocabulary& vocab, const LlamaBpeGgufVocabulary& gguf) {
    // Equal sizes let the loop index token_types by token position, and a non-empty list keeps the
    // size - 1 below from going negative.
    if (gguf.tokens.empty() || gguf.merges.empty() || gguf.token_types.size() != gguf.tokens.size()) {
        throw std::runtime_error("llama BPE GGUF vocabulary is incomplete");
    }
    // The id of a token is its position, so checking the last one covers the casts in the loop.
    checked_token_id(static_cast<int64_t>(gguf.tokens.size()) - 1);
    for (std::size_t i = 0; i < gguf.tokens.size(); ++i) {
        // An unused position gets no entry but still takes up its number, so the ids after it do
        // not shift.
        if (gguf.token_types[i] == engine::tokenizers::gguf_token_type::unused) continue;
        const auto id = static_cast<int32_t>(i);
        // When a text repeats, it encodes to the last of its ids, while each of the ids still
        // decodes to it.
        vocab.token_to_id.insert_or_assign(gguf.tokens[i], id);
        vocab.id_to_token.insert_or_assign(id, TokenData{gguf.tokens[i], gguf_type_attr(gguf.token_types[i])});
    }
    for (std::size_t i = 0; i < gguf.merges.size(); ++i) {
        // The rank is the position in the list. A repeated pair keeps its earlier rank, and its
        // own position is simply left out.
        add_merge_entry(vocab, gguf.merges[i], static_cast<int32_t>(i));
    }
    vocab.ignore_merges = gguf.ignore_merges;
}

// Top-level "added_tokens" of a tokenizer.json; entries without a numeric id and a text
// content are skipped.
void apply_tokenizer_json_added_tokens(BpeVocabulary& vocab, const Value& root) {
    const Value* added = root.find("added_tokens");
    if (added == nullptr || !added->is_array()) return;
    for (const Value& entry : added->as_array()) {
        const Value* id = entry.find("id");
        const Value* content = entry.find("content");
        if (id == nullptr || !id->is_number() || content == nullptr || !content->is_string()) continue;
        // Entries apply in array order, so a later one with the same text or id replaces the
        // earlier one.
        put_added_token(vocab, content->as_string(), json_token_id(*id), json_added_token_attr(entry));
    }
}

// A normalizer of type "NFC", alone or inside a "Sequence". Other normalizers are not applied.
bool declares_nfc(const Value& normalizer) {
    const Value* type = normalizer.find("type");
    if (type == nullptr || !type->is_string()) return false;
    if (type->as_string() == "NFC") return true;
    const Value* members = normalizer.find("normalizers");
    if (type->as_string() != "Sequence" || members == nullptr || !members->is_array()) return false;
    const Value::Array& sequence = members->as_array();
    // Recursion finds NFC inside nested sequences too; an empty sequence gives false.
    return std::any_of(sequence.begin(), sequence.end(), declares_nfc);
}

void apply_tokenizer_json_normalizer(BpeVocabulary& vocab, const Value& root) {
    // Can only switch composition on: a setting already made from the pre-tokenizer type survives
    // a file without NFC.
    if (const Value* normalizer = root.find("normalizer")) vocab.compose_nfc |= declares_nfc(*normalizer);
}

void load_tokenizer_json(BpeVocabulary& vocab, const Value& root, bool read_ignore_merges) {
    const Value& model = root.require("model");
    if (model.require("type").as_string() != "BPE") {
        throw std::runtime_error("llama BPE tokenizer expects a BPE tokenizer.json model");
    }
    // Goes in before the added tokens at the end of this function: these entries never overwrite,
    // while added tokens do, so the added ones keep their attributes.
    load_vocabulary_object(vocab, model.require("vocab"));
    const Value::Array& merges = model.require("merges").as_array();
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const Value& merge = merges[i];
        const auto rank = static_cast<int32_t>(i);
        if (merge.is_string()) {
            add_merge_entry(vocab, merge.as_string(), rank);
            continue;
        }
        if (merge.is_array()) {
            const Value::Array& pair = merge.as_array();
            // The pair form can hold a left text with a space, such as "a b" with "c", which the
            // string form would split at the wrong place.
            if (pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
                add_merge_pair(vocab, pair[0].as_string(), pair[1].as_string(), rank);
                continue;
            }
        }
        throw std::runtime_error("tokenizer.json BPE merge must be a string or two-string array");
    }
    apply_tokenizer_json_added_tokens(vocab, root);
    // The flag sits in the model object, not at the top level. When it is set, encoding looks up
    // the whole word first and merges only if no plain token matches.
    if (read_ignore_merges) {
        const Value* ignore = model.find("ignore_merges");
        vocab.ignore_merges = ignore != nullptr && ignore->is_bool() && ignore->as_bool();
    }
}

// One merge per line; blank lines and '#' lines (a version header) take no rank. Lines end at
// the line feed only, so a carriage return stays part of the right text.
void load_merges_file(BpeVocabulary& vocab, const std::filesystem::path& path) {
    // Binary mode keeps the bytes of each line as they are on every platform.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error("failed to open tokenizer merges: " + path.string());
    }
    std::string line;
    int32_t rank = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The rank advances only for lines that reach this point: a header, "a b", a blank line
        // and "c d" give ranks 0 and 1.
        add_merge_entry(vocab, line, rank++);
    }
}

void apply_tokenizer_config(BpeVocabulary& vocab, const Value& config) {
    if (const Value* decoder = config.find("added_tokens_decoder")) {
        // Applied in id order, so two entries with one text always resolve the same way.
        std::vector<std::tuple<int32_t, const std::string*, uint32_t>> entries;
        for (const auto& [name, entry] : decoder->as_object()) {
            const Value* content = entry.find("content");
            if (content == nullptr || !content->is_string()) continue;
            // The member name is the id in decimal. std::stoll throws std::invalid_argument for a
            // name that does not start with a number and std::out_of_range for one too large for
            // long long.
            entries.emplace_back(checked_token_id(std::stoll(name)), &content->as_string(),
                                 json_added_token_attr(entry));
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        // If ids 7 and 9 share a text, it encodes to 9, and both ids decode to it.
        for (const auto& [id, content, attr] : entries) {
            put_added_token(vocab, *content, id, attr);
        }
    }
    // Read after the decoder entries, so the pad token may be one of them. A text the vocabulary
    // lacks leaves pad_token_id unset.
    const Value* pad = config.find("pad_token");
    if (pad != nullptr && pad->is_string()) {
        const auto it = vocab.token_to_id.find(pad->as_string());
        if (it != vocab.token_to_id.end()) vocab.pad_token_id = it->second;
    }
}

// Each flag sets just its own bit, so special alone gives control without user_defined, unlike in
// the JSON entries. A token with no flags, or only lstrip or rstrip, is not special and stays out
// of the cache.
uint32_t runtime_added_token_attr(const LlamaBpeAddedToken& token) {
    uint32_t attr = 0;
    if (token.special) attr |= token_attr::control;
    if (token.user_defined) attr |= token_attr::user_defined;
    if (token.unknown) attr |= token_attr::unknown;
    if (token.lstrip) attr |= token_attr::lstrip;
    if (token.rstrip) attr |= token_attr::rstrip;
    return attr;
}

void apply_runtime_added_tokens(BpeVocabulary& vocab, const std::vector<LlamaBpeAddedToken>& tokens) {
    // One past the highest id in use, not the first gap: with ids 0 to 99 and 151 loaded, it is
    // 152. It is 64-bit and goes through checked_token_id before use.
    int64_t next_free = 0;
    for (const auto& [id, data] : vocab.id_to_token) {
        next_free = std::max<int64_t>(next_free, int64_t{id} + 1);
    }
    for (const LlamaBpeAddedToken& token : tokens) {
        if (token.content.empty()) {
            throw std::runtime_error("llama BPE runtime added token cannot be empty");
        }
        const auto existing = vocab.token_to_id.find(token.content);
        // A text already present keeps its id and attributes; the flags given here are not
        // applied. This also covers a text listed twice in tokens, as the first one has been
        // stored by then.
        if (existing != vocab.token_to_id.end()) {
            if (token.id && *token.id != existing->second) {
                throw std::runtime_error("llama BPE runtime added token id mismatch for token: " + token.content);
            }
            continue;
        }
        const int32_t id = checked_token_id(token.id ? int64_t{*token.id} : next_free);
        // Only an explicit id can collide, since next_free lies above every id held.
        if (vocab.id_to_token.count(id) != 0) {
            throw std::runtime_error("llama BPE runtime added token id collision for token: " + token.content);
        }
        put_added_token(vocab, token.content, id, runtime_added_token_attr(token));
        // An explicit id may jump ahead: from 100, a token with id 200 moves the next free id to
        // 201, while one with an unused id 50 leaves it at 100.
        next_free = std::max<int64_t>(next_free, int64_t{id} + 1);
    }
}

}  // namespace

BpeVocabulary load_bpe_vocabulary(const LlamaBpeTokenizerSpec& spec) {
    BpeVocabulary vocab;
    vocab.pre_type = engine::tokenizers::pre_type_for_kind(spec.pre_tokenizer);
    vocab.custom_pre_tokenizer = spec.custom_pre_tokenizer;
    vocab.compose_nfc = engine::tokenizers::pre_type_composes_nfc(vocab.pre_type);

    const bool has_vocab = !spec.vocab_path.empty();
    const bool has_merges = !spec.merges_path.empty();
    // Checked before a source is chosen, so a lone path is refused even when a GGUF vocabulary is
    // given.
    if (has_vocab != has_merges) {
        throw std::runtime_error("llama BPE tokenizer requires both vocab and merges paths");
    }
    // The GGUF vocabulary takes precedence over the vocabulary, merges and tokenizer.json paths,
    // which are then not read.
    if (spec.gguf_vocabulary) {
        load_gguf_vocabulary(vocab, *spec.gguf_vocabulary);
    } else if (!has_vocab) {
        if (!spec.tokenizer_json_path) {
            throw std::runtime_error("llama BPE tokenizer requires vocab/merges or tokenizer.json");
        }
        const Value root = engine::io::json::parse_file(*spec.tokenizer_json_path);
        load_tokenizer_json(vocab, root, spec.read_ignore_merges);
        apply_tokenizer_json_normalizer(vocab, root);
    } else {
        load_vocabulary_object(vocab, engine::io::json::parse_file(spec.vocab_path));
        load_merges_file(vocab, spec.merges_path);
        // Beside separate files, tokenizer.json supplies only added tokens and the normalizer; its
        // model section is not used.
        if (spec.tokenizer_json_path) {
            const Value root = engine::io::json::parse_file(*spec.tokenizer_json_path);
            apply_tokenizer_json_added_tokens(vocab, root);
            apply_tokenizer_json_normalizer(vocab, root);
        }
    }
    // Applied for each kind of source, so its added tokens replace those from tokenizer.json under
    // the same text or id.
    if (!spec.tokenizer_config_path.empty()) {
        apply_tokenizer_config(vocab, engine::io::json::parse_file(spec.tokenizer_config_path));
    }
    apply_runtime_added_tokens(vocab, spec.added_tokens);
    // Must precede the index, which takes its special tokens from this cache; with the cache still
    // empty, encoding would recognise none.
    rebuild_special_tokens_cache(vocab);
    rebuild_encoding_index(vocab);
    return vocab;
}

}  // namespace llama_tokenizer_vendor
