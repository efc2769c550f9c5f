#include <replidex/NvReplicator/KeyText.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace replidex {

namespace {

// Catalogue type codes (rdb$fields.rdb$field_type).
enum : int {
  kSmallint = 7,
  kInteger = 8,
  kFloat = 10,
  kDFloat = 11,
  kDate = 12,
  kTime = 13,
  kChar = 14,
  kBigint = 16,
  kBoolean = 23,
  kDouble = 27,
  kTimestamp = 35,
  kVarchar = 37,
  kCstring = 40,
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

// -?(0|[1-9][0-9]*): the digits without the sign in `digits`; "-0" is not
// written by the engine.
bool IntegerText(const std::string& s, std::string& digits, bool& negative) {
  negative = !s.empty() && s[0] == '-';
  const size_t start = negative ? 1 : 0;
  if (!AllDigits(s, start, s.size())) return false;
  digits = s.substr(start);
  if (digits.size() > 1 && digits[0] == '0') return false;
  if (negative && digits == "0") return false;
  return true;
}

// Whether the magnitude `digits` fits `bits` (signed two's complement).
bool FitsSigned(const std::string& digits, bool negative, int bits) {
  const char* limit = bits == 16   ? (negative ? "32768" : "32767")
                      : bits == 32 ? (negative ? "2147483648" : "2147483647")
                                   : (negative ? "9223372036854775808" : "9223372036854775807");
  const size_t n = std::strlen(limit);
  if (digits.size() != n) return digits.size() < n;
  return digits <= limit;
}

int Bits(int fieldType) { return fieldType == kSmallint ? 16 : fieldType == kInteger ? 32 : 64; }

// -?(0|[1-9][0-9]*)\.[0-9]{places}, not a negative zero.
bool ScaledText(const std::string& s, int places, std::string& unscaled, bool& negative) {
  const size_t dot = s.find('.');
  if (dot == std::string::npos || s.size() - dot - 1 != static_cast<size_t>(places)) return false;
  if (!AllDigits(s, dot + 1, s.size())) return false;
  negative = !s.empty() && s[0] == '-';
  const size_t start = negative ? 1 : 0;
  if (!AllDigits(s, start, dot)) return false;
  const std::string whole = s.substr(start, dot - start);
  if (whole.size() > 1 && whole[0] == '0') return false;
  unscaled = whole + s.substr(dot + 1);
  size_t nz = 0;
  while (nz + 1 < unscaled.size() && unscaled[nz] == '0') ++nz;
  unscaled.erase(0, nz);
  if (negative && unscaled == "0") return false;
  return true;
}

// The engine writes floating values as C's "%#.*g" with 16 (double) or 8
// (float) significant digits.
bool FloatText(const std::string& s, int digits) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s)
    if (!(IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  char buf[64];
  if (digits == 8) std::snprintf(buf, sizeof buf, "%#.8g", static_cast<double>(static_cast<float>(v)));
  else std::snprintf(buf, sizeof buf, "%#.16g", v);
  return s == buf;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}

int Number(const std::string& s, size_t at, size_t len) {
  if (at + len > s.size() || !AllDigits(s, at, at + len)) return -1;
  return std::atoi(s.substr(at, len).c_str());
}

// YYYY-MM-DD at `at`.
bool IsoDate(const std::string& s, size_t at, int& y, int& m, int& d) {
  if (s.size() < at + 10 || s[at + 4] != '-' || s[at + 7] != '-') return false;
  y = Number(s, at, 4);
  m = Number(s, at + 5, 2);
  d = Number(s, at + 8, 2);
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= DaysIn(y, m);
}

// HH:MM:SS.ffff at `at` (with `shortHour`, the hour without a leading zero);
// `end` receives the position after it.
bool ClockTime(const std::string& s, size_t at, bool shortHour, int& h, int& mi, int& se, int& f, size_t& end) {
  size_t i = at;
  size_t hourLen = 2;
  if (shortHour) hourLen = (i + 1 < s.size() && s[i + 1] == ':') ? 1 : 2;
  h = Number(s, i, hourLen);
  if (shortHour && hourLen == 2 && s[i] == '0') return false;
  i += hourLen;
  if (i >= s.size() || s[i] != ':') return false;
  mi = Number(s, i + 1, 2);
  if (i + 3 >= s.size() || s[i + 3] != ':') return false;
  se = Number(s, i + 4, 2);
  if (i + 6 >= s.size() || s[i + 6] != '.') return false;
  f = Number(s, i + 7, 4);
  end = i + 11;
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && se >= 0 && se <= 59 && f >= 0;
}

std::string IsoTimestamp(int y, int m, int d, int h, int mi, int se, int f) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%04d", y, m, d, h, mi, se, f);
  return buf;
}

// Dialect 1 writes DD-MON-YYYY, and H:MM:SS.ffff after a blank when the
// time is not midnight.
bool Dialect1Timestamp(const std::string& s, std::string& key) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (s.size() < 11 || s[2] != '-' || s[6] != '-') return false;
  const int d = Number(s, 0, 2);
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (s.compare(3, 3, months[i]) == 0) m = i + 1;
  const int y = Number(s, 7, 4);
  if (m == 0 || y < 1 || d < 1 || d > DaysIn(y, m)) return false;
  int h = 0, mi = 0, se = 0, f = 0;
  if (s.size() > 11) {
    size_t end = 0;
    if (s[11] != ' ' || !ClockTime(s, 12, true, h, mi, se, f, end) || end != s.size()) return false;
    if (h == 0 && mi == 0 && se == 0 && f == 0) return false;
  }
  key = IsoTimestamp(y, m, d, h, mi, se, f);
  return true;
}

