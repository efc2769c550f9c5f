// Array columns: their layout from the catalogue, slices through the
// attachment, and the text they travel as.
#include "FbArrays.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/Variant.h>

namespace replidex::fbclient {

using namespace Firebird;

namespace {

// rdb$field_type of the element types an array may have.
enum : int {
  kShort = 7,
  kLong = 8,
  kFloat = 10,
  kDate = 12,
  kTime = 13,
  kChar = 14,
  kInt64 = 16,
  kBoolean = 23,
  kDouble = 27,
  kTimestamp = 35,
  kVarchar = 37,
  kCString = 40,
};

constexpr size_t kMaxElements = 16 * 1024 * 1024;

std::string ColumnName(const TArrayDesc& d) { return d.relation + "." + d.field; }

[[noreturn]] void Refuse(const TArrayDesc& d, const std::string& what) {
  throw Exception("The array column " + ColumnName(d) + " " + what);
}

template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(unsigned char* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

void AddLiteral(std::vector<unsigned char>& sdl, int value) {
  if (value >= -128 && value <= 127) {
    sdl.push_back(isc_sdl_tiny_integer);
    sdl.push_back(static_cast<unsigned char>(static_cast<signed char>(value)));
  } else if (value >= -32768 && value <= 32767) {
    sdl.push_back(isc_sdl_short_integer);
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(value));
    sdl.push_back(static_cast<unsigned char>(v & 0xFF));
    sdl.push_back(static_cast<unsigned char>(v >> 8));
  } else {
    sdl.push_back(isc_sdl_long_integer);
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) sdl.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  }
}

void AddName(std::vector<unsigned char>& sdl, unsigned char tag, const std::string& name) {
  sdl.push_back(tag);
  sdl.push_back(static_cast<unsigned char>(name.size()));
  sdl.insert(sdl.end(), name.begin(), name.end());
}

// The slice description of the whole array: each element as the column
// stores it (texts in the column's own character set), every subscript.
std::vector<unsigned char> Sdl(const TArrayDesc& d) {
  std::vector<unsigned char> sdl = {isc_sdl_version1, isc_sdl_struct, 1};
  auto word = [&](unsigned v) {
    sdl.push_back(static_cast<unsigned char>(v & 0xFF));
    sdl.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  };
  const auto scale = static_cast<unsigned char>(static_cast<signed char>(d.scale));
  switch (d.elementType) {
    case kShort: sdl.insert(sdl.end(), {blr_short, scale}); break;
    case kLong: sdl.insert(sdl.end(), {blr_long, scale}); break;
    case kInt64: sdl.insert(sdl.end(), {blr_int64, scale}); break;
    case kFloat: sdl.push_back(blr_float); break;
    case kDouble: sdl.push_back(blr_double); break;
    case kDate: sdl.push_back(blr_sql_date); break;
    case kTime: sdl.push_back(blr_sql_time); break;
    case kTimestamp: sdl.push_back(blr_timestamp); break;
    case kBoolean: sdl.push_back(blr_bool); break;
    case kChar:
      sdl.push_back(blr_text);
      word(d.length);
      break;
    case kVarchar:
      sdl.push_back(blr_varying);
      word(d.length);
      break;
    case kCString:
      sdl.push_back(blr_cstring);
      word(d.length);
      break;
    default: Refuse(d, "has elements of a type the provider cannot carry (" + d.ElementTypeName() + ")");
  }
  if (d.relation.size() > 255 || d.field.size() > 255) Refuse(d, "has a name too long for a slice");
  AddName(sdl, isc_sdl_relation, d.relation);
  AddName(sdl, isc_sdl_field, d.field);
  for (size_t i = 0; i < d.bounds.size(); ++i) {
    const auto& [lo, hi] = d.bounds[i];
    if (lo == 1) {
      sdl.push_back(isc_sdl_do1);
      sdl.push_back(static_cast<unsigned char>(i));
    } else {
      sdl.push_back(isc_sdl_do2);
      sdl.push_back(static_cast<unsigned char>(i));
      AddLiteral(sdl, lo);
    }
    AddLiteral(sdl, hi);
  }
  sdl.insert(sdl.end(), {isc_sdl_element, 1, isc_sdl_scalar, 0, static_cast<unsigned char>(d.bounds.size())});
  for (size_t i = 0; i < d.bounds.size(); ++i) {
    sdl.push_back(isc_sdl_variable);
    sdl.push_back(static_cast<unsigned char>(i));
  }
  sdl.push_back(isc_sdl_eoc);
  return sdl;
}

// ---- element texts ----

std::string Quoted(const char* p, size_t n) {
  std::string out = "'";
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\'') out += '\'';
    out += p[i];
  }
  return out + "'";
}

