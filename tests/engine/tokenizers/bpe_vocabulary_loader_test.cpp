/*
 * Loads BPE vocabularies from small JSON and text files or from GGUF lists, then checks the tables
 * that come out: ids by text, texts and attributes by id, merge ranks, special tokens and the pad
 * id. Refused input goes through a table of cases that compares error messages in full, so a
 * reworded message fails here. Attributes are bit flags that add up: 1 unknown, 2 control, 4
 * user-defined, 8 lstrip, 16 rstrip. Added tokens are laid over the base vocabulary and may
 * replace its entries.
 */
#include "engine/tokenizers/bpe_vocabulary_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tokenizers/llama_bpe_tokenizer.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/tokenizers/bpe_fixture.h"

namespace {

using engine::tokenizers::LlamaBpeAddedToken;
using engine::tokenizers::LlamaBpeGgufVocabulary;
using engine::tokenizers::LlamaBpeTokenizerSpec;
using io_test::error_of;
using llama_tokenizer_vendor::BpeVocabulary;
using llama_tokenizer_vendor::load_bpe_vocabulary;
using testing::ElementsAre;

// A spec filled by the case and the message its loading fails with.
struct LoadErrorCase {
    // Printed when the case fails, since the cases share one expectation.
    const char* name;
    // Receives a default spec and may write the files it names; it runs just before the load.
    std::function<void(LlamaBpeTokenizerSpec&)> fill;
    std::string message;
};

void expect_load_errors(const std::vector<LoadErrorCase>& cases) {
    for (const LoadErrorCase& c : cases) {
        // A new spec for each case keeps the paths and lists of one case out of the next.
        LlamaBpeTokenizerSpec spec;
        c.fill(spec);
        EXPECT_EQ(error_of([&] { load_bpe_vocabulary(spec); }), c.message) << c.name;
    }
}

class BpeLoading : public tokenizers_test::BpeFilesTest {
protected:
    // A vocabulary of the given tokens and merge lines.
    LlamaBpeTokenizerSpec plain_files(const tokenizers_test::TokenList& tokens, const std::string& merges) const {
        LlamaBpeTokenizerSpec spec;
        spec.vocab_path = write("vocab.json", tokenizers_test::vocab_json(tokens));
        // The merge lines are written as given, with no "#version" header put in front, so a case
        // controls the whole file.
        spec.merges_path = write("merges.txt", merges);
        return spec;
    }

    LlamaBpeTokenizerSpec tokenizer_json(const std::string& json) const {
        LlamaBpeTokenizerSpec spec;
        spec.tokenizer_json_path = write("tokenizer.json", json);
        return spec;
    }

