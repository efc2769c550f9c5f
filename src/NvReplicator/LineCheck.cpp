#include <replidex/NvReplicator/LineCheck.h>

#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

using sqllex::IsBlank;
using sqllex::IsIdentifierChar;
using sqllex::ReadQuoted;

// The arguments of a call whose "(" is at `open`, split at the commas outside
// literals and parentheses, each trimmed; false when the list does not close.
bool SplitArguments(const std::string& s, size_t open, std::vector<std::string>& args) {
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = open + 1; i < s.size();) {
    const char c = s[i];
    if (c == '\'') {
      if (!ReadQuoted(s, i)) return false;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) {
      args.push_back(Trim(s.substr(start, i - start)));
      return true;
    }
    if (c == ',' && depth == 0) {
      args.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
    ++i;
  }
  return false;
}

// A name argument of a log call: a literal gives its text, null nothing;
// false for anything else.
bool NameArgument(const std::string& arg, std::string& name) {
  if (UpperCase(arg) == "NULL") {
    name.clear();
    return true;
  }
  size_t end = 0;
  return ReadQuoted(arg, end, '\'', &name) && end == arg.size();
}

// The arguments of RPL$GENERATE_LOG by position, as the schema declares them:
// PKn_NAME, PKn_VALUE, PKn_GEN for each key and GENn_NAME, GENn_VALUE for
// each generated value.
enum TLogArgument : size_t {
  laTableName = 0,
  laPk1Name = 1,
  laGen1Name = 10,
  laPk1Value = 2,
  laRefField = 16,
  laPriority = 18,
  laProcedureStatement = 19,
  laCount = 20,
};
constexpr size_t kKeyArguments = 3;
constexpr size_t kGenArguments = 2;

// The column position (0-5: PK1_GEN..PK3_GEN, GEN1_VALUE..GEN3_VALUE) of a
// trigger variable that receives an evaluated expression, or -1.
int ExpressionPosition(const std::string& variable) {
  const std::string v = UpperCase(variable);
  // The old and new variables share a position: OLDPK2GEN and PK2GEN both give 1, GEN3VALUE gives
  // 5.
  for (int n = 1; n <= 3; ++n) {
    const std::string d = std::to_string(n);
    if (v == "PK" + d + "GEN" || v == "OLDPK" + d + "GEN") return n - 1;
    if (v == "GEN" + d + "VALUE" || v == "GEN" + d + "OLDVALUE") return n + 2;
  }
  return -1;
}

}  // namespace

std::string WithoutComments(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t j = i;
      if (!ReadQuoted(sql, j, c)) {
        out += sql.substr(i);
        break;
      }
      out += sql.substr(i, j - i);
      i = j;
    } else if (sqllex::IsCommentStart(sql, i)) {
      const bool line = sql[i] == '-';
      const size_t end = line ? sql.find('\n', i) : sql.find("*/", i + 2);
      out += ' ';
      i = end == std::string::npos ? sql.size() : end + (line ? 0 : 2);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// A PRIORITY argument: null, or an integer literal.
bool PriorityArgument(const std::string& arg, std::optional<int>& priority) {
  if (UpperCase(arg) == "NULL") {
    priority.reset();
    return true;
  }
  const size_t start = !arg.empty() && arg[0] == '-' ? 1 : 0;
  if (arg.size() == start || arg.size() - start > 9) return false;
  for (size_t i = start; i < arg.size(); ++i)
    if (arg[i] < '0' || arg[i] > '9') return false;
  priority = std::stoi(arg);
  return true;
}

// The argument lists of the RPL$GENERATE_LOG calls of a text without comments.
std::vector<std::vector<std::string>> LogCalls(const std::string& text) {
  static const std::string head = "EXECUTE PROCEDURE RPL$GENERATE_LOG";
  const std::string upper = UpperCase(text);
  std::vector<std::vector<std::string>> calls;
  for (size_t at = upper.find(head); at != std::string::npos; at = upper.find(head, at + head.size())) {
    size_t open = at + head.size();
    while (open < upper.size() && IsBlank(upper[open])) ++open;
    if (open >= upper.size() || upper[open] != '(') continue;
    std::vector<std::string> args;
    if (SplitArguments(text, open, args) && args.size() == laCount) calls.push_back(std::move(args));
  }
  return calls;
}

bool IsVariable(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != ':') return false;
  for (size_t i = 1; i < arg.size(); ++i)
    if (!IsIdentifierChar(arg[i])) return false;
  return true;
}

}  // namespace

