#include <gtest/gtest.h>
#include <set>

#include "capture-server/src/server/token.h"

namespace qmaudio {
namespace {

TEST(Token, SixtyFourLowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int k = 0; k < 20; ++k) {
    auto token = Token::generate();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Token, EqualComparesWholeTexts) {
  EXPECT_TRUE(Token::equal("abc", "abc"));
  EXPECT_TRUE(Token::equal("", ""));
  EXPECT_FALSE(Token::equal("abc", "abd"));
  EXPECT_FALSE(Token::equal(std::string_view("abc\0", 4), "abc"));
  EXPECT_FALSE(Token::equal("abc", "ab"));
  EXPECT_FALSE(Token::equal("", "a"));
}

}  // namespace
}  // namespace qmaudio
