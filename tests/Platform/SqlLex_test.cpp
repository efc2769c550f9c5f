#include <replidex/Platform/SqlLex.h>

#include <gtest/gtest.h>

namespace replidex {
namespace {

using namespace sqllex;

TEST(SqlLex, NameCharactersAreAsciiOnlyAndMacroNamesHaveNoDollar) {
  struct Case {
    char c;
    bool identifier;
    bool macro;
  } cases[] = {{'A', true, true},    {'z', true, true},   {'0', true, true},      {'_', true, true},
               {'$', true, false},   {' ', false, false}, {'.', false, false},    {'"', false, false},
               {'\'', false, false}, {'-', false, false}, {'\xC9', false, false}, {'\xFF', false, false},
               {'\0', false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsIdentifierChar(c.c), c.identifier) << static_cast<int>(static_cast<unsigned char>(c.c));
    EXPECT_EQ(IsMacroNameChar(c.c), c.macro) << static_cast<int>(static_cast<unsigned char>(c.c));
  }
}

TEST(SqlLex, QuotedTokens) {
  struct Case {
    const char* text;
    size_t start;
    char quote;
    bool ok;
    size_t end;  // where i ends (the start when refused)
    const char* content;
  } cases[] = {
      {"'abc' rest", 0, '\'', true, 5, "abc"},
      {"''", 0, '\'', true, 2, ""},
      {"'O''Hara'", 0, '\'', true, 9, "O'Hara"},
      {"''''", 0, '\'', true, 4, "'"},
      {"'a''", 0, '\'', false, 0, ""},  // the doubled quote does not close it
      {"'unterminated", 0, '\'', false, 0, ""},
      {"x'a'", 1, '\'', true, 4, "a"},
      {"abc", 0, '\'', false, 0, ""},
      {"", 0, '\'', false, 0, ""},
      {"\"My Table\".ID", 0, '"', true, 10, "My Table"},
      {"\"a\"\"b\"", 0, '"', true, 6, "a\"b"},
      {"\"it's\"", 0, '"', true, 6, "it's"},  // the other quote is plain text inside
      {"'say \"hi\"'", 0, '\'', true, 10, "say \"hi\""},
      {"'a', 'b'", 0, '"', false, 0, ""},  // not this kind of quote
      {"'-- not a comment'", 0, '\'', true, 18, "-- not a comment"},
      {"'\xC9t\xE9'", 0, '\'', true, 5, "\xC9t\xE9"},  // non-ASCII bytes are content
  };
  for (const auto& c : cases) {
    const std::string s = c.text;
    size_t i = c.start;
    std::string text;
    EXPECT_EQ(ReadQuoted(s, i, c.quote, &text), c.ok) << s;
    EXPECT_EQ(i, c.ok ? c.end : c.start) << s;
    EXPECT_EQ(text, c.ok ? c.content : "") << s;  // untouched when refused
    size_t j = c.start;
    EXPECT_EQ(ReadQuoted(s, j, c.quote), c.ok) << s << " (without the text)";
    EXPECT_EQ(j, i) << s;
  }
}

TEST(SqlLex, NumbersLiteralsAndIdentifiers) {
  struct Case {
    const char* text;
    bool number;
    bool literal;
    bool identifier;
    size_t end;  // where the one that reads it ends
  } cases[] = {
      {"12", true, true, false, 2},         {"-1.5", true, true, false, 4},    {"+.5", true, true, false, 3},
      {"2E10", true, true, false, 4},       {"1e-3)", true, true, false, 4},   {"1e", false, false, false, 0},
      {"1.", true, true, false, 2},         {".", false, false, false, 0},     {"12abc", false, false, false, 0},
      {"12$", false, false, false, 0},      {"7, 8", true, true, false, 1},    {"NULL", false, true, true, 4},
      {"null)", false, true, true, 4},      {"NULLS", false, false, true, 5},  {"'x''y', 1", false, true, false, 6},
      {"RPL$LOG x", false, false, true, 7}, {"T_1.ID", false, false, true, 3}, {"_T", false, false, false, 0},
      {"1ABC", false, false, false, 0},     {"A\xC9", false, false, true, 1},  {"\xC9T", false, false, false, 0},
      {"", false, false, false, 0},
  };
  for (const auto& c : cases) {
    const std::string s = c.text;
    size_t n = 0, l = 0, d = 0;
    std::string name;
    EXPECT_EQ(ReadNumber(s, n), c.number) << s;
    EXPECT_EQ(ReadLiteral(s, l), c.literal) << s;
    EXPECT_EQ(ReadIdentifier(s, d, &name), c.identifier) << s;
    // A refused token leaves the position where it was.
    EXPECT_EQ(n, c.number ? c.end : 0u) << s;
    EXPECT_EQ(l, c.literal ? c.end : 0u) << s;
    EXPECT_EQ(d, c.identifier ? c.end : 0u) << s;
    EXPECT_EQ(name, s.substr(0, d)) << s;
  }
}

TEST(SqlLex, BlanksAndComments) {
  const std::string s = " \t\r\n-- c\n/* d */ - / x";
  size_t i = 0;
  SkipBlanks(s, i);
  EXPECT_EQ(i, 4u);
  EXPECT_TRUE(IsCommentStart(s, i));
  EXPECT_TRUE(IsCommentStart(s, s.find("/*")));
  EXPECT_FALSE(IsCommentStart(s, s.find("- /")));
  EXPECT_FALSE(IsCommentStart(s, s.find("/ x")));
  EXPECT_FALSE(IsCommentStart("-", 0));
  EXPECT_FALSE(IsCommentStart("", 0));
  size_t end = s.size();
  SkipBlanks(s, end);
  EXPECT_EQ(end, s.size());
}

}  // namespace
}  // namespace replidex
