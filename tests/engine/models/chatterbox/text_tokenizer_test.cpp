/*
 * Checks loading of the BPE tokenizer file and the ids it gives for English and multilingual text.
 * The JSON is put together from string pieces, written to the test temp directory and read back
 * through the real loader, so a case can replace one piece and keep the rest valid. Encoding turns
 * spaces into the [SPACE] marker, splits off added tokens, then merges characters by rank and
 * looks the pieces up in the vocabulary. The multilingual path first prepares the text and puts a
 * language tag in front.
 */
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using engine::models::chatterbox::ChatterboxEnglishTokenizerModel;
using engine::models::chatterbox::chatterbox_english_start_token_id;
using engine::models::chatterbox::chatterbox_english_stop_token_id;
using engine::models::chatterbox::encode_chatterbox_english_text;
using engine::models::chatterbox::encode_chatterbox_multilingual_text;
using engine::models::chatterbox::load_chatterbox_english_tokenizer;
using Ids = std::vector<std::int32_t>;

// A hand-made grapheme vocabulary: a few words that merge step by step, the jamo of two
// Korean syllables and the decomposed French accent.
constexpr const char* vocab_json = R"({
  "[UNK]": 0, "[START]": 1, "[STOP]": 2, "[SPACE]": 3, "[S": 4, "[fr]": 5,
  "H": 6, "i": 7, "t": 8, "h": 9, "e": 10, "r": 11, "Hi": 12, "th": 13, "the": 14, "ther": 15, "there": 16,
  "a": 17, "aa": 18, "aaa": 19, "c": 20, "o": 21, "l": 22, "\u0301": 23, "co": 24, "le": 25,
  "\u1112": 26, "\u1161": 27, "\u11AB": 28, "[": 29, "S": 30, "P": 31, "A": 32, "C": 33, "E": 34, "]": 35, "k": 36
})";

// "a aa" merges but "aa a" does not, so "aaa" shows which of two equal-rank pairs went first.
constexpr const char* merges_json =
    R"(["H i", "t h", "th e", "the r", "ther e", "a a", "a aa", "c o", "l e", "a b c", "t h", "[ S"])";

// Includes a repeated entry, a bare number, an object without content, and [xx], whose id 99 has
// no match in the vocabulary. Encoding takes ids from the vocabulary, so [xx] does not give 99.
constexpr const char* standard_added_tokens = R"([
  {"id": 0, "content": "[UNK]"}, {"id": 1, "content": "[START]"}, {"id": 2, "content": "[STOP]"},
  {"id": 3, "content": "[SPACE]"}, {"id": 4, "content": "[S"}, {"id": 5, "content": "[fr]"},
  {"id": 3, "content": "[SPACE]"}, {"id": 99, "content": "[xx]"}, 7, {"id": 8}
])";