    // vocab a=0 b=1 ab=2 c=3, ..., the largest id 99.
    LlamaBpeTokenizerSpec small_files() const {
        // The gap between 3 and 99 tells "largest id + 1" apart from a count of tokens: the next
        // free id is 100, not 5. It also leaves 4 to 98 open for added tokens with fixed ids.
        return plain_files({{"a", 0}, {"b", 1}, {"ab", 2}, {"c", 3}, {"z", 99}}, "a b\n");
    }
};

TEST_F(BpeLoading, KindSelectsPreTypeBeforeAnyFileIsRead) {
    LlamaBpeTokenizerSpec spec = small_files();
    for (uint32_t kind = 0; kind < 48; ++kind) {
        spec.pre_tokenizer = kind;
        // Kinds 26, 27 and 28 change places (26 gives 27, 27 gives 28, 28 gives 26); the other
        // kinds below 48 are their own pre type.
        const uint32_t expected = kind == 26 ? 27 : kind == 27 ? 28 : kind == 28 ? 26 : kind;
        EXPECT_EQ(load_bpe_vocabulary(spec).pre_type, expected) << kind;
    }
    EXPECT_EQ(error_of([] {
                  // This spec names no source at all, yet the error is about the kind, which shows
                  // that the kind is checked first.
                  LlamaBpeTokenizerSpec bad;
                  bad.pre_tokenizer = 48;
                  load_bpe_vocabulary(bad);
              }),
              "unknown llama_bpe pre-tokenizer");
    EXPECT_EQ(LlamaBpeTokenizerSpec{}.pre_tokenizer, 18u);
}

TEST_F(BpeLoading, RefusesBadSourcesWithTheirMessages) {
    const auto vocab = write("vocab.json", R"({"a":0})");
    const auto merges = write("merges.txt", "a b\n");
    // Only the path is built; the file is not created.
    const auto missing = root_ / "missing.txt";
    // Complete lists, so that the case using them can fail only because of the lone vocab path
    // beside them.
    const LlamaBpeGgufVocabulary gguf{{"a", "b"}, {"a b"}, {1, 1}, false};
    expect_load_errors({
        {"vocab without merges", [&](auto& s) { s.vocab_path = vocab; },
         "llama BPE tokenizer requires both vocab and merges paths"},
        {"merges without vocab", [&](auto& s) { s.merges_path = merges; },
         "llama BPE tokenizer requires both vocab and merges paths"},
        {"pairing checked even with GGUF lists",
         [&](auto& s) {
             s.vocab_path = vocab;
             s.gguf_vocabulary = gguf;
         },
         "llama BPE tokenizer requires both vocab and merges paths"},
        {"no source", [](auto&) {}, "llama BPE tokenizer requires vocab/merges or tokenizer.json"},
        {"GGUF without tokens", [](auto& s) { s.gguf_vocabulary = LlamaBpeGgufVocabulary{{}, {"a b"}, {}, false}; },
         "llama BPE GGUF vocabulary is incomplete"},
        {"GGUF without merges", [](auto& s) { s.gguf_vocabulary = LlamaBpeGgufVocabulary{{"a"}, {}, {1}, false}; },
         "llama BPE GGUF vocabulary is incomplete"},
        {"GGUF types short", [](auto& s) { s.gguf_vocabulary = LlamaBpeGgufVocabulary{{"a", "b"}, {"a b"}, {1}, false}; },
         "llama BPE GGUF vocabulary is incomplete"},
        {"GGUF merge without space", [](auto& s) { s.gguf_vocabulary = LlamaBpeGgufVocabulary{{"a"}, {"ab"}, {1}, false}; },
         "invalid tokenizer merge entry: ab"},
        {"merges file missing",
         [&](auto& s) {
             // The vocab file is good here, so the error can come only from the merges file. The
             // two files report a failed open with different messages.
             s.vocab_path = vocab;
             s.merges_path = missing;
         },
         "failed to open tokenizer merges: " + missing.string()},
        {"vocab file missing",
         [&](auto& s) {
             s.vocab_path = missing;
             s.merges_path = merges;
         },
         "failed to open text file: " + missing.string()},
        {"vocab not an object",
         [&](auto& s) {
             s.vocab_path = write("array.json", "[1]");
             s.merges_path = merges;
         },
         "json value is not an object"},
        {"vocab id fractional",
         [&](auto& s) {
             s.vocab_path = write("frac.json", R"({"a":1.5})");
             s.merges_path = merges;
         },
         "json number is not an integer"},
        {"merge line without space",
         [&](auto& s) {
             s.vocab_path = vocab;
             // The valid first line shows that later lines are checked as well, and the message
             // quotes the line at fault.
             s.merges_path = write("bad_merges.txt", "a b\nabc\n");
         },
         "invalid tokenizer merge entry: abc"},
        {"carriage return is no separator",
         [&](auto& s) {
             s.vocab_path = vocab;
             // The line is cut at the line feed only. The carriage return stays in the entry,
             // counts as no space and turns up in the message.
             s.merges_path = write("crlf.txt", "ab\r\n");
         },
         "invalid tokenizer merge entry: ab\r"},
        {"tokenizer.json without model", [&](auto& s) { s.tokenizer_json_path = write("t1.json", "{}"); },
         "missing required json key: model"},
        {"tokenizer.json type not a string",
         [&](auto& s) { s.tokenizer_json_path = write("t2.json", R"({"model":{"type":1}})"); },
         "json value is not a string"},
        {"tokenizer.json not BPE",
         [&](auto& s) { s.tokenizer_json_path = write("t3.json", R"({"model":{"type":"WordPiece"}})"); },
         "llama BPE tokenizer expects a BPE tokenizer.json model"},
        {"tokenizer.json without vocab",
         [&](auto& s) { s.tokenizer_json_path = write("t4.json", R"({"model":{"type":"BPE","merges":[]}})"); },
         "missing required json key: vocab"},
        {"tokenizer.json merges not an array",
         [&](auto& s) {
             // An empty vocab object passes, so loading gets as far as the merges.
             s.tokenizer_json_path = write("t5.json", R"({"model":{"type":"BPE","vocab":{},"merges":{}}})");
         },
         "json value is not an array"},
        {"tokenizer.json merge of three strings",
         [&](auto& s) {
             // The first entry is a valid string, so the error comes from the array of three
             // behind it.
             s.tokenizer_json_path =
                 write("t6.json", R"({"model":{"type":"BPE","vocab":{},"merges":["a b",["a","b","c"]]}})");
         },
         "tokenizer.json BPE merge must be a string or two-string array"},
        {"tokenizer.json merge of a number",
         [&](auto& s) { s.tokenizer_json_path = write("t7.json", R"({"model":{"type":"BPE","vocab":{},"merges":[7]}})"); },
         "tokenizer.json BPE merge must be a string or two-string array"},
        {"tokenizer.json merge pair of non-strings",
         [&](auto& s) {
             // An array of two is not enough; both elements have to be strings.
             s.tokenizer_json_path = write("t8.json", R"({"model":{"type":"BPE","vocab":{},"merges":[["a",1]]}})");
         },
         "tokenizer.json BPE merge must be a string or two-string array"},
        {"runtime added token empty",
         [&](auto& s) {
             // small_files() replaces the whole spec, so it has to come before the fields set on
             // it.
             s = small_files();
             s.added_tokens = {{"", std::nullopt}};
         },
         "llama BPE runtime added token cannot be empty"},
        {"runtime added token id taken",
         [&](auto& s) {
             s = small_files();
             // Id 3 belongs to "c", and a new text may not take over an id in use.
             s.added_tokens = {{"<new>", 3}};
         },
         "llama BPE runtime added token id collision for token: <new>"},
        {"runtime added token id differs",
         [&](auto& s) {
             s = small_files();
             // The reverse clash: the text "c" is known under 3, so asking for 4 contradicts the
             // vocabulary.
             s.added_tokens = {{"c", 4}};
         },
         "llama BPE runtime added token id mismatch for token: c"},
    });
}

// Ids must leave room for "largest id + 1", the next free id, and must fit 32 bits at all.
TEST_F(BpeLoading, RefusesTokenIdsOutsideTheIdRange) {
    const auto merges = write("merges.txt", "a b\n");
    expect_load_errors({
        {"tokenizer.json added token at the largest int32",
         [&](auto& s) {
             s = small_files();
             // The file needs no model, since small_files() already names vocab and merges and
             // only the added tokens are read. The id fits an int32, but one more than it would
             // not.
             s.tokenizer_json_path = write("t.json", R"({"added_tokens":[{"id":2147483647,"content":"<x>"}]})");
         },
         "llama BPE token id is out of range: 2147483647"},
        {"tokenizer.json added token beyond 32 bits",
         [&](auto& s) {
             s = small_files();
             // 4294967296 is 2^32 and would become 0, the id of "a", if cut to 32 bits. The
             // message shows the full number, so the range is checked before the value is
             // narrowed.
             s.tokenizer_json_path = write("t.json", R"({"added_tokens":[{"id":4294967296,"content":"<x>"}]})");
         },
         "llama BPE token id is out of range: 4294967296"},
        {"negative added token id",
         [&](auto& s) {
             s = small_files();
             s.tokenizer_json_path = write("t.json", R"({"added_tokens":[{"id":-1,"content":"<x>"}]})");
         },
         "llama BPE token id is out of range: -1"},
        {"tokenizer_config added token beyond 32 bits",
         [&](auto& s) {
             s = small_files();
             // The id is a key in this file, hence text that has to be parsed; cut to 32 bits it
             // would be 1, the id of "b".
             s.tokenizer_config_path = write("c.json", R"({"added_tokens_decoder":{"4294967297":{"content":"<x>"}}})");
         },
         "llama BPE token id is out of range: 4294967297"},
        {"vocabulary id at the largest int32",
         [&](auto& s) {
             // Ids of the base vocabulary obey the same limit as those of added tokens.
             s.vocab_path = write("v.json", R"({"a":2147483647})");
             s.merges_path = merges;
         },
         "llama BPE token id is out of range: 2147483647"},
        {"runtime added token at the largest int32",
         [&](auto& s) {
             s = small_files();
             s.added_tokens = {{"<x>", 2147483647}};
         },
         "llama BPE token id is out of range: 2147483647"},
    });
    // 2147483646 is the largest id allowed; the next free id after it is not.
    LlamaBpeTokenizerSpec spec = small_files();
    spec.tokenizer_json_path = write("edge.json", R"({"added_tokens":[{"id":2147483646,"content":"<x>"}]})");
    EXPECT_EQ(load_bpe_vocabulary(spec).text_to_token("<x>"), 2147483646);
    // The token without an id would get 2147483646 + 1, so an id the loader picks itself is held
    // to the limit too.
    spec.added_tokens = {{"<y>", std::nullopt}};
    EXPECT_EQ(error_of([&] { load_bpe_vocabulary(spec); }), "llama BPE token id is out of range: 2147483647");
}

TEST_F(BpeLoading, MergesFileSkipsHeaderAndBlankLinesAndKeepsFirstRank) {
    // Ranks count the merge lines that are kept: "a b" 0, "ab c" 1, "x  y" 2, "p q\r" 3, the
    // repeated "a b" 4, "last one" 5. Blank lines and lines starting with "#" use up no rank, even
    // late in the file, and the last line counts without a line feed.
    const BpeVocabulary v = load_bpe_vocabulary(
        plain_files({{"a", 0}}, "#version: 0.2\na b\n\nab c\n\nx  y\np q\r\na b\n#late comment\nlast one"));
    EXPECT_EQ(v.find_bpe_rank("a", "b"), 0);  // the repeat at the end keeps rank 0
    EXPECT_EQ(v.find_bpe_rank("ab", "c"), 1);
    EXPECT_EQ(v.find_bpe_rank("x", " y"), 2);  // split at the first space only
    EXPECT_EQ(v.find_bpe_rank("p", "q\r"), 3);
    // -1 stands for no rank; "q" and "q\r" are different texts.
    EXPECT_EQ(v.find_bpe_rank("p", "q"), -1);
    EXPECT_EQ(v.find_bpe_rank("last", "one"), 5);  // the repeat took rank 4
    EXPECT_EQ(v.find_bpe_rank("b", "a"), -1);
    // Five pairs although the highest rank is 5, because rank 4 went to the repeat and was not
    // stored.
    EXPECT_EQ(v.bpe_ranks.size(), 5u);
}

TEST_F(BpeLoading, VocabularyObjectFillsBothMaps) {
    // "b" has no token, and the merge "a b" loads all the same: merges are not checked against the
    // vocabulary.
    const BpeVocabulary v = load_bpe_vocabulary(plain_files({{"a", 0}, {"\xc4\xa0t", 7}}, "a b\n"));
    EXPECT_EQ(v.text_to_token("\xc4\xa0t"), 7);
    EXPECT_EQ(v.text_to_token("missing"), -1);
    EXPECT_EQ(v.require_token_data(7).text, "\xc4\xa0t");
    EXPECT_EQ(v.require_token_data(7).attr, 0u);
    // Ids may have gaps, so an id counts as known only if it has an entry; 0 to 7 holds just two
    // here.
    EXPECT_EQ(error_of([&] { v.require_token_data(8); }), "llama tokenizer saw unknown token id: 8");
    EXPECT_EQ(error_of([&] { v.require_token_data(-3); }), "llama tokenizer saw unknown token id: -3");
    EXPECT_TRUE(v.special_tokens_cache.empty());
    EXPECT_FALSE(v.pad_token_id);
    EXPECT_FALSE(v.ignore_merges);
}

TEST_F(BpeLoading, TokenizerJsonModelMergesAndAddedTokens) {
    const std::string json = R"({
        "added_tokens": [
            {"id": 10, "content": "<s>", "special": true, "lstrip": true, "rstrip": "yes"},
            {"id": 11, "content": "plain", "special": false, "rstrip": true},
            {"id": 1, "content": "abc"},
            {"id": "12", "content": "<skipped>"},
            {"content": "<no id>"},
            {"id": 13, "content": 5}
        ],
        "model": {"type": "BPE", "vocab": {"a": 0, "ab": 1, "b": 2}, "ignore_merges": true,
                  "merges": ["a b", ["ab", "c d"]]}
    })";
    LlamaBpeTokenizerSpec spec = tokenizer_json(json);
    // Of the six added tokens three are taken. An id given as text, a missing id and a content
    // that is no string each cause the entry to be skipped without an error.
    BpeVocabulary v = load_bpe_vocabulary(spec);
    EXPECT_EQ(v.find_bpe_rank("a", "b"), 0);
    // The pair form keeps the space inside "c d", which the string form would have split off.
    EXPECT_EQ(v.find_bpe_rank("ab", "c d"), 1);
    EXPECT_FALSE(v.ignore_merges);  // read only when asked to

    // "special": true sets both control (2) and user-defined (4), and lstrip adds 8.
    EXPECT_EQ(v.require_token_data(10).attr, 2u | 4u | 8u);  // "rstrip" as text is ignored
    EXPECT_EQ(v.require_token_data(11).attr, 4u | 16u);
    // An added token overwrites the vocabulary's entry for its id; the old text keeps its id.
    EXPECT_EQ(v.require_token_data(1).text, "abc");
    // An entry without "special" is user-defined only.
    EXPECT_EQ(v.require_token_data(1).attr, 4u);
    EXPECT_EQ(v.text_to_token("abc"), 1);
    EXPECT_EQ(v.text_to_token("ab"), 1);
    EXPECT_EQ(v.text_to_token("<skipped>"), -1);
    EXPECT_EQ(v.text_to_token("<no id>"), -1);
    EXPECT_FALSE(v.id_to_token.count(13));

    spec.read_ignore_merges = true;
    EXPECT_TRUE(load_bpe_vocabulary(spec).ignore_merges);
    spec.tokenizer_json_path =
        write("t2.json", R"({"model":{"type":"BPE","vocab":{},"merges":[],"ignore_merges":"true"}})");
    // Only a JSON boolean counts; the text "true" leaves the flag off.
    EXPECT_FALSE(load_bpe_vocabulary(spec).ignore_merges);

    EXPECT_EQ(error_of([&] {
                  // A numeric id that is not whole is an error, unlike the id given as text above,
                  // which is passed over.
                  load_bpe_vocabulary(tokenizer_json(
                      R"({"added_tokens":[{"id":1.5,"content":"x"}],"model":{"type":"BPE","vocab":{},"merges":[]}})"));
              }),
              "json number is not an integer");
}