std::string Scaled(int64_t v, int scale) {
  if (scale >= 0) {
    std::string out = std::to_string(v);
    for (int i = 0; i < scale; ++i) out += '0';
    return out;
  }
  const bool negative = v < 0;
  // The magnitude as unsigned text: the smallest int64 has no positive twin.
  uint64_t m = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string digits = std::to_string(m);
  const size_t places = static_cast<size_t>(-scale);
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return (negative ? "-" : "") + digits;
}

template <typename F>
std::string FloatText(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string DateText(ISC_DATE date) {
  unsigned y = 0, m = 0, d = 0;
  Master()->getUtilInterface()->decodeDate(date, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
  return buf;
}

std::string TimeText(ISC_TIME time) {
  unsigned h = 0, mi = 0, s = 0, f = 0;
  Master()->getUtilInterface()->decodeTime(time, &h, &mi, &s, &f);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%04u", h, mi, s, f);
  return buf;
}

std::string ElementText(const TArrayDesc& d, const unsigned char* p) {
  switch (d.elementType) {
    case kShort: return Scaled(Load<int16_t>(p), d.scale);
    case kLong: return Scaled(Load<int32_t>(p), d.scale);
    case kInt64: return Scaled(Load<int64_t>(p), d.scale);
    case kFloat: return FloatText(Load<float>(p));
    case kDouble: return FloatText(Load<double>(p));
    case kDate: return "'" + DateText(Load<ISC_DATE>(p)) + "'";
    case kTime: return "'" + TimeText(Load<ISC_TIME>(p)) + "'";
    case kTimestamp: {
      const auto ts = Load<ISC_TIMESTAMP>(p);
      return "'" + DateText(ts.timestamp_date) + " " + TimeText(ts.timestamp_time) + "'";
    }
    case kBoolean: return *p ? "TRUE" : "FALSE";
    case kChar: return Quoted(reinterpret_cast<const char*>(p), d.length);
    default: {
      // VARCHAR and CSTRING elements come as texts ended by a NUL byte.
      const char* s = reinterpret_cast<const char*>(p);
      return Quoted(s, strnlen(s, d.ElementSize()));
    }
  }
}

// ---- reading the text ----

struct TElementToken {
  bool quoted = false;
  std::string text;
};

class TArrayParser {
 public:
  TArrayParser(const TArrayDesc& d, const std::string& s) : d_(d), s_(s) {}

  void Parse(std::vector<std::pair<int, int>>& bounds, std::vector<TElementToken>& elements) {
    Blanks();
    if (s_.size() - i_ < 6 || UpperCase(s_.substr(i_, 6)) != "ARRAY[") Fail("does not start with ARRAY[");
    i_ += 6;
    while (true) {
      int lo = Integer(), hi;
      Blanks();
      if (!Take(':')) Fail("has a dimension without its two bounds");
      hi = Integer();
      bounds.emplace_back(lo, hi);
      Blanks();
      if (Take(',')) continue;
      if (!Take(']')) Fail("has no ] after its bounds");
      break;
    }
    Blanks();
    if (!Take('(')) Fail("has no ( before its elements");
    Blanks();
    if (!Take(')')) {
      while (true) {
        elements.push_back(Element());
        Blanks();
        if (Take(',')) continue;
        if (!Take(')')) Fail("has no ) after its elements");
        break;
      }
    }
    Blanks();
    if (i_ != s_.size()) Fail("goes on after its elements");
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const { Refuse(d_, "cannot take the value: its text " + what); }
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  int Integer() {
    Blanks();
    const size_t start = i_;
    if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    int v = 0;
    const bool plus = start < s_.size() && s_[start] == '+';
    auto r = std::from_chars(s_.data() + start + (plus ? 1 : 0), s_.data() + i_, v);
    if (r.ec != std::errc() || r.ptr != s_.data() + i_) Fail("has a bound that is not a whole number");
    return v;
  }
  TElementToken Element() {
    Blanks();
    TElementToken t;
    if (Take('\'')) {
      t.quoted = true;
      while (true) {
        if (i_ >= s_.size()) Fail("has a quoted element without its closing quote");
        if (s_[i_] == '\'') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
            t.text += '\'';
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        t.text += s_[i_++];
      }
      return t;
    }
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ')') ++i_;
    t.text = Trim(s_.substr(start, i_ - start));
    if (t.text.empty()) Fail("has an empty element");
    return t;
  }

  const TArrayDesc& d_;
  const std::string& s_;
  size_t i_ = 0;
};

// A decimal number as an integer of `scale` (negative: decimals).
bool ParseScaled(const std::string& text, int scale, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string whole, fraction;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole += text[i++];
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') fraction += text[i++];
  }
  if (i != text.size() || (whole.empty() && fraction.empty())) return false;
  const size_t places = scale < 0 ? static_cast<size_t>(-scale) : 0;
  // Decimals beyond the scale must be zeros: nothing is rounded away.
  for (size_t k = places; k < fraction.size(); ++k)
    if (fraction[k] != '0') return false;
  fraction.resize(places, '0');
  std::string digits = whole + fraction;
  if (scale > 0) {
    // A positive scale keeps the number divided by 10^scale.
    for (int k = 0; k < scale; ++k) {
      if (digits.empty() || digits.back() != '0') return false;
      digits.pop_back();
    }
  }
  if (digits.empty()) digits = "0";
  uint64_t m = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), m);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (m > limit) return false;
  out = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

