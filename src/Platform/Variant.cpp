#include <replidex/Platform/Variant.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <replidex/Platform/Exceptions.h>

namespace replidex {

namespace {

// Days from 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. For z = 0 it finds era 4, doe 135080, yoe 369, doy 306 and mp 10,
// which is January 1; the month being 1 or 2 then adds back the year, giving 1970.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// 1899-12-30 relative to 1970-01-01.
constexpr int64_t kDelphiEpoch = -25569;

// The leap rule accepts February 29 in 2000 but not in 1900. Years outside 1 to 9999 are refused.
bool ValidDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// Reads digits at pos; returns the number of digits read.
int ReadNumber(const std::string& s, size_t& pos, int& out) {
  int n = 0;
  out = 0;
  // Stopping at nine digits keeps out below the int limit. Further digits stay at pos, where the
  // caller's check for a separator or the end of the text refuses them.
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && n < 9) {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n;
}

// Reads h:n with optional seconds and fraction and leaves pos after the last digit used. The
// caller has to check that nothing unwanted follows.
bool ParseTime(const std::string& s, size_t& pos, double& out) {
  int h = 0, n = 0, sec = 0, ms = 0;
  if (ReadNumber(s, pos, h) == 0 || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (ReadNumber(s, pos, n) == 0) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (ReadNumber(s, pos, sec) == 0) return false;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      size_t start = pos;
      int frac = 0;
      int digits = ReadNumber(s, pos, frac);
      if (digits == 0) return false;
      (void)start;
      // Scales the fraction to milliseconds by cutting or padding it to three digits: ".5" becomes
      // 500 and ".1239" becomes 123, cut and not rounded.
      while (digits > 3) {
        frac /= 10;
        --digits;
      }
      while (digits < 3) {
        frac *= 10;
        ++digits;
      }
      ms = frac;
    }
  }
  // Checked here so that bad text gives false; EncodeTime would raise for the same values.
  if (h > 23 || n > 59 || sec > 59) return false;
  out = EncodeTime(h, n, sec, ms);
  return true;
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.value_ = NullTag{};
  return v;
}

Variant Variant::FromDateTime(double dayNumber) {
  Variant v;
  v.value_ = DateTimeTag{dayNumber};
  return v;
}

VarType Variant::Type() const {
  // The cases follow the order of the alternatives in value_, so reordering those means changing
  // this switch too.
  switch (value_.index()) {
    case 0: return VarType::Unassigned;
    case 1: return VarType::Null;
    case 2: return VarType::String;
    case 3: return VarType::Integer;
    case 4: return VarType::Int64;
    case 5: return VarType::Double;
    case 6: return VarType::Boolean;
    default: return VarType::DateTime;
  }
}

bool Variant::IsNumeric() const {
  auto t = Type();
  return t == VarType::Integer || t == VarType::Int64 || t == VarType::Double;
}

std::string Variant::AsString() const {
  switch (Type()) {
    case VarType::Unassigned:
    case VarType::Null: return std::string();
    case VarType::String: return std::get<std::string>(value_);
    case VarType::Integer: return std::to_string(std::get<int32_t>(value_));
    case VarType::Int64: return std::to_string(std::get<int64_t>(value_));
    case VarType::Double: return FloatToStr(std::get<double>(value_));
    case VarType::Boolean: return std::get<bool>(value_) ? "True" : "False";
    case VarType::DateTime: return DateTimeToStr(std::get<DateTimeTag>(value_).value);
  }
  return std::string();
}

int64_t Variant::AsInt64() const {
  switch (Type()) {
    case VarType::Unassigned:
    case VarType::Null: return 0;
    case VarType::Integer: return std::get<int32_t>(value_);
    case VarType::Int64: return std::get<int64_t>(value_);
    // True converts to -1, not 1, and AsFloat does the same; code that tests for 1 will miss it.
    case VarType::Boolean: return std::get<bool>(value_) ? -1 : 0;
    case VarType::Double:
    case VarType::DateTime: {
      double d = Type() == VarType::Double ? std::get<double>(value_) : std::get<DateTimeTag>(value_).value;
      // The limit lies a little below 2^63, about 9.223e18, so llround cannot overflow. NaN and
      // the infinities are refused as well.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        throw EConvertError("Could not convert variant value " + AsString() + " to an integer");
      // Rounds to the nearest whole number, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
      return static_cast<int64_t>(std::llround(d));
    }
    case VarType::String: {
      const auto& s = std::get<std::string>(value_);
      int64_t i = 0;
      // Tried before the floating form because a double is exact only up to 2^53;
      // "9007199254740993" would lose its last digit. Text such as "2.5" or "1e3" falls through
      // and gives 3 or 1000.
      if (TryStrToInt64(s, i)) return i;
      double d = 0;
      if (TryStrToFloat(s, d) && std::isfinite(d) && d < 9.2e18 && d > -9.2e18)
        return static_cast<int64_t>(std::llround(d));
      throw EConvertError("'" + s + "' is not a valid integer value");
    }
  }
  return 0;
}

int32_t Variant::AsInteger() const {
  int64_t v = AsInt64();
  // Compares in 64 bits before narrowing, so 2147483648 raises instead of wrapping to a negative
  // number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError("Value " + std::to_string(v) + " is out of range for a 32-bit integer");
  return static_cast<int32_t>(v);
}

double Variant::AsFloat() const {
  switch (Type()) {
    case VarType::Unassigned:
    case VarType::Null: return 0.0;
    case VarType::Integer: return std::get<int32_t>(value_);
    case VarType::Int64: return static_cast<double>(std::get<int64_t>(value_));
    case VarType::Double: return std::get<double>(value_);
    case VarType::Boolean: return std::get<bool>(value_) ? -1.0 : 0.0;
    case VarType::DateTime: return std::get<DateTimeTag>(value_).value;
    case VarType::String: {
      const auto& s = std::get<std::string>(value_);
      double d = 0;
      if (TryStrToFloat(s, d)) return d;
      throw EConvertError("'" + s + "' is not a valid floating point value");
    }
  }
  return 0.0;
}

bool Variant::AsBoolean() const {
  switch (Type()) {
    case VarType::Unassigned:
    case VarType::Null: return false;
    case VarType::Boolean: return std::get<bool>(value_);
    // Takes the words true and false in any case, then any number, where nonzero means true. Other
    // text raises, and that includes the empty string.
    case VarType::String: {
      std::string s = Trim(std::get<std::string>(value_));
      if (SameText(s, "true")) return true;
      if (SameText(s, "false")) return false;
      double d = 0;
      if (TryStrToFloat(s, d)) return d != 0.0;
      throw EConvertError("'" + s + "' is not a valid boolean value");
    }
    default: return AsFloat() != 0.0;
  }
}

double Variant::AsDateTime() const {
  double d = 0;
  switch (Type()) {
    case VarType::Unassigned:
    case VarType::Null: return 0.0;
    case VarType::DateTime: d = std::get<DateTimeTag>(value_).value; break;
    case VarType::String: {
      const auto& s = std::get<std::string>(value_);
      if (TryStrToDateTime(s, d)) return d;
      throw EConvertError("Could not convert variant of type (String) into type (Date): '" + s + "'");
    }
    case VarType::Boolean: throw EConvertError("Could not convert variant of type (Boolean) into type (Date)");
    default: d = AsFloat(); break;
  }
  if (!IsValidDateTime(d)) throw EConvertError("Value " + FloatToStr(d) + " is not a valid date-time");
  return d;
}

// The stored types must match as well as the values: Integer 1 and Int64 1 are not equal, since
// nothing is converted.
bool Variant::operator==(const Variant& other) const { return value_ == other.value_; }

std::string FloatToStr(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 gives "0.1". It ignores the locale and fits easily in the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  return s;
}

bool TryStrToInt64(const std::string& text, int64_t& out) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (*b == '+') ++b;
  auto res = std::from_chars(b, e, out);
  // The whole trimmed text has to be used up, so "12abc" fails. Out may have been written even
  // then, so use it only when the result is true.
  return res.ec == std::errc() && res.ptr == e;
}

