/*
 * Holds the table of splitting expressions and picks from it the ordered list that belongs to a
 * pre-type. A caller's kind is first turned into a pre-type by pre_type_for_kind, and that number
 * then selects the expressions, the byte-encoding flag and the NFC answer. Several pre-types share
 * one list, and several lists share one expression, so an edit to an expression reaches each
 * pre-type that refers to it. The tables are constant, and a number outside them throws.
 */
#include "engine/tokenizers/pre_tokenizer_regex.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>

namespace engine::tokenizers {
namespace {

// Every expression any pre-type uses, numbered from 1 in the order the lists below refer to them.
constexpr std::array<std::string_view, 38> expressions = {
    word_split_digits3_expr,
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s{512}(?!\\S)|\\s{256}(?!\\S)|\\s{128}(?!\\S)|\\s{64}(?!\\S)|\\s{32}(?!\\S)|\\s{16}(?!\\S)|\\s{8}(?!\\S)|\\s{4}(?!\\S)|\\s{1,2}(?!\\S)|\\s{1}",
    "[\r\n]",
    "\\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-ՖႠ-ჅᎠ-Ᏽᏸ-ᏽᲐ-ᲺᲽ-Ჿᴀ-ᴫᵫ-ᵷᵹ-ᶚḀ-ἕἘ-Ἕἠ-ὅὈ-Ὅὐ-ὗὙὛὝὟ-ώᾀ-ᾴᾶ-ᾼιῂ-ῄῆ-ῌῐ-ΐῖ-Ίῠ-Ῥῲ-ῴῶ-ῼℂℇℊ-ℓℕℙ-ℝℤΩℨK-ℭℯ-ℴℹℼ-ℿⅅ-ⅉⅎↃↄⰀ-ⱻⱾ-ⳤⳫ-ⳮⳲⳳꙀ-ꙭꚀ-ꚛꜢ-ꝯꝱ-ꞇꞋ-ꞎꭰ-ꮿﬀ-ﬆﬓ-ﬗＡ-Ｚａ-ｚ𐐀-𐑏𐒰-𐓓𐓘-𐓻𐲀-𐲲𐳀-𐳲𑢠-𑣟𞤀-𞥃]+",
    "\\s?[!-/:-~！-／：-～‘-‟\u3000-。]+",
    "\\s+$",
    "[一-龥ࠀ-一가-\uD7FF]+",
    "\\p{N}+",
    "\\p{N}{1,3}",
    "[一-龥\u3040-ゟ゠-ヿ]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    "[가-힣ㄱ-ㆎ]+|[！…“”‘’—：；，、-〿︰-﹏]+|[ㄅ-ㄯ]+|[一-龥\u3040-ゟ゠-ヿ]+",
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    "\\s?\\p{L}+",
    "\\s?\\p{P}+",
    "\\p{N}",
    "[\\p{P}\\$\\+<=>\\^~\\|`]+",
    space_prefix_split_expr,
    "[0-9][0-9][0-9]",
    word_split_digits1_expr,
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    " ?[^(\\s|.,!?…。，、।۔،)]+",
    "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))*((?=[\\p{L}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))+((?=[\\p{L}])([^A-Z]))*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    "<sentinel:[0-9]+>",
    "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z",
    "([\\t\\n]|    |  )",
    "[\\p{P}!-/:-@\\[-`{-~]",
    "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))*((?=[\\p{L}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))+((?=[\\p{L}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    thousands_lookahead_expr,
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    han_split_expr,
    "(?=(\\d{3})+(?!\\d))",
    "'(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+",
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1}| ?[^\\s\\p{L}\\p{N}\\r\\n]+|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    thousands_digits_expr,
    "[一-鿿㐀-䶿豈-\uFAFF\u3040-ゟ゠-ヿ･-ﾟ⼀-\u2FDFเ-\u0E7F\u0E80-\u0EFFក-\u17FFက-႟ꩠ-ꩿꧠ-\uA9FF가-\uD7AFᄀ-ᇿ]+",
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}\\p{M}*(?: \\p{L}\\p{M}*)*)+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]?|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+",
    newline_split_expr,
};

// An initializer_list does not own its elements: the braced numbers live as long as the object
// they initialise. The instances are therefore static and handed out by reference; a copy of a
// temporary one would point at dead storage.
struct PreTypeLists {
    // The order is kept in the result, so swapping two numbers changes the order in which the
    // expressions are handed over.
    std::initializer_list<int> expr_numbers;
    bool byte_encode;
};