// The name becomes part of the file name, and using it again overwrites the earlier file.
std::filesystem::path write_tokenizer(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / ("chatterbox_" + name + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a loader opens the path.
    std::ofstream(path) << text;
    return path;
}

// The arguments are pasted in as raw JSON, so a string value must bring its own quotes: R"("BPE")"
// gives a string, while "3" gives a number.
std::string tokenizer_json(const std::string& added_tokens, const std::string& model_type = R"("BPE")",
                           const std::string& vocab = vocab_json, const std::string& merges = merges_json) {
    return R"({"added_tokens": )" + added_tokens + R"(, "model": {"type": )" + model_type + R"(, "vocab": )" + vocab +
           R"(, "merges": )" + merges + "}}";
}

std::shared_ptr<const ChatterboxEnglishTokenizerModel> load(const std::string& name, const std::string& text) {
    return load_chatterbox_english_tokenizer(write_tokenizer(name, text));
}

// Missing special tokens fail as a map range error, any other load failure as a runtime error.
std::string load_error(const std::string& name, const std::string& text) {
    // std::out_of_range derives from std::logic_error, so the runtime_error handler would not
    // catch it. The "range: " prefix keeps the two kinds apart in the expected texts, and any
    // other exception escapes and fails the test.
    try {
        load(name, text);
    } catch (const std::out_of_range& e) {
        return std::string("range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ChatterboxTokenizerLoad, FieldsFromFile) {
    const auto model = load("standard", tokenizer_json(standard_added_tokens));
    EXPECT_EQ(model->unk_token_id, 0);
    EXPECT_EQ(chatterbox_english_start_token_id(*model), 1);
    EXPECT_EQ(chatterbox_english_stop_token_id(*model), 2);
    // The vocabulary runs from id 0 to 36 without gaps.
    EXPECT_EQ(model->token_to_id.size(), 37u);
    // Longest first, equal lengths in byte order, duplicates gone, non-objects and objects
    // without content skipped.
    const std::vector<std::string> added = {"[SPACE]", "[START]", "[STOP]", "[UNK]", "[fr]", "[xx]", "[S"};
    // Length order matters for matching: "[S" is a prefix of "[SPACE]", and tried first it would
    // break up the longer token.
    EXPECT_EQ(model->added_tokens, added);
    // A merge line is split at its first space only, so "a b c" is the pair "a" and "b c". Its
    // rank is its position in the list, counted from 0.
    EXPECT_EQ(model->merge_ranks.at({"a", "b c"}), 9);
    // A repeated pair keeps its first rank.
    EXPECT_EQ(model->merge_ranks.at({"t", "h"}), 1);
    // Twelve lines in the list, less the repeated "t h".
    EXPECT_EQ(model->merge_ranks.size(), 11u);
}

TEST(ChatterboxTokenizerLoad, EmptyAddedTokenIsDropped) {
    const auto model =
        load("empty_added", tokenizer_json(R"([{"content": ""}, {"content": "[SPACE]"}, {"content": ""}])"));
    EXPECT_EQ(model->added_tokens, std::vector<std::string>{"[SPACE]"});
    // "there" is built one merge at a time: "t h", "th e", "the r", "ther e", ending at id 16.
    EXPECT_EQ(encode_chatterbox_english_text(*model, "Hi there"), (Ids{12, 3, 16}));
}

// Each case breaks one part of the file and expects the exact error. The name labels the assertion
// and also names the temp file.
TEST(ChatterboxTokenizerLoad, FailureTexts) {
    struct Case {
        std::string name;
        std::string json;
        std::string error;
    };
    const std::string no_unk = R"({"[START]": 1, "[STOP]": 2})";
    const std::string no_start = R"({"[UNK]": 0, "[STOP]": 2})";
    const std::string no_stop = R"({"[UNK]": 0, "[START]": 1})";
    // "no_type" has no merges either, yet reports the type, so the type is looked up before the
    // merges. A type that is not a string gets the same message as a wrong model name. "ab" fails
    // as a merge because it has no space to split at.
    const std::vector<Case> cases = {
        {"no_model", R"({"added_tokens": []})", "missing required json key: model"},
        {"no_type", R"({"added_tokens": [], "model": {"vocab": {}}})", "missing required json key: type"},
        {"wordpiece", tokenizer_json("[]", R"("WordPiece")"), "Chatterbox English tokenizer expects BPE model"},
        {"type_number", tokenizer_json("[]", "3"), "Chatterbox English tokenizer expects BPE model"},
        {"no_vocab", R"({"added_tokens": [], "model": {"type": "BPE", "merges": []}})",
         "missing required json key: vocab"},
        {"no_unk", tokenizer_json("[]", R"("BPE")", no_unk), "range: unordered_map::at: key not found"},
        {"no_start", tokenizer_json("[]", R"("BPE")", no_start), "range: unordered_map::at: key not found"},
        {"no_stop", tokenizer_json("[]", R"("BPE")", no_stop), "range: unordered_map::at: key not found"},
        {"no_merges", R"({"added_tokens": [], "model": {"type": "BPE", "vocab": )" + std::string(vocab_json) + "}}",
         "missing required json key: merges"},
        {"bad_merge", tokenizer_json("[]", R"("BPE")", vocab_json, R"(["t h", "ab"])"), "invalid tokenizer merge pair"},
        {"no_added", R"({"model": {"type": "BPE", "vocab": )" + std::string(vocab_json) + R"(, "merges": []}})",
         "missing required json key: added_tokens"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(c.name, c.json), c.error) << c.name;
    }
}

struct EncodeCase {
    std::string text;
    Ids expected;
};

TEST(ChatterboxEnglishEncoding, AddedTokensAndMerges) {
    const auto model = load("standard", tokenizer_json(standard_added_tokens));
    // The English path adds no start or stop ids and keeps upper case: "Hi" is 12, whereas "zH"
    // gives unknown and then 6 for "H".
    const std::vector<EncodeCase> cases = {
        {"", {}},
        {"Hi there", {12, 3, 16}},
        {" ", {3}},
        // The longer added token wins where both match; a lone "[S" is still its own token.
        {"[SPACE]", {3}},
        {"[S", {4}},
        {"[SPAC", {4, 31, 32, 33}},
        // An added token missing from the vocabulary gives the unknown id.
        {"[xx]", {0}},
        // Leftmost of the two equal-rank "a a" pairs merges first, leaving "aa a", which has no merge.
        {"aaa", {18, 17}},
        {"aaaa", {18, 18}},
        // No merges: one id per character; characters outside the vocabulary are unknown.
        {"rh", {11, 9}},
        {"zH", {0, 6}},
        {"\xC3\xA9", {0}},
        {"the", {14}},
    };
    for (const EncodeCase& c : cases) {
        EXPECT_EQ(encode_chatterbox_english_text(*model, c.text), c.expected) << c.text;
    }
}

TEST(ChatterboxEnglishEncoding, WithoutAddedTokensTheMarkerIsSpelledOut) {
    const auto model = load("no_added", tokenizer_json("[]"));
    EXPECT_TRUE(model->added_tokens.empty());
    // The space still becomes the text "[SPACE]", but with no added tokens it goes through the
    // merges: "[ S" joins to 4, then P, A, C, E and "]" stay single as 31 to 35.
    EXPECT_EQ(encode_chatterbox_english_text(*model, "Hi there"), (Ids{12, 4, 31, 32, 33, 34, 35, 16}));
}

TEST(ChatterboxEnglishEncoding, MalformedUtf8) {
    const auto model = load("standard", tokenizer_json(standard_added_tokens));
    // "Invalid" means a byte that cannot start a character, such as 0xFF or a lone continuation
    // byte. "Truncated" means a lead byte that asks for more bytes than are left: 0xE2 needs three
    // and has two, 0xF0 needs four and has three. A valid character before the bad byte does not
    // rescue the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xFF", "invalid utf-8 text in chatterbox tokenizer"},
        {"\x80", "invalid utf-8 text in chatterbox tokenizer"},
        {"a\xC3", "truncated utf-8 text in chatterbox tokenizer"},
        {"\xE2\x80", "truncated utf-8 text in chatterbox tokenizer"},
        {"\xF0\x9F\x98", "truncated utf-8 text in chatterbox tokenizer"},
    };
    for (const auto& [text, error] : cases) {
        try {
            encode_chatterbox_english_text(*model, text);
            ADD_FAILURE() << "no error for case " << error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

TEST(ChatterboxMultilingualEncoding, LanguageTagAndPreparedText) {
    const auto model = load("standard", tokenizer_json(standard_added_tokens));
    struct Case {
        std::string text;
        std::string language;
        Ids expected;
    };
    const Ids ko_tag = {29, 36, 21, 35};  // "[ko]" is not an added token here, so it is spelled out
    // Puts the spelled-out tag before the ids expected for the text; it works on a copy, so ko_tag
    // stays the same for the next case.
    const auto ko = [&](Ids tail) {
        Ids ids = ko_tag;
        ids.insert(ids.end(), tail.begin(), tail.end());
        return ids;
    };
    // The accented capital is lower-cased and decomposed into "e" (10) and the combining accent
    // (23), then "c o" and "l e" merge to 24 and 25. The Korean syllables split into their jamo in
    // the same way, three for the first and two for the second. The literals are written in two
    // parts because "C" is a hex digit and would otherwise be read as part of the \x89 escape.
    const std::vector<Case> cases = {
        {"", "fr", {5}},
        {"", "ko", ko_tag},
        {"\xC3\x89" "COLE", "fr", {5, 10, 23, 24, 25}},
        {"\xC3\x89" "COLE", " FR-ca", {5, 10, 23, 24, 25}},
        {"\xED\x95\x9C", "ko", ko({26, 27, 28})},
        {"\xED\x95\x98", "ko", ko({26, 27})},
        // Korean text is trimmed after decomposition; other languages keep their spaces.
        {" \xED\x95\x98 ", "ko", ko({26, 27})},
        {" a", "fr", {5, 3, 17}},
        {"HI THERE", "fr", {5, 9, 7, 3, 16}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_chatterbox_multilingual_text(*model, c.text, c.language), c.expected) << c.text;
    }
    // An unsupported language throws and does not fall back to a spelled-out tag, as "ko" does.
    try {
        encode_chatterbox_multilingual_text(*model, "x", "zh");
        ADD_FAILURE() << "zh accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "unsupported Chatterbox language: zh");
    }
}

}  // namespace