// Besides ordinary numbers this accepts the texts for infinity and NaN, which FloatToStr can
// produce; callers that need a finite value test for it themselves.
bool TryStrToFloat(const std::string& text, double& out) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  auto res = std::from_chars(b, e, out);
  return res.ec == std::errc() && res.ptr == e;
}

bool IsValidDateTime(double value) {
  // 0001-01-01 00:00 is day -693593 (a negative day carries its time as a
  // positive fraction below it); 9999-12-31 is day 2958465.
  return std::isfinite(value) && value > -693594.0 && value < 2958466.0;
}

double EncodeDate(int year, int month, int day) {
  if (!ValidDate(year, month, day))
    throw EConvertError("Invalid argument to date encode: " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                        std::to_string(day));
  return static_cast<double>(DaysFromCivil(year, month, day) - kDelphiEpoch);
}

double EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    throw EConvertError("Invalid argument to time encode");
  // The result is a fraction of a day, from 0 up to but not including 1: 06:00 gives 0.25.
  return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
}

void DecodeDateTime(double value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond) {
  if (!IsValidDateTime(value)) throw EConvertError("Value " + FloatToStr(value) + " is not a valid date-time");
  // Milliseconds since the epoch day, rounded, so that 14:05:09 never reads as 14:05:08.999.
  double whole = std::trunc(value);
  // The fraction counts forward in time even when the day is negative: -1.25 is day -1,
  // 1899-12-29, at 06:00.
  double frac = std::fabs(value - whole);
  int64_t ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
  int64_t days = static_cast<int64_t>(whole);
  // Rounding can reach a full 24 hours, which would read as hour 24. For 1.999999999999 the time
  // becomes 00:00 and the day becomes 2.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  CivilFromDays(days + kDelphiEpoch, year, month, day);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  millisecond = static_cast<int>(ms % 1000);
}

