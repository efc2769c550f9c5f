// JSON text for the tool's machine-readable outputs.
#pragma once

#include <string>

namespace replidex::cli {

// The text as a JSON string literal, quotes included. Quotes, backslashes and
// control characters (C0 and DEL) are escaped; well-formed UTF-8 is kept as
// it is; every byte that is not part of a well-formed UTF-8 sequence (text in
// a single-byte character set, such as Windows-1252) is written as \u00XX,
// the byte's value as a code point, so the document is always valid UTF-8.
std::string JsonString(const std::string& text);
// The text as a JSON string literal with every byte outside printable ASCII
// written as \u00XX (the byte's value as a code point), UTF-8 or not; the form
// of the compare, load and conflicts documents.
std::string JsonBytes(const std::string& text);
// Layout versions of the documents of compare --json and conflicts --json
// (docs/compare.schema.json, docs/conflicts.schema.json): a member added,
// changed or gone makes a new version.
inline constexpr int kCompareJsonVersion = 1;
inline constexpr int kConflictsJsonVersion = 2;

// A JSON string, or null when `present` is false.
std::string JsonStringOrNull(const std::string& text, bool present);

}  // namespace replidex::cli
