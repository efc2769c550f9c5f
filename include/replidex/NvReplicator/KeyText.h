// The text the engine writes for a column's value when it turns it into a
// string, as the capture triggers do when they log a key or a reference
// value, and the form in which the log compares such texts: two texts the
// engine takes for the same value (a CHAR padded or not, a timestamp in the
// formats of the two dialects) compare equal.
#pragma once

#include <string>

namespace replidex {

// A column's type as the catalogue describes it (rdb$fields).
struct TNvColumnType {
  int fieldType = 0;   // rdb$field_type
  int scale = 0;       // rdb$field_scale, 0 or negative
  int charLength = 0;  // rdb$character_length of a CHAR or VARCHAR
};

// How the characters of a logged text are counted: one byte each, as UTF-8,
// or not at all (another multi-byte character set).
enum class TNvTextCount { Bytes, Utf8, Unknown };

// The type as SQL writes it ("INTEGER", "NUMERIC(18, 2)", "CHAR(5)").
std::string ColumnTypeName(const TNvColumnType& type);

// Whether `text` is what the engine writes for a value of `type` in a
// database of `dialect` (1 or 3) into a text of at most `logChars`
// characters. On success `key` receives the comparison form; otherwise
// `why` says what is wrong, without quoting the text ("is not the text of a
// value of type INTEGER").
bool CanonicalKeyText(const TNvColumnType& type, int dialect, TNvTextCount count, int logChars, const std::string& text,
                      std::string& key, std::string& why);

// Whether CanonicalKeyText knows the texts of the type.
bool KnownKeyType(const TNvColumnType& type);

// The characters of `text` counted as `count` says; -1 for Unknown or a
// text that is not valid UTF-8 when counted as UTF-8.
long CountCharacters(const std::string& text, TNvTextCount count);

}  // namespace replidex
