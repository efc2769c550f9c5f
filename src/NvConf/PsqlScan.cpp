#include "NvConf/PsqlScan.h"

#include <cctype>
#include <vector>

namespace replidex::psql {

namespace {

struct TToken {
  enum Kind { Word, Quoted, Text, Other } kind = Other;
  std::string text;  // a Word in upper case; a Quoted identifier as written; a Text's value
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::vector<TToken> Tokens(const std::string& s) {
  std::vector<TToken> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 2;
    } else if (c == '\'' || c == '"') {
      TToken t;
      t.kind = c == '\'' ? TToken::Text : TToken::Quoted;
      ++i;
      while (i < s.size()) {
        if (s[i] == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {
            t.text += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += s[i++];
      }
      out.push_back(std::move(t));
    } else if (IsNameChar(c)) {
      TToken t;
      t.kind = TToken::Word;
      while (i < s.size() && IsNameChar(s[i]))
        t.text += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
      out.push_back(std::move(t));
    } else {
      out.push_back({TToken::Other, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

}  // namespace

TPsqlEffects ScanPsql(const std::string& source) {
  TPsqlEffects e;
  const std::vector<TToken> t = Tokens(source);
  auto word = [&](size_t i, const char* w) { return i < t.size() && t[i].kind == TToken::Word && t[i].text == w; };
  auto other = [&](size_t i, char c) { return i < t.size() && t[i].kind == TToken::Other && t[i].text[0] == c; };
  // A name at i (a plain word or a quoted identifier); empty otherwise.
  auto name = [&](size_t i) -> std::string {
    if (i < t.size() && (t[i].kind == TToken::Word || t[i].kind == TToken::Quoted)) return t[i].text;
    return "";
  };
  auto write = [&](const std::string& table, std::initializer_list<const char*> verbs) {
    if (table.empty()) return;
    for (const char* v : verbs) e.writes[table].insert(v);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    // A variable or a parameter (:NAME) is no keyword.
    if (i > 0 && other(i - 1, ':')) continue;
    if (t[i].kind != TToken::Word) continue;
    const std::string& w = t[i].text;
    if (w == "INSERT" && word(i + 1, "INTO")) {
      const bool orInsert = i >= 2 && word(i - 1, "OR") && word(i - 2, "UPDATE");
      if (orInsert) write(name(i + 2), {"INSERT", "UPDATE"});
      else write(name(i + 2), {"INSERT"});
    } else if (w == "UPDATE" && !word(i + 1, "OR") && !word(i + 1, "OF") && !(i > 0 && word(i - 1, "FOR"))) {
      // UPDATE T [alias] SET ...
      if (!word(i + 1, "SET") && (word(i + 2, "SET") || word(i + 3, "SET") || word(i + 4, "SET")))
        write(name(i + 1), {"UPDATE"});
    } else if (w == "DELETE" && word(i + 1, "FROM")) {
      write(name(i + 2), {"DELETE"});
    } else if (w == "MERGE" && word(i + 1, "INTO")) {
      write(name(i + 2), {"INSERT", "UPDATE", "DELETE"});
    } else if (w == "EXECUTE" && word(i + 1, "PROCEDURE")) {
      if (const std::string p = name(i + 2); !p.empty()) e.calls.insert(p);
    } else if (w == "EXECUTE" && word(i + 1, "STATEMENT")) {
      e.executesStatements = true;
    } else if ((w == "FROM" || w == "JOIN") && other(i + 2, '(')) {
      if (const std::string p = name(i + 1); !p.empty()) e.calls.insert(p);
    } else if (w == "EXCEPTION") {
      if (const std::string x = name(i + 1); !x.empty()) e.exceptions.insert(x);
    } else if (w == "GEN_ID" && other(i + 1, '(')) {
      if (const std::string g = name(i + 2); !g.empty()) e.generators.insert(g);
    } else if (w == "NEXT" && word(i + 1, "VALUE") && word(i + 2, "FOR")) {
      if (const std::string g = name(i + 3); !g.empty()) e.generators.insert(g);
    } else if (w == "POST_EVENT") {
      e.postsEvents = true;
    } else if (w == "SUSPEND") {
      e.suspends = true;
    } else if (w == "RDB$GET_CONTEXT" && other(i + 1, '(') && i + 5 < t.size() && t[i + 2].kind == TToken::Text &&
               t[i + 2].text == "USER_SESSION" && other(i + 3, ',') && t[i + 4].kind == TToken::Text &&
               t[i + 4].text == "REPLIDEX") {
      e.testsReplication = true;
    } else if (w == "NEW" && other(i + 1, '.') && other(i + 3, '=')) {
      // An assignment starts a statement; NEW.C = ... elsewhere compares.
      const bool starts = i == 0 || other(i - 1, ';') || word(i - 1, "BEGIN") || word(i - 1, "THEN") ||
                          word(i - 1, "ELSE") || word(i - 1, "DO") || word(i - 1, "AS");
      if (!starts) continue;
      // NEW.C = GEN_ID(G, n) or NEW.C = NEXT VALUE FOR G
      const std::string column = name(i + 2);
      if (!column.empty()) e.assignsNew.insert(column);
      std::string generator;
      if (word(i + 4, "GEN_ID") && other(i + 5, '(')) generator = name(i + 6);
      else if (word(i + 4, "NEXT") && word(i + 5, "VALUE") && word(i + 6, "FOR")) generator = name(i + 7);
      if (!column.empty() && !generator.empty()) e.keysFromGenerators[column] = generator;
    }
  }
  return e;
}

}  // namespace replidex::psql