bool ParseUnsigned(const std::string& s, size_t& i, size_t digits, unsigned& out) {
  if (i + digits > s.size()) return false;
  unsigned v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  i += digits;
  out = v;
  return true;
}

bool ParseDate(const std::string& s, size_t& i, ISC_DATE& out) {
  unsigned y, m, d;
  if (!ParseUnsigned(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !ParseUnsigned(s, i, 2, m) || i >= s.size() ||
      s[i++] != '-' || !ParseUnsigned(s, i, 2, d))
    return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  out = Master()->getUtilInterface()->encodeDate(y, m, d);
  return true;
}

bool ParseTime(const std::string& s, size_t& i, ISC_TIME& out) {
  unsigned h, mi, se, f = 0;
  if (!ParseUnsigned(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !ParseUnsigned(s, i, 2, mi) || i >= s.size() ||
      s[i++] != ':' || !ParseUnsigned(s, i, 2, se))
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string frac = s.substr(start, i - start);
    if (frac.empty()) return false;
    // Ten-thousandths of a second are what the engine keeps.
    for (size_t k = 4; k < frac.size(); ++k)
      if (frac[k] != '0') return false;
    frac.resize(4, '0');
    f = static_cast<unsigned>(std::stoul(frac));
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  out = Master()->getUtilInterface()->encodeTime(h, mi, se, f);
  return true;
}

void PutElement(const TArrayDesc& d, size_t index, const TElementToken& t, unsigned char* p) {
  auto bad = [&](const std::string& why) {
    Refuse(d, "cannot take element " + std::to_string(index + 1) + " of the value (" + (t.quoted ? "'" : "") + t.text +
                  (t.quoted ? "'" : "") + "): " + why);
  };
  switch (d.elementType) {
    case kShort:
    case kLong:
    case kInt64: {
      int64_t v = 0;
      if (!ParseScaled(t.text, d.scale, v)) bad("not a number of scale " + std::to_string(-d.scale));
      if (d.elementType == kShort) {
        if (v < INT16_MIN || v > INT16_MAX) bad("out of range");
        Store<int16_t>(p, static_cast<int16_t>(v));
      } else if (d.elementType == kLong) {
        if (v < INT32_MIN || v > INT32_MAX) bad("out of range");
        Store<int32_t>(p, static_cast<int32_t>(v));
      } else {
        Store<int64_t>(p, v);
      }
      return;
    }
    case kFloat:
    case kDouble: {
      double v = 0;
      auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) bad("not a number");
      if (d.elementType == kFloat) Store<float>(p, static_cast<float>(v));
      else Store<double>(p, v);
      return;
    }
    case kDate: {
      size_t i = 0;
      ISC_DATE v;
      if (!ParseDate(t.text, i, v) || i != t.text.size()) bad("not a date YYYY-MM-DD");
      Store(p, v);
      return;
    }
    case kTime: {
      size_t i = 0;
      ISC_TIME v;
      if (!ParseTime(t.text, i, v) || i != t.text.size()) bad("not a time HH:MM:SS.FFFF");
      Store(p, v);
      return;
    }
    case kTimestamp: {
      size_t i = 0;
      ISC_TIMESTAMP v{};
      if (!ParseDate(t.text, i, v.timestamp_date)) bad("not a timestamp YYYY-MM-DD HH:MM:SS.FFFF");
      if (i < t.text.size()) {
        if (t.text[i++] != ' ' || !ParseTime(t.text, i, v.timestamp_time) || i != t.text.size())
          bad("not a timestamp YYYY-MM-DD HH:MM:SS.FFFF");
      }
      Store(p, v);
      return;
    }
    case kBoolean: {
      const std::string u = UpperCase(t.text);
      if (u != "TRUE" && u != "FALSE") bad("not TRUE or FALSE");
      *p = u == "TRUE" ? 1 : 0;
      return;
    }
    case kChar: {
      if (!t.quoted) bad("a text element is written between quotes");
      if (t.text.size() > d.length) bad("longer than the " + std::to_string(d.length) + " bytes of an element");
      std::memcpy(p, t.text.data(), t.text.size());
      std::memset(p + t.text.size(), ' ', d.length - t.text.size());
      return;
    }
    default: {
      if (!t.quoted) bad("a text element is written between quotes");
      if (t.text.size() > d.length) bad("longer than the " + std::to_string(d.length) + " bytes of an element");
      if (t.text.find('\0') != std::string::npos) bad("an array element cannot hold a NUL byte");
      std::memcpy(p, t.text.data(), t.text.size());
      p[t.text.size()] = 0;
      return;
    }
  }
}

std::string BoundsText(const std::vector<std::pair<int, int>>& bounds) {
  std::string out;
  for (const auto& [lo, hi] : bounds) out += (out.empty() ? "" : ", ") + std::to_string(lo) + ":" + std::to_string(hi);
  return "[" + out + "]";
}

}  // namespace

