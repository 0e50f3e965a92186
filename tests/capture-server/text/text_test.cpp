#include <gtest/gtest.h>
#include <string>

#include "capture-server/src/text/utf8.h"
#include "capture-server/src/text/white_space.h"

namespace qmaudio {
namespace {

TEST(Utf8, ValidatesWellFormedText) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},              // é
      {"\xe2\x82\xac", true},          // €
      {"\xf0\x9f\x98\x80", true},      // emoji
      {"\xc0\xaf", false},             // overlong "/"
      {"\xed\xa0\x80", false},         // surrogate half
      {"\xf4\x90\x80\x80", false},     // beyond U+10FFFF
      {"\xe2\x82", false},             // cut short
      {"\x80", false},                 // stray continuation
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, CountsUtf16Units) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xc3\xa9\xe2\x82\xac"), 2u);
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80"), 2u);  // one surrogate pair
  EXPECT_EQ(utf16_length("\xff"), std::nullopt);
}

TEST(WhiteSpace, BlankTextHoldsOnlySpacesAndLineBreaks) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank_text("\xc2\xa0\xe2\x80\xa8\xe3\x80\x80"));  // no-break space, line separator, ideographic space
  EXPECT_FALSE(is_blank_text(" a "));
  EXPECT_FALSE(is_blank_text("\xe2\x80\x8b"));  // zero-width space is not white space
}

}  // namespace
}  // namespace qmaudio
