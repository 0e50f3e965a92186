/*
 * Checks the clean-up of text before tokenizing and the mapping of language codes to the supported
 * ones. Text cases compare whole output strings, so they also fix the order in which the rules
 * run. Language cases cover the normalised code, the refusal text and the choice between the
 * English and the multilingual T3, which goes through the same normalisation.
 */
#include "engine/models/chatterbox/chatterbox_text_normalization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/io/error_message.h"

namespace {

using engine::models::chatterbox::chatterbox_language_uses_multilingual_t3;
using engine::models::chatterbox::normalize_chatterbox_language_code;
using engine::models::chatterbox::normalize_chatterbox_tts_text;
using engine::models::chatterbox::supported_chatterbox_language_codes;
using io_test::error_of;

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(ChatterboxTextNormalization, WorkedExamples) {
    // The outputs depend on rule order. Capitalising precedes trimming, so " hello" stays lower
    // case. Spaces are collapsed before punctuation is replaced, so "wait... what" ends up with
    // two spaces after the comma. Spaced hyphens become commas before long dashes become hyphens,
    // so the latter keep theirs.
    const std::vector<TextCase> cases = {
        {"", "You need to add some text for me to talk."},
        {"   ", "."},
        {" \t\r\n\v\f", "."},
        {"hello   world", "Hello world."},
        {" hello", "hello."},
        {"wait... what", "Wait,  what."},
        {"a : b", "A, b."},
        {"x ; y", "X,  y."},
        {"Je suis l\xC3\xA0", "Je suis l\xC3\xA0."},
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        {"Bonjour\xEF\xBC\x81", "Bonjour\xEF\xBC\x81"},
        {"Ok-", "Ok-"},
        {"Really?", "Really?"},
        {"so, ", "So,"},
        // A replacement's output is not searched again by the same rule: four dots leave one.
        {"hm....", "Hm, ."},
        {"say \xE2\x80\x9Chi\xE2\x80\x9D", "Say \"hi\"."},
        {"it\xE2\x80\x99s \xE2\x80\x98ok\xE2\x80\x99", "It's 'ok'."},
        {"one \xE2\x80\x94 two \xE2\x80\x93 three", "One - two - three."},
        {"a - b", "A, b."},
        {"wait\xE2\x80\xA6 now", "Wait,  now."},
        {"ends with \xE3\x80\x81", "Ends with \xE3\x80\x81"},
        // A lone continuation byte at the start is no letter and no space.
        {"\xA9x", "\xA9x."},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(normalize_chatterbox_tts_text(c.input), c.expected) << c.input;
    }
}

TEST(ChatterboxLanguageCode, SupportedListInOrder) {
    // Compared as a vector, so a new code must also go in at the right place.
    const std::vector<std::string> expected = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it",
                                               "ko", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    EXPECT_EQ(supported_chatterbox_language_codes(), expected);
    for (const std::string& code : expected) {
        EXPECT_EQ(normalize_chatterbox_language_code(code), code);
        EXPECT_EQ(chatterbox_language_uses_multilingual_t3(code), code != "en") << code;
    }
}

TEST(ChatterboxLanguageCode, NormalisedOrRefused) {
    // Only a truly empty code defaults to "en"; blanks alone are refused, as is "-en", where
    // nothing is left before the hyphen. A region is cut at "-" but not at "_", and the error
    // quotes the input untrimmed.
    const std::vector<TextCase> cases = {
        {"", "en"},
        {" FR ", "fr"},
        {"pt-BR", "pt"},
        {"EN-us", "en"},
        {"\tDe\n", "de"},
        {"zh", "<error> unsupported Chatterbox language: zh"},
        {"pt_BR", "<error> unsupported Chatterbox language: pt_BR"},
        {"  ", "<error> unsupported Chatterbox language:   "},
        {" ZH-cn ", "<error> unsupported Chatterbox language:  ZH-cn "},
        {"-en", "<error> unsupported Chatterbox language: -en"},
    };
    for (const TextCase& c : cases) {
        std::string got;
        const std::string error = error_of([&] { got = normalize_chatterbox_language_code(c.input); });
        // Folds both outcomes into one string, so a single expected column covers results and
        // refusals.
        EXPECT_EQ(error == "<no error>" ? got : "<error> " + error, c.expected) << c.input;
    }
}

TEST(ChatterboxLanguageCode, MultilingualT3Choice) {
    // The code is normalised first, so a region or upper case does not select the multilingual
    // model, and an unsupported code throws instead of returning false.
    EXPECT_FALSE(chatterbox_language_uses_multilingual_t3("EN-GB"));
    EXPECT_FALSE(chatterbox_language_uses_multilingual_t3(""));
    EXPECT_TRUE(chatterbox_language_uses_multilingual_t3("ko"));
    EXPECT_EQ(error_of([] { chatterbox_language_uses_multilingual_t3("xx"); }),
              "unsupported Chatterbox language: xx");
}

}  // namespace
