// A tagged value: unassigned, null, string, 32/64-bit integer, double,
// Boolean or date-time (a day number with fraction, day 0 = 1899-12-30).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace replidex {

enum class VarType { Unassigned, Null, String, Integer, Int64, Double, Boolean, DateTime };

class Variant {
 public:
  Variant() = default;  // unassigned
  Variant(const char* s) : value_(std::string(s)) {}
  Variant(std::string s) : value_(std::move(s)) {}
  Variant(int32_t v) : value_(v) {}
  Variant(int64_t v) : value_(v) {}
  Variant(double v) : value_(v) {}
  Variant(bool v) : value_(v) {}

  static Variant Null();
  static Variant FromDateTime(double dayNumber);

  VarType Type() const;
  bool IsUnassigned() const { return value_.index() == 0; }
  bool IsNullValue() const { return value_.index() == 1; }
  // Null or unassigned.
  bool IsNull() const { return value_.index() <= 1; }
  bool IsNumeric() const;

  // Conversions; a value that cannot be converted raises EConvertError.
  // Null and unassigned give the empty string, 0, 0.0 or false.
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  // A day number of the years 1 to 9999; anything else raises EConvertError.
  double AsDateTime() const;

  bool operator==(const Variant& other) const;

 private:
  struct NullTag {
    bool operator==(const NullTag&) const { return true; }
  };
  struct DateTimeTag {
    double value;
    bool operator==(const DateTimeTag& o) const { return value == o.value; }
  };
  using Storage = std::variant<std::monostate, NullTag, std::string, int32_t, int64_t, double, bool, DateTimeTag>;
  Storage value_;
};

// Text of numbers with a point as decimal separator; shortest form that reads back as the same value.
std::string FloatToStr(double v);
// Parses a whole decimal integer (surrounding blanks allowed); false when the text is not one.
bool TryStrToInt64(const std::string& s, int64_t& out);
bool TryStrToFloat(const std::string& s, double& out);

// Date-time helpers on day numbers (day 0 = 1899-12-30).
// Whether a day number is a date-time of the years 1 to 9999 (finite, in range).
bool IsValidDateTime(double value);
double EncodeDate(int year, int month, int day);
double EncodeTime(int hour, int minute, int second, int millisecond);
void DecodeDateTime(double value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond);
// Formats with the tokens yyyy, mm (month; minutes after hh), dd, hh, nn, ss, zzz.
std::string FormatDateTime(const std::string& pattern, double value);
// Text form of a date-time: yyyy-mm-dd, plus hh:nn:ss[.zzz] when the time is not midnight.
std::string DateTimeToStr(double value);
// Reads yyyy-mm-dd[ hh:nn[:ss[.zzz]]], mm/dd/yyyy[ hh:nn[:ss]], dd.mm.yyyy[ ...], hh:nn[:ss] or a
// day number; false when the text is none of these.
bool TryStrToDateTime(const std::string& s, double& out);
// The current local date-time.
double Now();

// Trims blanks and control characters (bytes <= 0x20) at both ends.
std::string Trim(const std::string& s);
// Upper-cases ASCII letters a-z only.
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
// Case-insensitive comparison of ASCII letters.
bool SameText(const std::string& a, const std::string& b);

}  // namespace replidex