size_t TArrayDesc::ElementCount() const {
  size_t n = 1;
  for (const auto& [lo, hi] : bounds) n *= hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0;
  return n;
}

unsigned TArrayDesc::ElementSize() const {
  switch (elementType) {
    case kShort: return 2;
    case kLong:
    case kFloat:
    case kDate:
    case kTime: return 4;
    case kInt64:
    case kDouble:
    case kTimestamp: return 8;
    case kBoolean: return 1;
    case kChar:
    case kCString: return length;
    case kVarchar: return length + 2;
    default: return 0;
  }
}

std::string TArrayDesc::ElementTypeName() const {
  const std::string n = "(" + std::to_string(length) + ")";
  switch (elementType) {
    case kShort: return "SMALLINT";
    case kLong: return "INTEGER";
    case kInt64: return "BIGINT";
    case kFloat: return "FLOAT";
    case kDouble: return "DOUBLE PRECISION";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kBoolean: return "BOOLEAN";
    case kChar: return "CHAR" + n;
    case kVarchar: return "VARCHAR" + n;
    case kCString: return "CSTRING" + n;
    default: return "catalogue type " + std::to_string(elementType);
  }
}

const TArrayDesc& TArrayDescCache::Get(Connection* conn, ITransaction* tra, const std::string& relation,
                                       const std::string& field) {
  const auto key = std::make_pair(relation, field);
  if (auto it = cache_.find(key); it != cache_.end()) return *it->second;
  if (relation.empty() || field.empty())
    throw Exception("An array value needs the column it belongs to, and the statement names none");
  conn->Require();
  auto literal = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  const std::string sql =
      "select f.rdb$field_type, f.rdb$field_scale, f.rdb$field_length, d.rdb$lower_bound, d.rdb$upper_bound "
      "from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
      "join rdb$field_dimensions d on d.rdb$field_name = f.rdb$field_name "
      "where rf.rdb$relation_name = " +
      literal(relation) + " and rf.rdb$field_name = " + literal(field) + " order by d.rdb$dimension";
  Status st;
  IAttachment* att = conn->Attachment();
  Ref<IStatement> stmt(att->prepare(&st, tra, static_cast<unsigned>(sql.size()), sql.c_str(), 3, 0));
  Check(st, conn);
  // Every column read as a nullable 32-bit integer.
  Ref<IMetadataBuilder> b(Master()->getMetadataBuilder(&st, 5));
  Check(st, conn);
  for (unsigned i = 0; i < 5; ++i) {
    b->setType(&st, i, SQL_LONG | 1);
    b->setLength(&st, i, 4);
    b->setScale(&st, i, 0);
  }
  Check(st, conn);
  Ref<IMessageMetadata> out(b->getMetadata(&st));
  Check(st, conn);
  std::vector<unsigned char> buf(out->getMessageLength(&st));
  Check(st, conn);
  Ref<IResultSet> rs(stmt->openCursor(&st, tra, nullptr, nullptr, out.get(), 0));
  Check(st, conn);
  auto d = std::make_unique<TArrayDesc>();
  d->relation = relation;
  d->field = field;
  bool any = false;
  while (true) {
    const int rc = rs->fetchNext(&st, buf.data());
    Check(st, conn);
    if (rc != IStatus::RESULT_OK) break;
    int v[5];
    for (unsigned i = 0; i < 5; ++i) {
      v[i] = Load<int16_t>(buf.data() + out->getNullOffset(&st, i))
                 ? 0
                 : Load<int32_t>(buf.data() + out->getOffset(&st, i));
    }
    Check(st, conn);
    d->elementType = v[0];
    d->scale = v[1];
    d->length = static_cast<unsigned>(v[2]);
    d->bounds.emplace_back(v[3], v[4]);
    any = true;
  }
  if (!rs.Finish(st, [](IResultSet* r, CheckStatusWrapper* s) { r->close(s); })) Check(st, conn);
  if (!any) throw Exception("The catalogue has no array column " + relation + "." + field);
  if (d->bounds.size() > 16) Refuse(*d, "has more than 16 dimensions");
  if (d->ElementCount() > kMaxElements) Refuse(*d, "has more elements than the provider carries");
  if (d->ElementSize() == 0)
    Refuse(*d, "has elements of a type the provider cannot carry (" + d->ElementTypeName() + ")");
  const TArrayDesc& ref = *d;
  cache_.emplace(key, std::move(d));
  return ref;
}