// Replaces lowercase tokens wherever they occur and copies other characters as they are. There is
// no quoting, so literal text that contains "ss" or "dd" is replaced too. Minutes are "nn",
// because "mm" is always the month.
std::string FormatDateTime(const std::string& pattern, double value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  std::string out;
  char buf[16];
  for (size_t i = 0; i < pattern.size();) {
    auto at = [&](const char* tok) { return pattern.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
    if (at("yyyy")) {
      std::snprintf(buf, sizeof buf, "%04d", y);
      out += buf;
      i += 4;
    } else if (at("mm")) {
      std::snprintf(buf, sizeof buf, "%02d", mo);
      out += buf;
      i += 2;
    } else if (at("dd")) {
      std::snprintf(buf, sizeof buf, "%02d", d);
      out += buf;
      i += 2;
    } else if (at("hh")) {
      std::snprintf(buf, sizeof buf, "%02d", h);
      out += buf;
      i += 2;
    } else if (at("nn")) {
      std::snprintf(buf, sizeof buf, "%02d", mi);
      out += buf;
      i += 2;
    } else if (at("ss")) {
      std::snprintf(buf, sizeof buf, "%02d", s);
      out += buf;
      i += 2;
    } else if (at("zzz")) {
      std::snprintf(buf, sizeof buf, "%03d", ms);
      out += buf;
      i += 3;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Writes only as much as the value needs: 25569 gives "1970-01-01" and 25569.5 gives "1970-01-01
// 12:00:00". The decision uses the rounded parts, so a stray fraction below half a millisecond
// does not bring a time into the text.
std::string DateTimeToStr(double value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  if (h == 0 && mi == 0 && s == 0 && ms == 0) return FormatDateTime("yyyy-mm-dd", value);
  if (ms == 0) return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

// Reads the first number and lets the character after it decide between a time, a day number and a
// date. Out is written only on success.
bool TryStrToDateTime(const std::string& text, double& out) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  size_t pos = 0;
  int a = 0, b = 0, c = 0;
  int na = ReadNumber(s, pos, a);
  if (na == 0) return false;
  double date = 0;
  if (pos < s.size() && s[pos] == ':') {
    // A time only.
    pos = 0;
    double t = 0;
    if (!ParseTime(s, pos, t) || pos != s.size()) return false;
    out = t;
    return true;
  }
  if (pos >= s.size() || (s[pos] != '-' && s[pos] != '/' && s[pos] != '.')) {
    // A day number.
    double d = 0;
    if (!TryStrToFloat(s, d) || !IsValidDateTime(d)) return false;
    out = d;
    return true;
  }
  char sep = s[pos++];
  // Both separators must be the same, so "2024-03/05" is refused.
  if (ReadNumber(s, pos, b) == 0 || pos >= s.size() || s[pos] != sep) return false;
  ++pos;
  int nc = ReadNumber(s, pos, c);
  if (nc == 0) return false;
  int y, m, d;
  // The separator sets the order of the parts: "2024-03-05", "3/5/2024" and "5.3.2024" all mean 5
  // March 2024. Years are taken literally, so "3/5/24" is the year 24.
  if (sep == '-') {
    y = a, m = b, d = c;
  } else if (sep == '/') {
    m = a, d = b, y = c;
  } else {
    d = a, m = b, y = c;
  }
  // Tested first because EncodeDate raises on a bad date, while this function promises false.
  if (!ValidDate(y, m, d)) return false;
  date = EncodeDate(y, m, d);
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    double t = 0;
    if (!ParseTime(s, pos, t)) return false;
    // Before day 0 the time is subtracted, to match DecodeDateTime: "1899-12-29 06:00" is day -1
    // and becomes -1.25. Adding would give -0.75, which decodes as 18:00 on 1899-12-30.
    date += date < 0 ? -t : t;
  }
  if (pos != s.size()) return false;
  out = date;
  return true;
}

// Local time in whole seconds. tm_year counts from 1900 and tm_mon from 0, hence the two
// corrections.
double Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) + EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

// Strips control characters as well as spaces. The unsigned cast keeps bytes from 0x80 up, as in
// UTF-8 text, from counting as negative and being stripped.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// Changes ASCII letters only, whatever the locale, so the bytes of multibyte characters pass
// through unchanged.
std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (auto& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (auto& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return r;
}

// Folds one character at a time, giving the same answer as comparing two UpperCase results but
// without building copies. Accented letters that differ in case therefore count as different.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace replidex