std::string RightTrimmed(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

}  // namespace

long CountCharacters(const std::string& text, TNvTextCount count) {
  if (count == TNvTextCount::Bytes) return static_cast<long>(text.size());
  if (count == TNvTextCount::Unknown) return -1;
  long n = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return -1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return -1;
    i += len;
    ++n;
  }
  return n;
}

bool KnownKeyType(const TNvColumnType& t) {
  switch (t.fieldType) {
    case kSmallint:
    case kInteger:
    case kBigint:
    case kFloat:
    case kDFloat:
    case kDouble:
    case kDate:
    case kTime:
    case kTimestamp:
    case kBoolean:
    case kChar:
    case kVarchar:
    case kCstring: return true;
    default: return false;
  }
}

std::string ColumnTypeName(const TNvColumnType& t) {
  const std::string n = std::to_string(t.charLength);
  switch (t.fieldType) {
    case kSmallint:
    case kInteger:
    case kBigint:
      if (t.scale < 0) return "NUMERIC(18, " + std::to_string(-t.scale) + ")";
      return t.fieldType == kSmallint ? "SMALLINT" : t.fieldType == kInteger ? "INTEGER" : "BIGINT";
    case kFloat: return "FLOAT";
    case kDFloat:
    case kDouble: return t.scale < 0 ? "NUMERIC(15, " + std::to_string(-t.scale) + ")" : "DOUBLE PRECISION";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kChar: return "CHAR(" + n + ")";
    case kVarchar: return "VARCHAR(" + n + ")";
    case kCstring: return "CSTRING(" + n + ")";
    case kBoolean: return "BOOLEAN";
    default: return "a type of catalogue code " + std::to_string(t.fieldType);
  }
}

bool CanonicalKeyText(const TNvColumnType& type, int dialect, TNvTextCount count, int logChars, const std::string& text,
                      std::string& key, std::string& why) {
  const std::string name = ColumnTypeName(type);
  auto fail = [&](const std::string& what) {
    why = what;
    return false;
  };
  const auto notText = [&] { return fail("is not the text of a value of type " + name); };
  switch (type.fieldType) {
    case kSmallint:
    case kInteger:
    case kBigint: {
      std::string digits;
      bool negative = false;
      if (type.scale < 0) {
        if (!ScaledText(text, -type.scale, digits, negative)) return notText();
      } else if (!IntegerText(text, digits, negative)) {
        return notText();
      }
      if (!FitsSigned(digits, negative, Bits(type.fieldType))) return fail("is out of the range of type " + name);
      key = text;
      return true;
    }
    case kFloat:
    case kDFloat:
    case kDouble: {
      if (type.scale < 0) {
        // NUMERIC of dialect 1 stored as a double: written with its decimals.
        std::string digits;
        bool negative = false;
        if (!ScaledText(text, -type.scale, digits, negative) || digits.size() > 18) return notText();
      } else if (!FloatText(text, type.fieldType == kFloat ? 8 : 16)) {
        return notText();
      }
      key = text;
      return true;
    }
    case kDate: {
      int y, m, d;
      if (text.size() != 10 || !IsoDate(text, 0, y, m, d)) return notText();
      key = text;
      return true;
    }
    case kTime: {
      int h, mi, se, f;
      size_t end = 0;
      if (!ClockTime(text, 0, false, h, mi, se, f, end) || end != text.size()) return notText();
      key = text;
      return true;
    }
    case kTimestamp: {
      if (dialect == 1) {
        if (!Dialect1Timestamp(text, key)) return notText();
        return true;
      }
      int y, m, d, h, mi, se, f;
      size_t end = 0;
      if (text.size() != 24 || !IsoDate(text, 0, y, m, d) || text[10] != ' ' ||
          !ClockTime(text, 11, false, h, mi, se, f, end) || end != text.size())
        return notText();
      key = text;
      return true;
    }
    case kBoolean:
      if (text != "TRUE" && text != "FALSE") return notText();
      key = text;
      return true;
    case kChar:
    case kVarchar:
    case kCstring: {
      const long chars = CountCharacters(text, count);
      if (count == TNvTextCount::Utf8 && chars < 0) return fail("is not valid UTF-8");
      const long most = std::min<long>(type.charLength, logChars);
      if (chars >= 0) {
        // A CHAR value is padded with blanks to its length (and cut to the
        // log's, where only blanks can be cut).
        if (type.fieldType == kChar && chars != most)
          return fail("is not the blank-padded text of a value of type " + name);
        if (chars > most) return fail("is longer than type " + name + " holds");
      }
      // The engine compares texts as if padded with blanks.
      key = RightTrimmed(text);
      return true;
    }
    default: return fail("is of " + name + ", whose text the replicator cannot check");
  }
}

}  // namespace replidex
