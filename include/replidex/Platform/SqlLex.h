// The lexing of SQL text that the configuration and the replicator check
// before they paste it into a statement: identifier and macro-name
// characters, blanks, quoted tokens, literals and numbers, and the checks
// built from them. Everything is ASCII: a byte of 0x80 or above is never part
// of a name or a number, so a non-ASCII character ends a name and a name
// holding one is not plain.
#pragma once

#include <cstddef>
#include <string>

namespace replidex {

namespace sqllex {

// A character of an unquoted identifier: an ASCII letter, digit, '_' or '$'.
bool IsIdentifierChar(char c);
// A character of a macro name in a query's text ("%name", see ScanMacros):
// an ASCII letter, digit or '_'. Unlike an identifier, no '$': the scanner
// ends a name there, so a column whose name holds one needs another macro name.
bool IsMacroNameChar(char c);
// Space, tab, carriage return or line feed.
bool IsBlank(char c);
// Moves i past the blanks starting there.
void SkipBlanks(const std::string& s, size_t& i);

// An identifier starting with an ASCII letter at i, then identifier
// characters; i ends after it and `name` (when given) receives it.
bool ReadIdentifier(const std::string& s, size_t& i, std::string* name = nullptr);
// A token delimited by `quote` at i: a literal ('...') or a quoted identifier
// ("..."), in which a doubled quote stands for one. i ends after the closing
// quote and `text` (when given) receives the content with the doubled quotes
// made single. False, i unchanged, when there is no quote at i or it does not close.
bool ReadQuoted(const std::string& s, size_t& i, char quote = '\'', std::string* text = nullptr);
// A number: [+-] digits [. digits] [e [+-] digits], or [+-] . digits ...,
// not followed by an identifier character; i ends after it.
bool ReadNumber(const std::string& s, size_t& i);
// A literal: a quoted text, NULL (any letter case) or a number, and the
// exact text a wrapper writes for a floating value, "M * power(2e0, Q)";
// i ends after it.
bool ReadLiteral(const std::string& s, size_t& i);
// True when a comment ("--" or "/*") starts at i.
bool IsCommentStart(const std::string& s, size_t i);

}  // namespace sqllex

// True when the text is a plain identifier: ASCII letters, digits, '_' and '$'.
bool IsPlainIdentifier(const std::string& name);
// True when the text has the form the procedure wrappers log:
// EXECUTE PROCEDURE name, optionally followed by a list of literal arguments.
bool IsWrapperStatement(const std::string& statement);
// True when the text is one scalar SQL expression that cannot change the
// statement it is pasted into (no top-level clause keyword, comma,
// terminator or comment, balanced parentheses and quotes).
bool IsSingleExpression(const std::string& expr);

}  // namespace replidex