std::vector<TNvCaptureCall> CaptureCalls(const std::string& triggerSource) {
  std::vector<TNvCaptureCall> calls;
  for (const auto& args : LogCalls(WithoutComments(triggerSource))) {
    TNvCaptureCall call;
    bool ok = NameArgument(args[laTableName], call.table) && !call.table.empty();
    for (size_t n = 0; n < confsql::kKeyColumns && ok; ++n)
      ok = NameArgument(args[laPk1Name + kKeyArguments * n], call.pkNames[n]);
    for (size_t n = 0; n < confsql::kKeyColumns && ok; ++n)
      ok = NameArgument(args[laGen1Name + kGenArguments * n], call.genNames[n]);
    ok = ok && NameArgument(args[laRefField], call.refField);
    ok = ok && PriorityArgument(args[laPriority], call.priority);
    // A row change logs no statement; a wrapper's call does.
    ok = ok && UpperCase(args[laProcedureStatement]) == "NULL";
    if (ok) calls.push_back(call);
  }
  return calls;
}

void AddCaptureExpressions(const std::string& triggerSource, TNvTableCapture& capture) {
  static const std::string head = "RPL$QUOTE_STR(";
  static const std::string tail = ") INTO :QUOTEDVALUE;";
  const std::string text = WithoutComments(triggerSource);
  const std::string upper = UpperCase(text);
  for (size_t at = upper.find(head); at != std::string::npos; at = upper.find(head, at + head.size())) {
    const size_t start = at + head.size();
    const size_t end = upper.find(tail, start);
    if (end == std::string::npos) break;
    const std::string expr = Trim(text.substr(start, end - start));
    // The variable that receives it: "<variable> = :QuotedValue;".
    size_t i = end + tail.size();
    while (i < upper.size() && IsBlank(upper[i])) ++i;
    const size_t nameStart = i;
    while (i < upper.size() && IsIdentifierChar(upper[i])) ++i;
    const int position = ExpressionPosition(upper.substr(nameStart, i - nameStart));
    if (position < 0 || UpperCase(expr) == "NULL") continue;
    if (auto tmpl = confsql::GeneratorTemplate(expr)) capture.templates[position].push_back(std::move(*tmpl));
    else capture.unreadable[position] = true;
  }
}

bool ReadWrapper(const std::string& procedureSource, const std::string& base, TNvWrapperCapture& wrapper) {
  const std::string text = WithoutComments(procedureSource);
  const std::string upper = UpperCase(text);
  // The statement it builds calls the wrapper itself.
  const std::string own = "'EXECUTE PROCEDURE " + UpperCase(base);
  const size_t stmt = upper.find(own);
  if (stmt == std::string::npos) return false;
  const size_t next = stmt + own.size();
  if (next < upper.size() && IsIdentifierChar(upper[next])) return false;
  // Its one log call: the procedure's name, its call number, a priority and
  // the statement, every other argument null.
  const auto calls = LogCalls(text);
  if (calls.size() != 1) return false;
  const auto& args = calls[0];
  std::string procedure;
  if (!NameArgument(args[laTableName], procedure) || procedure.empty()) return false;
  if (!IsVariable(args[laPk1Value]) || !IsVariable(args[laProcedureStatement])) return false;
  for (size_t a = 0; a < laCount; ++a) {
    if (a == laTableName || a == laPk1Value || a == laPriority || a == laProcedureStatement) continue;
    if (UpperCase(args[a]) != "NULL") return false;
  }
  std::optional<int> priority;
  if (!PriorityArgument(args[laPriority], priority)) return false;
  wrapper.wrapper = true;
  wrapper.procedure = procedure;
  wrapper.priority = priority;
  return true;
}

bool IsSchemaObject(const std::string& name) {
  const std::string n = Trim(name);
  // The cast relies on the enumerators running from 0 without gaps up to the count.
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    if (SameText(n, confsql::SchemaObjectName(static_cast<confsql::TNvSchemaObject>(i)))) return true;
  return false;
}

bool IsReplicationTable(const std::string& name) {
  const std::string n = UpperCase(Trim(name));
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test. Names beginning with RPL$ count even if they are not in the schema list.
  return IsSchemaObject(n) || n.rfind("RPL$", 0) == 0;
}

std::string RefusalMessage(const std::string& table, bool procedure, const std::string& refusal) {
  return std::string("The log line of ") + (procedure ? "procedure " : "table ") + table + " was refused: " + refusal +
         "!";
}

}  // namespace replidex