TEST_F(BpeLoading, TokenizerJsonBesideVocabAndMergesGivesOnlyAddedTokens) {
    LlamaBpeTokenizerSpec spec = small_files();
    // A Unigram model would be refused if it were read, so the load succeeds only because the
    // model is left alone.
    spec.tokenizer_json_path =
        write("tokenizer.json", R"({"added_tokens":[{"id":50,"content":"<x>"}],"model":{"type":"Unigram"}})");
    const BpeVocabulary v = load_bpe_vocabulary(spec);
    EXPECT_EQ(v.text_to_token("<x>"), 50);
    EXPECT_EQ(v.find_bpe_rank("a", "b"), 0);
    EXPECT_EQ(v.bpe_ranks.size(), 1u);
}

TEST_F(BpeLoading, TokenizerConfigAddedTokensAndPadToken) {
    LlamaBpeTokenizerSpec spec = small_files();
    spec.tokenizer_config_path = write("tokenizer_config.json", R"({
        "added_tokens_decoder": {
            "50": {"content": "<|pad|>", "special": true},
            " 51": {"content": "<|x|>", "lstrip": true, "rstrip": true},
            "52junk": {"content": "<|y|>", "special": false},
            "60": {"content": 7},
            "61": {"special": true},
            "3": {"content": "ab", "special": true}
        },
        "pad_token": "<|pad|>",
        "eos_token": "c"
    })");
    // A key is read as the number it starts with, leading blanks allowed: " 51" gives 51 and
    // "52junk" gives 52. Entries 60 and 61 are left out because they have no text content.
    const BpeVocabulary v = load_bpe_vocabulary(spec);
    EXPECT_EQ(v.require_token_data(50).attr, 6u);
    // Without "special" the token is user-defined (4); the two strip flags add 8 and 16.
    EXPECT_EQ(v.require_token_data(51).attr, 4u | 8u | 16u);
    EXPECT_EQ(v.require_token_data(52).attr, 4u);
    EXPECT_FALSE(v.id_to_token.count(60));
    EXPECT_FALSE(v.id_to_token.count(61));
    // "ab" moves from id 2 to id 3, whose text and attributes it replaces.
    EXPECT_EQ(v.text_to_token("ab"), 3);
    EXPECT_EQ(v.require_token_data(3).text, "ab");
    EXPECT_EQ(v.require_token_data(3).attr, 6u);
    // "c" still leads to id 3 although the entry there now reads "ab", so going from text to id
    // and back need not return the same text.
    EXPECT_EQ(v.text_to_token("c"), 3);
    EXPECT_EQ(v.pad_token_id, 50);

    struct PadCase {
        const char* config;
        std::optional<int32_t> pad;
    };
    const PadCase pad_cases[] = {
        {R"({"pad_token":"c"})", 3},
        {R"({"pad_token":"<missing>"})", std::nullopt},
        {R"({"pad_token":{"content":"c"}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    // The pad token has to be a plain string that names a known text. An unknown text, the object
    // form or no key at all leaves the id unset, without an error.
    for (const PadCase& c : pad_cases) {
        spec.tokenizer_config_path = write("config.json", c.config);
        EXPECT_EQ(load_bpe_vocabulary(spec).pad_token_id, c.pad) << c.config;
    }

    // "x1" starts with no number and throws, whereas "52junk" above is accepted.
    spec.tokenizer_config_path = write("bad.json", R"({"added_tokens_decoder":{"x1":{"content":"<z>"}}})");
    EXPECT_THROW(load_bpe_vocabulary(spec), std::invalid_argument);
    spec.tokenizer_config_path = write("bad2.json", R"({"added_tokens_decoder":[]})");
    EXPECT_EQ(error_of([&] { load_bpe_vocabulary(spec); }), "json value is not an object");
}

TEST_F(BpeLoading, RuntimeAddedTokens) {
    LlamaBpeTokenizerSpec spec = small_files();  // largest id 99
    // The flags follow the id in the order control, user-defined, unknown, lstrip, rstrip. Ids are
    // given out in list order, each one above the largest so far: 100, 101, then 201 after the
    // fixed 200, which leaves 102 to 199 empty.
    spec.added_tokens = {
        {"<one>", std::nullopt, true, true},
        {"<two>", std::nullopt, false, false, true, true, true},
        {"<at 200>", 200},
        {"<three>", std::nullopt},
        {"c", 3, true},           // same id: entry and attributes stay
        {"ab", std::nullopt, true},  // no id: entry and attributes stay
    };
    const BpeVocabulary v = load_bpe_vocabulary(spec);
    EXPECT_EQ(v.text_to_token("<one>"), 100);
    EXPECT_EQ(v.require_token_data(100).attr, 2u | 4u);
    EXPECT_EQ(v.text_to_token("<two>"), 101);
    EXPECT_EQ(v.require_token_data(101).attr, 1u | 8u | 16u);
    EXPECT_EQ(v.text_to_token("<at 200>"), 200);
    // Differs from added tokens of the JSON files, which are user-defined even when no flag is
    // given.
    EXPECT_EQ(v.require_token_data(200).attr, 0u);
    EXPECT_EQ(v.text_to_token("<three>"), 201);
    // The control flag asked for "c" is not applied, because the token already exists.
    EXPECT_EQ(v.require_token_data(3).attr, 0u);
    EXPECT_EQ(v.require_token_data(2).attr, 0u);
    // Special means any of unknown, control, user-defined; a runtime token without flags is none.
    EXPECT_THAT(v.special_tokens_cache, testing::UnorderedElementsAre(100, 101));
}

TEST_F(BpeLoading, GgufTokenLists) {
    LlamaBpeTokenizerSpec spec;
    // A token's id is its position in the list. The third list holds one type per token: here 5
    // leaves the token out, 3 gives control and user-defined (6), 4 user-defined (4), 2 unknown
    // (1), while 1 and 6 give no attributes.
    spec.gguf_vocabulary = LlamaBpeGgufVocabulary{
        {"x", "unused", "<ctl>", "<usr>", "<unk>", "b", "x"}, {"x b", "xb x"}, {1, 5, 3, 4, 2, 6, 1}, true};
    const BpeVocabulary v = load_bpe_vocabulary(spec);
    // The skipped token still uses up its position, so "<ctl>" is 2 and not 1.
    EXPECT_FALSE(v.id_to_token.count(1));
    EXPECT_EQ(v.text_to_token("unused"), -1);
    EXPECT_EQ(v.require_token_data(2).attr, 6u);
    EXPECT_EQ(v.require_token_data(3).attr, 4u);
    EXPECT_EQ(v.require_token_data(4).attr, 1u);
    EXPECT_EQ(v.require_token_data(5).attr, 0u);
    EXPECT_EQ(v.text_to_token("x"), 6);  // a later duplicate text takes the text over
    // Id 0 keeps its entry and can still be turned into text, though "x" now leads to 6.
    EXPECT_EQ(v.require_token_data(0).text, "x");
    EXPECT_EQ(v.find_bpe_rank("xb", "x"), 1);
    // The flag from the GGUF lists counts without read_ignore_merges, which is left at its default
    // here.
    EXPECT_TRUE(v.ignore_merges);
}

TEST_F(BpeLoading, SpecialTokensCacheIsLongestFirst) {
    LlamaBpeTokenizerSpec spec = small_files();
    // The ids run against the lengths on purpose: sorting by id would give 10, 11, 12. Texts of 7,
    // 6 and 5 characters give 11, 12, 10. Encoding needs the longer token tried first wherever a
    // shorter one is contained in it.
    spec.added_tokens = {{"<abc>", 10, true}, {"<abcde>", 11, true}, {"<abcd>", 12, false, true}};
    EXPECT_THAT(load_bpe_vocabulary(spec).special_tokens_cache, ElementsAre(11, 12, 10));
}

TEST_F(BpeLoading, TokenizerTakesItsOwnCopyOfTheSpec) {
    LlamaBpeTokenizerSpec spec = small_files();
    const auto tokenizer = engine::tokenizers::load_llama_bpe_tokenizer(spec);
    // Changes made after the load have to stay without effect: the late token is not found, and
    // "ab" still is, although the caller's vocab path is now empty.
    spec.added_tokens = {{"<late>", std::nullopt, true}};
    spec.vocab_path.clear();
    EXPECT_EQ(tokenizer->family(), "llama_bpe");
    EXPECT_FALSE(tokenizer->find_token_id("<late>"));
    EXPECT_EQ(tokenizer->find_token_id("ab"), 2);
}

}  // namespace
