// Named parameter scan: ":name" outside literals, quoted identifiers and
// comments becomes "?".
#include <replidex/firebird/FbProvider.h>

namespace replidex {

namespace {
bool IsParamStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsParamChar(char c) { return IsParamStart(c) || (c >= '0' && c <= '9') || c == '$'; }
}  // namespace

// One pass copies the text and swaps each parameter for a marker. `names` gets an entry per
// marker, repeats included: "a = :x or b = :x" gives "a = ? or b = ?" and {x, x}, so values can be
// matched to markers by position.
std::string ConvertNamedParams(const std::string& sql, std::vector<std::string>& names) {
  names.clear();
  std::string out;
  out.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Literal or quoted identifier; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      if (j > n) j = n;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string::npos ? n : j + 1;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string::npos ? n : j + 2;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == ':' && i + 1 < n && IsParamStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsParamChar(sql[j])) ++j;
      names.push_back(sql.substr(i + 1, j - i - 1));
      out += '?';
      i = j;
    } else {
      // A colon before anything but a letter or '_' lands here and stays, as in "a[1:2]".
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace replidex
