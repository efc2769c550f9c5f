#include <replidex/Platform/SqlLex.h>

#include <replidex/Platform/Variant.h>

namespace replidex {

namespace sqllex {

namespace {
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool IsIdentifierChar(char c) { return IsMacroNameChar(c) || c == '$'; }

bool IsMacroNameChar(char c) { return IsAsciiLetter(c) || IsDigit(c) || c == '_'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(const std::string& s, size_t& i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
}

bool ReadIdentifier(const std::string& s, size_t& i, std::string* name) {
  size_t j = i;
  if (j >= s.size() || !IsAsciiLetter(s[j])) return false;
  while (j < s.size() && IsIdentifierChar(s[j])) ++j;
  if (name) *name = s.substr(i, j - i);
  i = j;
  return true;
}

bool ReadQuoted(const std::string& s, size_t& i, char quote, std::string* text) {
  if (i >= s.size() || s[i] != quote) return false;
  std::string out;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != quote) {
      if (text) out += s[j];
      continue;
    }
    if (j + 1 < s.size() && s[j + 1] == quote) {
      if (text) out += quote;
      ++j;
      continue;
    }
    i = j + 1;
    if (text) *text = std::move(out);
    return true;
  }
  return false;
}

bool ReadNumber(const std::string& s, size_t& i) {
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  size_t digits = 0;
  while (j < s.size() && IsDigit(s[j])) ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && IsDigit(s[j])) ++j, ++digits;
  }
  if (digits == 0) return false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t exponent = 0;
    while (k < s.size() && IsDigit(s[k])) ++k, ++exponent;
    if (exponent == 0) return false;
    j = k;
  }
  if (j < s.size() && IsIdentifierChar(s[j])) return false;
  i = j;
  return true;
}

bool ReadLiteral(const std::string& s, size_t& i) {
  if (i < s.size() && s[i] == '\'') return ReadQuoted(s, i, '\'');
  const bool null = s.size() - i >= 4 && UpperCase(s.substr(i, 4)) == "NULL";
  if (null && (i + 4 == s.size() || !IsIdentifierChar(s[i + 4]))) {
    i += 4;
    return true;
  }
  size_t j = i;
  if (!ReadNumber(s, j)) return false;
  static const std::string power = " * power(2e0, ";
  if (s.compare(j, power.size(), power) == 0) {
    size_t k = j + power.size();
    if (!ReadNumber(s, k) || k >= s.size() || s[k] != ')') return false;
    j = k + 1;
  }
  i = j;
  return true;
}

bool IsCommentStart(const std::string& s, size_t i) {
  return i + 1 < s.size() && ((s[i] == '-' && s[i + 1] == '-') || (s[i] == '/' && s[i + 1] == '*'));
}

}  // namespace sqllex

using namespace sqllex;

bool IsPlainIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsIdentifierChar(c)) return false;
  return true;
}

bool IsWrapperStatement(const std::string& statement) {
  static const std::string prefix = "EXECUTE PROCEDURE ";
  const std::string s = Trim(statement);
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  const size_t nameStart = i;
  while (i < s.size() && IsIdentifierChar(s[i])) ++i;
  if (i == nameStart) return false;
  SkipBlanks(s, i);
  if (i == s.size()) return true;
  if (s[i] != '(') return false;
  ++i;
  SkipBlanks(s, i);
  if (i < s.size() && s[i] == ')') return i + 1 == s.size();
  while (true) {
    SkipBlanks(s, i);
    if (!ReadLiteral(s, i)) return false;
    SkipBlanks(s, i);
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == ')') return i + 1 == s.size();
    return false;
  }
}

bool IsSingleExpression(const std::string& expr) {
  static const char* const clauses[] = {"FROM", "UNION", "WHERE", "AS",   "ORDER", "GROUP",     "HAVING", "ROWS",
                                        "INTO", "PLAN",  "FOR",   "WITH", "JOIN",  "RETURNING", "FETCH",  "OFFSET"};
  int depth = 0;
  size_t i = 0;
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '\'' || c == '"') {
      // A quote right after a name is another literal syntax of the engine
      // (q'{...}', N'...', _charset'...', X'...'), which ends elsewhere than
      // a plain literal: the text after it could be read as SQL.
      if (i > 0 && IsIdentifierChar(expr[i - 1])) return false;
      if (!ReadQuoted(expr, i, c)) return false;
      continue;
    }
    if (c == ';') return false;
    if (IsCommentStart(expr, i)) return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
    if (c == ',' && depth == 0) return false;
    if (IsIdentifierChar(c)) {
      const size_t start = i;
      while (i < expr.size() && IsIdentifierChar(expr[i])) ++i;
      if (depth == 0) {
        const std::string word = UpperCase(expr.substr(start, i - start));
        for (const char* clause : clauses)
          if (word == clause) return false;
      }
      continue;
    }
    ++i;
  }
  return depth == 0 && !Trim(expr).empty();
}

}  // namespace replidex
