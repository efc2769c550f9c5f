// The texts the engine writes for key values (what the capture triggers log),
// by type and dialect: each is accepted with its comparison form, and every
// other spelling of the same value is refused.
#include <gtest/gtest.h>

#include <replidex/NvReplicator/KeyText.h>

namespace replidex {
namespace {

constexpr TNvColumnType kInteger{8, 0, 0}, kSmallint{7, 0, 0}, kBigint{16, 0, 0}, kNumeric2{8, -2, 0},
    kNumeric4{16, -4, 0}, kDoubleNumeric{27, -2, 0}, kDouble{27, 0, 0}, kFloat{10, 0, 0}, kDate{12, 0, 0},
    kTime{13, 0, 0}, kTimestamp{35, 0, 0}, kChar5{14, 0, 5}, kChar60{14, 0, 60}, kVarchar5{37, 0, 5},
    kBoolean{23, 0, 0}, kBlob{261, 0, 0};

struct Case {
  const char* what;
  TNvColumnType type;
  int dialect;
  TNvTextCount count;
  std::string text;
  bool canonical;
  std::string key;  // the comparison form, or the reason
};

TEST(KeyText, TheEngineTextsAreCanonicalAndNoOtherSpelling) {
  const auto B = TNvTextCount::Bytes, U = TNvTextCount::Utf8, X = TNvTextCount::Unknown;
  const std::string notInteger = "is not the text of a value of type INTEGER";
  const Case cases[] = {
      {"integer", kInteger, 3, B, "2", true, "2"},
      {"negative integer", kInteger, 3, B, "-17", true, "-17"},
      {"zero", kInteger, 3, B, "0", true, "0"},
      {"leading zero", kInteger, 3, B, "02", false, notInteger},
      {"trailing blank", kInteger, 3, B, "2 ", false, notInteger},
      {"leading blank", kInteger, 3, B, " 2", false, notInteger},
      {"plus sign", kInteger, 3, B, "+5", false, notInteger},
      {"negative zero", kInteger, 3, B, "-0", false, notInteger},
      {"decimal point", kInteger, 3, B, ".5", false, notInteger},
      {"letters", kInteger, 3, B, "x", false, notInteger},
      {"empty", kInteger, 3, B, "", false, notInteger},
      {"integer at its limit", kInteger, 3, B, "-2147483648", true, "-2147483648"},
      {"integer past its limit", kInteger, 3, B, "2147483648", false, "is out of the range of type INTEGER"},
      {"smallint past its limit", kSmallint, 3, B, "32768", false, "is out of the range of type SMALLINT"},
      {"bigint", kBigint, 3, B, "9223372036854775807", true, "9223372036854775807"},
      {"numeric", kNumeric2, 3, B, "12.50", true, "12.50"},
      {"numeric below one", kNumeric2, 3, B, "-0.05", true, "-0.05"},
      {"numeric zero", kNumeric2, 3, B, "0.00", true, "0.00"},
      {"numeric negative zero", kNumeric2, 3, B, "-0.00", false, "is not the text of a value of type NUMERIC(18, 2)"},
      {"numeric without its decimals", kNumeric2, 3, B, "12.5", false,
       "is not the text of a value of type NUMERIC(18, 2)"},
      {"numeric without its integer part", kNumeric4, 3, B, ".5000", false,
       "is not the text of a value of type NUMERIC(18, 4)"},
      {"numeric of dialect 1", kDoubleNumeric, 1, B, "12.25", true, "12.25"},
      {"double", kDouble, 3, B, "1.500000000000000", true, "1.500000000000000"},
      {"double with exponent", kDouble, 3, B, "1.000000000000000e+20", true, "1.000000000000000e+20"},
      {"double spelled short", kDouble, 3, B, "1.5", false, "is not the text of a value of type DOUBLE PRECISION"},
      {"float", kFloat, 3, B, "3.1415901", true, "3.1415901"},
      {"date", kDate, 3, B, "2024-02-29", true, "2024-02-29"},
      {"date that does not exist", kDate, 3, B, "2023-02-29", false, "is not the text of a value of type DATE"},
      {"time", kTime, 3, B, "03:04:05.1234", true, "03:04:05.1234"},
      {"time without its fraction", kTime, 3, B, "03:04:05", false, "is not the text of a value of type TIME"},
      {"timestamp", kTimestamp, 3, B, "2024-01-02 03:04:05.6000", true, "2024-01-02 03:04:05.6000"},
      {"timestamp of dialect 1", kTimestamp, 1, B, "02-JAN-2024 3:04:05.6000", true, "2024-01-02 03:04:05.6000"},
      {"midnight of dialect 1", kTimestamp, 1, B, "02-JAN-2024", true, "2024-01-02 00:00:00.0000"},
      {"midnight of dialect 1 written out", kTimestamp, 1, B, "02-JAN-2024 0:00:00.0000", false,
       "is not the text of a value of type TIMESTAMP"},
      {"hour of dialect 1 with a leading zero", kTimestamp, 1, B, "02-JAN-2024 03:04:05.6000", false,
       "is not the text of a value of type TIMESTAMP"},
      {"dialect 3 text in dialect 1", kTimestamp, 1, B, "2024-01-02 03:04:05.6000", false,
       "is not the text of a value of type TIMESTAMP"},
      {"boolean", kBoolean, 3, B, "FALSE", true, "FALSE"},
      {"boolean in lower case", kBoolean, 3, B, "false", false, "is not the text of a value of type BOOLEAN"},
      {"char padded", kChar5, 3, B, "ab   ", true, "ab"},
      {"char not padded", kChar5, 3, B, "ab", false, "is not the blank-padded text of a value of type CHAR(5)"},
      {"char padded in UTF-8", kChar5, 3, U, "\xc3\xa9    ", true, "\xc3\xa9"},
      {"char counted in bytes", kChar5, 3, B, "\xc3\xa9    ", false,
       "is not the blank-padded text of a value of type CHAR(5)"},
      {"char longer than the log cut to it", kChar60, 3, B, "ab" + std::string(48, ' '), true, "ab"},
      {"varchar", kVarchar5, 3, B, "ab", true, "ab"},
      {"varchar with a trailing blank", kVarchar5, 3, B, "ab ", true, "ab"},
      {"varchar too long", kVarchar5, 3, B, "abcdef", false, "is longer than type VARCHAR(5) holds"},
      {"varchar of four-byte characters", kVarchar5, 3, U, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", true,
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      {"varchar that is not UTF-8", kVarchar5, 3, U, "\xff", false, "is not valid UTF-8"},
      {"varchar of a character set not counted", kVarchar5, 3, X, "abcdefgh", true, "abcdefgh"},
      {"blob", kBlob, 3, B, "x", false, "is of a type of catalogue code 261, whose text the replicator cannot check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key, why;
    const bool ok = CanonicalKeyText(c.type, c.dialect, c.count, 50, c.text, key, why);
    EXPECT_EQ(ok, c.canonical);
    EXPECT_EQ(ok ? key : why, c.key);
  }
}

}  // namespace
}  // namespace replidex
