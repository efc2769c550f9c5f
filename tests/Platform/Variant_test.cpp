#include <replidex/Platform/Variant.h>

#include <gtest/gtest.h>

#include <replidex/Platform/Exceptions.h>

using namespace replidex;

TEST(Variant, NullAndUnassignedAreDistinctButBothNull) {
  Variant u;
  Variant n = Variant::Null();
  EXPECT_TRUE(u.IsUnassigned());
  EXPECT_FALSE(u.IsNullValue());
  EXPECT_TRUE(n.IsNullValue());
  EXPECT_TRUE(u.IsNull());
  EXPECT_TRUE(n.IsNull());
  // IsNull() holds for both values, so code that must tell them apart needs ==, IsUnassigned() or
  // IsNullValue().
  EXPECT_FALSE(u == n);
  EXPECT_EQ(u.AsString(), "");
}

TEST(Variant, NumberTextRoundTrips) {
  struct Case {
    Variant v;
    std::string text;
  } cases[] = {
      {Variant(int32_t{42}), "42"},  {Variant(int64_t{-9000000000}), "-9000000000"},
      {Variant(0.1), "0.1"},         {Variant(1.0 / 3.0), "0.3333333333333333"},
      {Variant(2.5e-10), "2.5e-10"}, {Variant(true), "True"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.AsString(), c.text);
    if (c.v.Type() == VarType::Double) {
      EXPECT_EQ(Variant(c.text).AsFloat(), c.v.AsFloat());
    }
  }
}

TEST(Variant, FailedConversionsRaiseConvertError) {
  EXPECT_THROW(Variant("abc").AsInteger(), EConvertError);
  EXPECT_THROW(Variant("1.5x").AsFloat(), EConvertError);
  EXPECT_THROW(Variant("not a date").AsDateTime(), EConvertError);
  EXPECT_THROW(Variant("2003-02-30").AsDateTime(), EConvertError);
  // 1 << 40 is 1099511627776, above the 32-bit limit of 2147483647; it must throw, not be cut down
  // to its low bits.
  EXPECT_THROW(Variant(int64_t{1} << 40).AsInteger(), EConvertError);
  EXPECT_EQ(Variant(" 17 ").AsInteger(), 17);
}

TEST(Variant, DateTimeTextForms) {
  double dt = EncodeDate(2003, 12, 31) + EncodeTime(14, 5, 9, 0);
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(Variant::FromDateTime(dt).AsString(), "2003-12-31 14:05:09");
  EXPECT_EQ(Variant::FromDateTime(EncodeDate(2003, 12, 31)).AsString(), "2003-12-31");
  const char* forms[] = {"2003-12-31 14:05:09", "12/31/2003 14:05:09", "31.12.2003 14:05:09"};
  for (const char* f : forms) EXPECT_DOUBLE_EQ(Variant(f).AsDateTime(), dt) << f;
  EXPECT_DOUBLE_EQ(Variant("14:05:09").AsDateTime(), EncodeTime(14, 5, 9, 0));
  EXPECT_EQ(FormatDateTime("mm/dd/yyyy hh:nn:ss", dt), "12/31/2003 14:05:09");
}
