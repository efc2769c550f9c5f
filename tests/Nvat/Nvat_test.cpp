// SQL literals and plain text replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Catalogue.h>

namespace replidex {
namespace {

// Fixes how values turn into SQL literals for a field type, how text is replaced, and which enum
// numbers and component registrations other code can count on. Most cases are rows of input and
// expected text run through one loop, so a further rule needs only a further row. The functions
// are called directly, without a database.
TEST(SQLFormatValue, LiteralsByValueAndType) {
  const double dt = EncodeDate(2003, 12, 31) + EncodeTime(14, 5, 9, 0);
  struct Case {
    Variant value;
    TFieldType type;
    const char* literal;
  } cases[] = {
      {Variant::Null(), ftString, "null"},
      {Variant::Null(), ftInteger, "null"},
      {Variant::Null(), ftDateTime, "null"},
      {Variant(), ftString, "null"},  // unassigned
      {Variant(""), ftString, "null"},
      {Variant("   "), ftString, "null"},
      {Variant("   "), ftInteger, "null"},
      {Variant(" \t\r\n"), ftDate, "null"},
      {Variant("abc"), ftString, "'abc'"},
      {Variant("O'Hara"), ftString, "'O''Hara'"},
      {Variant("'''"), ftString, "''''''''"},
      {Variant("x\xB2y\xA7"), ftWideString, "'x\xB2y\xA7'"},
      {Variant(" a "), ftString, "' a '"},
      {Variant("0"), ftInteger, "0"},
      {Variant("0"), ftString, "'0'"},
      {Variant(int32_t{42}), ftInteger, "42"},
      {Variant(int64_t{-9007199254740993}), ftLargeint, "-9007199254740993"},
      {Variant(0.1), ftFloat, "0.1"},
      {Variant(-12.5), ftBCD, "-12.5"},
      {Variant("12.3400"), ftBCD, "12.3400"},
      {Variant("ab"), ftFixedChar, "ab"},
      {Variant("a'b"), ftMemo, "a'b"},
      {Variant::FromDateTime(dt), ftDateTime, "'12/31/2003 14:05:09'"},
      {Variant::FromDateTime(dt), ftDate, "'12/31/2003'"},
      {Variant::FromDateTime(dt), ftTime, "'14:05:09'"},
      {Variant("2003-12-31 14:05:09"), ftDateTime, "'12/31/2003 14:05:09'"},
      {Variant(dt), ftDateTime, "'12/31/2003 14:05:09'"},  // a plain day number
  };
  for (const auto& c : cases) EXPECT_EQ(SQLFormatValue(c.value, c.type), c.literal) << c.literal;
}

TEST(SQLFormatValue, ANonDateForADateTypeRaisesTheConversionError) {
  // A wrong value must raise an error for each date type instead of giving a literal or null.
  for (TFieldType t : {ftDate, ftTime, ftDateTime}) {
    EXPECT_THROW(SQLFormatValue(Variant("not a date"), t), EConvertError);
    EXPECT_THROW(SQLFormatValue(Variant(true), t), EConvertError);
    // Numbers that are no date of the years 1 to 9999.
    for (const Variant& v : {Variant(1e300), Variant(-1e300), Variant(std::nan("")), Variant(1e10),
                             Variant::FromDateTime(1e300), Variant("1e300")})
      EXPECT_THROW(SQLFormatValue(v, t), EConvertError);
  }
  // The first day of year 1 and the last second of year 9999 are the outermost values tested as
  // accepted, and the year keeps four digits.
  EXPECT_EQ(SQLFormatValue(Variant(EncodeDate(1, 1, 1)), ftDate), "'01/01/0001'");
  EXPECT_EQ(SQLFormatValue(Variant(EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 0)), ftDateTime),
            "'12/31/9999 23:59:59'");
  // The same text is fine for a string type: the field type decides, not the content.
  EXPECT_EQ(SQLFormatValue(Variant("not a date"), ftString), "'not a date'");
}

TEST(ReplaceString, EveryOccurrenceLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"x%ax", "%a", "1", "x1x"},          {"x%ax", "%A", "1", "x%ax"}, {"x%ax", "", "1", "x%ax"},
      {"aaa", "a", "aa", "aaaaaa"},        {"aaaa", "aa", "b", "bb"},   {"aaa", "aa", "b", "ba"},
      {"%ID %IDX", "%ID", "v", "v vX"},    {"abc", "abc", "", ""},      {"", "a", "b", ""},
      {"no match", "zz", "y", "no match"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceString(c.text, c.pattern, c.replacement), c.result) << c.text;
}

TEST(Nvat, FixedOrdinalsAndRegistration) {
  // An enumerator inserted ahead of one of these shifts its number and fails here.
  EXPECT_EQ(static_cast<int>(ctNone), 0);
  EXPECT_EQ(static_cast<int>(ctCommit), 1);
  EXPECT_EQ(static_cast<int>(ctRetaining), 2);
  EXPECT_EQ(static_cast<int>(lsNone), 0);
  EXPECT_EQ(static_cast<int>(lsOk), 1);
  EXPECT_EQ(static_cast<int>(lsError), 2);
  EXPECT_EQ(static_cast<int>(lsConflict), 3);
  EXPECT_EQ(static_cast<int>(ftString), 1);
  EXPECT_EQ(static_cast<int>(ftDate), 9);
  EXPECT_EQ(static_cast<int>(ftDateTime), 11);
  EXPECT_EQ(static_cast<int>(ftWideString), 24);
  EXPECT_EQ(static_cast<int>(ftGuid), 35);
  Register();
  Register();  // once per page
  auto classes = RegisteredComponents("Replidex");
  // The second Register call must not add the class again.
  EXPECT_EQ(std::count(classes.begin(), classes.end(), "TNvReplicator"), 1);
}

}  // namespace
}  // namespace replidex