std::string ArrayTextOf(const TArrayDesc& d, const unsigned char* slice, size_t length) {
  const size_t n = d.ElementCount(), size = d.ElementSize();
  if (length < n * size) Refuse(d, "came back shorter than its elements");
  std::string out = "ARRAY" + BoundsText(d.bounds) + "(";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += ElementText(d, slice + i * size);
  }
  return out + ")";
}

std::vector<unsigned char> ArraySliceOf(const TArrayDesc& d, const std::string& text) {
  std::vector<std::pair<int, int>> bounds;
  std::vector<TElementToken> elements;
  TArrayParser(d, text).Parse(bounds, elements);
  if (bounds != d.bounds) Refuse(d, "has the bounds " + BoundsText(d.bounds) + ", and the value " + BoundsText(bounds));
  const size_t n = d.ElementCount(), size = d.ElementSize();
  if (elements.size() != n)
    Refuse(d, "has " + std::to_string(n) + " elements, and the value " + std::to_string(elements.size()));
  std::vector<unsigned char> slice(n * size, 0);
  for (size_t i = 0; i < n; ++i) PutElement(d, i, elements[i], slice.data() + i * size);
  return slice;
}

std::string ReadArrayText(Connection* conn, ITransaction* tra, const TArrayDesc& d, const unsigned char* arrayId) {
  conn->Require();
  const std::vector<unsigned char> sdl = Sdl(d);
  std::vector<unsigned char> slice(d.ElementCount() * d.ElementSize());
  ISC_QUAD id;
  std::memcpy(&id, arrayId, sizeof id);
  Status st;
  const int got = conn->Attachment()->getSlice(&st, tra, &id, static_cast<unsigned>(sdl.size()), sdl.data(), 0, nullptr,
                                               static_cast<int>(slice.size()), slice.data());
  Check(st, conn);
  return ArrayTextOf(d, slice.data(), got < 0 ? 0 : static_cast<size_t>(got));
}

ISC_QUAD WriteArrayText(Connection* conn, ITransaction* tra, const TArrayDesc& d, const std::string& text) {
  std::vector<unsigned char> slice = ArraySliceOf(d, text);
  conn->Require();
  const std::vector<unsigned char> sdl = Sdl(d);
  ISC_QUAD id{};
  Status st;
  conn->Attachment()->putSlice(&st, tra, &id, static_cast<unsigned>(sdl.size()), sdl.data(), 0, nullptr,
                               static_cast<int>(slice.size()), slice.data());
  Check(st, conn);
  return id;
}

}  // namespace replidex::fbclient
