#include "Platform/AnsiStrings.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace replidex {

namespace {

// The weights of one byte. A later field matters only when the earlier ones tie over the whole
// text, not just at one position.
struct Weights {
  uint16_t primary;
  uint8_t secondary;
  uint8_t tertiary;  // 0 lower or caseless, 1 upper
};

// Unicode code points of 0x80..0x9F in Windows-1252 (0 where undefined).
constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

class Collation {
 public:
  Collation() {
    for (int b = 0; b < 256; ++b) w_[b] = {static_cast<uint16_t>(0x100 + b), 0, 0};  // symbols
    for (int b = 0; b < 0x20; ++b) w_[b] = {static_cast<uint16_t>(b), 0, 0};
    w_[0x7F] = {0x20, 0, 0};
    for (int d = 0; d < 10; ++d) w_['0' + d] = {static_cast<uint16_t>(0x300 + d), 0, 0};
    w_[0xB9] = {0x301, 1, 0};
    w_[0xB2] = {0x302, 1, 0};
    w_[0xB3] = {0x303, 1, 0};
    for (int l = 0; l < 26; ++l) {
      Letter('a' + l, l, 0, 0);
      Letter('A' + l, l, 0, 1);
    }
    // Diacritics: 1 acute, 2 grave, 3 circumflex, 4 tilde, 5 diaeresis,
    // 6 ring, 7 cedilla, 8 stroke, 9 caron, 10 ordinal indicator.
    const struct {
      unsigned char upper;
      char base;
      uint8_t mark;
    } marked[] = {{0xC0, 'a', 2}, {0xC1, 'a', 1}, {0xC2, 'a', 3}, {0xC3, 'a', 4}, {0xC4, 'a', 5}, {0xC5, 'a', 6},
                  {0xC7, 'c', 7}, {0xC8, 'e', 2}, {0xC9, 'e', 1}, {0xCA, 'e', 3}, {0xCB, 'e', 5}, {0xCC, 'i', 2},
                  {0xCD, 'i', 1}, {0xCE, 'i', 3}, {0xCF, 'i', 5}, {0xD1, 'n', 4}, {0xD2, 'o', 2}, {0xD3, 'o', 1},
                  {0xD4, 'o', 3}, {0xD5, 'o', 4}, {0xD6, 'o', 5}, {0xD8, 'o', 8}, {0xD9, 'u', 2}, {0xDA, 'u', 1},
                  {0xDB, 'u', 3}, {0xDC, 'u', 5}, {0xDD, 'y', 1}};
    for (const auto& m : marked) {
      Letter(m.upper, m.base - 'a', m.mark, 1);
      Letter(m.upper + 0x20, m.base - 'a', m.mark, 0);
    }
    Letter(0xFF, 'y' - 'a', 5, 0);
    Letter(0x9F, 'y' - 'a', 5, 1);
    Letter(0x8A, 's' - 'a', 9, 1);
    Letter(0x9A, 's' - 'a', 9, 0);
    Letter(0x8E, 'z' - 'a', 9, 1);
    Letter(0x9E, 'z' - 'a', 9, 0);
    Letter(0x83, 'f' - 'a', 8, 0);
    Letter(0xAA, 0, 10, 0);
    Letter(0xBA, 'o' - 'a', 10, 0);
    // Letters of their own, right after a base letter.
    Extra(0xC6, 0, 1);
    Extra(0xE6, 0, 0);
    Extra(0xD0, 'd' - 'a', 1);
    Extra(0xF0, 'd' - 'a', 0);
    Extra(0x8C, 'o' - 'a', 1);
    Extra(0x9C, 'o' - 'a', 0);
    Extra(0xDF, 's' - 'a', 0);
    Extra(0xDE, 'z' - 'a', 1);
    Extra(0xFE, 'z' - 'a', 0);
  }
  const Weights& operator[](unsigned char b) const { return w_[b]; }

 private:
  // Base letters are two apart, which leaves the odd weight after each for Extra: a is 0x400, æ
  // 0x401 and b 0x402.
  void Letter(int byte, int letter, uint8_t mark, uint8_t upper) {
    w_[byte] = {static_cast<uint16_t>(0x400 + letter * 2), mark, upper};
  }
  void Extra(int byte, int letter, uint8_t upper) {
    w_[byte] = {static_cast<uint16_t>(0x400 + letter * 2 + 1), 0, upper};
  }
  std::array<Weights, 256> w_{};
};

const Collation& Table() {
  static const Collation table;
  return table;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

// Each level runs over the whole text before the next one starts. "cote" and "côte" tie on primary
// weights, then o (0) against ô (3) gives -1. Length is decided right after the primary level, so
// "é" sorts before "ea" although it carries a mark.
int AnsiCompareBuf(const char* a, size_t na, const char* b, size_t nb, bool ignoreCase) {
  const Collation& t = Table();
  const auto* ua = reinterpret_cast<const unsigned char*>(a);
  const auto* ub = reinterpret_cast<const unsigned char*>(b);
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    int d = int(t[ua[i]].primary) - int(t[ub[i]].primary);
    if (d) return Sign(d);
  }
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = 0; i < n; ++i) {
    int d = int(t[ua[i]].secondary) - int(t[ub[i]].secondary);
    if (d) return Sign(d);
  }
  if (ignoreCase) return 0;
  for (size_t i = 0; i < n; ++i) {
    int d = int(t[ua[i]].tertiary) - int(t[ub[i]].tertiary);
    if (d) return Sign(d);
  }
  // With n zero the pointers may be null, which memcmp does not accept, so two empty texts return
  // 0 without the call.
  return n ? Sign(std::memcmp(a, b, n)) : 0;
}

int AnsiCompareStr(const std::string& a, const std::string& b) {
  return AnsiCompareBuf(a.data(), a.size(), b.data(), b.size(), false);
}

int AnsiCompareText(const std::string& a, const std::string& b) {
  return AnsiCompareBuf(a.data(), a.size(), b.data(), b.size(), true);
}

std::u16string AnsiToWide(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 && c < 0xA0) out.push_back(kHigh[c - 0x80] ? kHigh[c - 0x80] : char16_t(c));
    else out.push_back(char16_t(c));
  }
  return out;
}

std::string WideToAnsi(const char16_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char16_t u = s[i];
    // These code units have the same value in Windows-1252. Zero is handled here too, so it cannot
    // match an empty kHigh entry below.
    if (u < 0x80 || (u >= 0xA0 && u < 0x100)) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k)
      if (kHigh[k] == u || (kHigh[k] == 0 && u == 0x80 + k)) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    out.push_back(mapped);
  }
  return out;
}

std::string WideToAnsi(const std::u16string& s) { return WideToAnsi(s.data(), s.size()); }

}  // namespace replidex
