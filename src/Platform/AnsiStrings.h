// Text comparison and 8/16-bit conversion for Windows-1252 text.
//
// The collation is a fixed table, so results never depend on the machine's
// locale. It compares in three levels, like the Windows word-free sort:
//   1. base characters: controls < blanks, punctuation and symbols (in byte
//      order) < digits < letters; a letter with a diacritic has the weight of
//      its base letter (e/é/è/ê/ë, c/ç, n/ñ, ...); æ, ð, œ, ß and þ sort right
//      after a, d, o, s and z; ¹ ² ³ count as the digits 1 2 3;
//   2. diacritics (plain before marked);
//   3. case, lower before upper (only when case matters).
// When case matters, texts equal on all three levels are ordered by their
// bytes, so only identical texts compare equal. Ignoring case, "A" and "a"
// are equal while "e" and "é" are not.
#pragma once

#include <cstddef>
#include <string>

namespace replidex {

// Negative, zero or positive as a sorts before, with or after b.
int AnsiCompareStr(const std::string& a, const std::string& b);
int AnsiCompareText(const std::string& a, const std::string& b);
int AnsiCompareBuf(const char* a, size_t na, const char* b, size_t nb, bool ignoreCase);

// Windows-1252 bytes to UTF-16 code units and back; a code unit without a
// Windows-1252 form becomes '?'.
std::u16string AnsiToWide(const std::string& s);
std::string WideToAnsi(const std::u16string& s);
std::string WideToAnsi(const char16_t* s, size_t n);

}  // namespace replidex