// Expression numbers (1-based into the table above) of each pre-type.
const PreTypeLists& lists_of(uint32_t pre_type) {
    static const PreTypeLists general{{1}, true};
    // Expression 2 cuts long whitespace runs into powers of two, trying the largest first: 600
    // spaces at the end of a text match as 512, 64, 16 and 8.
    static const PreTypeLists long_spaces{{2}, true};
    static const PreTypeLists kind4{{3, 4, 5, 6, 7, 8}, true};
    // Expression 9 groups digits from the left, so "1234" matches as "123" and "4".
    static const PreTypeLists cjk_digits3{{9, 10, 11}, true};
    static const PreTypeLists kind8{{12, 13}, true};
    static const PreTypeLists kind9{{3, 14, 15, 7, 16}, true};
    static const PreTypeLists kind10{{17, 18, 19}, true};
    static const PreTypeLists digit_then_space_prefix{{16, 18}, true};
    // Expression 18 is also part of kind10, digit_then_space_prefix and kind35, so changing it
    // affects pre-types 10 to 23 and 35.
    static const PreTypeLists space_prefix{{18}, true};
    static const PreTypeLists digits1{{20}, true};
    static const PreTypeLists digits1_marks{{21}, true};
    static const PreTypeLists punct_words{{22}, true};
    static const PreTypeLists punct_words_digits{{22, 16}, true};
    // Expression 23 tells case by ASCII ranges: a letter outside a-z counts as upper and one
    // outside A-Z as lower, so a letter beyond ASCII fits both. "HelloWorld" matches as "Hello"
    // and "World", while "HTTPServer" stays whole because the leading run takes "HTTPS" and the
    // rest follows.
    static const PreTypeLists case_runs{{23}, true};
    static const PreTypeLists kind35{{24, 25, 26, 16, 27, 18}, true};
    static const PreTypeLists case_runs_contractions{{28}, true};
    static const PreTypeLists thousands_words{{29, 30}, true};
    static const PreTypeLists han{{31}, true};
    // Expression 8 takes the whole digit run, and expression 32 then matches empty positions,
    // counting groups of three from the right: in "1234567" those before "234" and "567".
    static const PreTypeLists digits_thousands{{8, 32}, true};
    static const PreTypeLists kind41{{33}, true};
    static const PreTypeLists kind42{{34}, true};
    static const PreTypeLists kind44{{35, 36, 11}, true};
    static const PreTypeLists kind45{{37}, true};
    // The only list that turns byte encoding off; pre-types 46 and 47 use it.
    static const PreTypeLists lines{{38}, false};

    // Indexed by pre-type, not by the caller's kind. The array's size is fixed by
    // pre_tokenizer_kind_count: surplus entries fail to compile, but missing ones would become
    // null pointers that the range check below lets through.
    static const std::array<const PreTypeLists*, pre_tokenizer_kind_count> table = {
        &general,                  // 0
        &long_spaces,              // 1
        &general,                  // 2
        &general,                  // 3
        &kind4,                    // 4
        &cjk_digits3,              // 5
        &cjk_digits3,              // 6
        &cjk_digits3,              // 7
        &kind8,                    // 8
        &kind9,                    // 9
        &kind10,                   // 10
        &digit_then_space_prefix,  // 11
        &digit_then_space_prefix,  // 12
        &digit_then_space_prefix,  // 13
        &digit_then_space_prefix,  // 14
        &digit_then_space_prefix,  // 15
        &digit_then_space_prefix,  // 16
        &digit_then_space_prefix,  // 17
        &space_prefix,             // 18
        &space_prefix,             // 19
        &space_prefix,             // 20
        &space_prefix,             // 21
        &space_prefix,             // 22
        &space_prefix,             // 23
        &digits1,                  // 24
        &digits1,                  // 25
        &digits1_marks,            // 26
        &digits1,                  // 27
        &digits1,                  // 28
        &punct_words,              // 29
        &punct_words,              // 30
        &punct_words,              // 31
        &general,                  // 32
        &punct_words_digits,       // 33
        &case_runs,                // 34
        &kind35,                   // 35
        &case_runs_contractions,   // 36
        &case_runs_contractions,   // 37
        &thousands_words,          // 38
        &han,                      // 39
        &digits_thousands,         // 40
        &kind41,                   // 41
        &kind42,                   // 42
        &digits1,                  // 43
        &kind44,                   // 44
        &kind45,                   // 45
        &lines,                    // 46
        &lines,                    // 47
    };
    if (pre_type >= table.size()) {
        throw std::runtime_error("unknown llama_bpe pre-tokenizer");
    }
    return *table[pre_type];
}

}  // namespace

// Must be applied once, before the other functions here, which expect a pre-type. Kind 28 becomes
// pre-type 26 and so gets digits1_marks, while kinds 26 and 27 become 27 and 28 and both get
// digits1. Applying it twice would send kind 28 on to 27 and lose the marks expression.
uint32_t pre_type_for_kind(uint32_t kind) {
    // Every kind selects the pre-type of its own number except that 26, 27 and 28 rotate.
    static constexpr std::array<uint8_t, pre_tokenizer_kind_count> pre_types = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
        24, 25, 27, 28, 26, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
    };
    if (kind >= pre_types.size()) {
        throw std::runtime_error("unknown llama_bpe pre-tokenizer");
    }
    return pre_types[kind];
}

// Pre-type 25 has the same expression list as 24, 27, 28 and 43; this answer is what sets it apart
// from them.
bool pre_type_composes_nfc(uint32_t pre_type) { return pre_type == 25; }

// Builds a fresh result from the shared list, keeping its order. Pre-type 12, for example, has the
// numbers 16 and 18 and yields the single-digit expression followed by space_prefix_split_expr.
PreTokenizerRegex pre_tokenizer_regex(uint32_t pre_type) {
    const PreTypeLists& lists = lists_of(pre_type);
    PreTokenizerRegex result;
    result.byte_encode = lists.byte_encode;
    result.regex_exprs.reserve(lists.expr_numbers.size());
    for (int n : lists.expr_numbers) {
        // List numbers start at 1 and the array at 0. The access is unchecked, so a number added
        // to a list must lie between 1 and 38, the size of the table.
        result.regex_exprs.emplace_back(expressions[static_cast<std::size_t>(n - 1)]);
    }
    return result;
}

}  // namespace engine::tokenizers
