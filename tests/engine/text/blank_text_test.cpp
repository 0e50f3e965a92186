// Blank text: empty, or white space only by the Unicode White_Space property, which the
// tokenizers' generated table holds as read from the Unicode database.
#include "engine/text/blank_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/unicode_data.h"

namespace {

using engine::text::is_blank_text;

TEST(BlankTextTest, EveryCodePointCountsAsTheDatabaseSays) {
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string one = unicode_cpt_to_utf8(cp);
        ASSERT_EQ(is_blank_text(one), unicode_set_whitespace.count(cp) == 1) << std::hex << cp;
    }
}

TEST(BlankTextTest, Texts) {
    const struct {
        std::string text;
        bool blank;
    } cases[] = {
        {"", true},
        {" \t\r\n", true},
        {"\xE3\x80\x80\xC2\xA0 \xE2\x80\xAF", true},
        {"  .  ", false},
        {"\n\xE2\x80\x8B\n", false},  // zero-width space is a format character
        {" \xFF ", false},             // not UTF-8
        {"\xC2", false},               // a truncated sequence
        {"\xC0\xA0", false},           // an overlong space
    };
    for (const auto& c : cases) EXPECT_EQ(is_blank_text(c.text), c.blank) << c.text;
}

}  // namespace
