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
  laRefField = 16,
  laProcedureStatement = 19,
  laCount = 20,
};
constexpr size_t kKeyArguments = 3;
constexpr size_t kGenArguments = 2;

// The column position (0-5: PK1_GEN..PK3_GEN, GEN1_VALUE..GEN3_VALUE) of a
// trigger variable that receives an evaluated expression, or -1.
int ExpressionPosition(const std::string& variable) {
  const std::string v = UpperCase(variable);
  for (int n = 1; n <= 3; ++n) {
    const std::string d = std::to_string(n);
    if (v == "PK" + d + "GEN" || v == "OLDPK" + d + "GEN") return n - 1;
    if (v == "GEN" + d + "VALUE" || v == "GEN" + d + "OLDVALUE") return n + 2;
  }
  return -1;
}

}  // namespace

std::vector<TNvCaptureCall> CaptureCalls(const std::string& triggerSource) {
  static const std::string head = "EXECUTE PROCEDURE RPL$GENERATE_LOG";
  const std::string upper = UpperCase(triggerSource);
  std::vector<TNvCaptureCall> calls;
  for (size_t at = upper.find(head); at != std::string::npos; at = upper.find(head, at + head.size())) {
    size_t open = at + head.size();
    while (open < upper.size() && IsBlank(upper[open])) ++open;
    if (open >= upper.size() || upper[open] != '(') continue;
    std::vector<std::string> args;
    if (!SplitArguments(triggerSource, open, args) || args.size() != laCount) continue;
    TNvCaptureCall call;
    bool ok = NameArgument(args[laTableName], call.table) && !call.table.empty();
    for (size_t n = 0; n < confsql::kKeyColumns && ok; ++n)
      ok = NameArgument(args[laPk1Name + kKeyArguments * n], call.pkNames[n]);
    for (size_t n = 0; n < confsql::kKeyColumns && ok; ++n)
      ok = NameArgument(args[laGen1Name + kGenArguments * n], call.genNames[n]);
    ok = ok && NameArgument(args[laRefField], call.refField);
    // A row change logs no statement; a wrapper's call does.
    ok = ok && UpperCase(args[laProcedureStatement]) == "NULL";
    if (ok) calls.push_back(call);
  }
  return calls;
}

void AddCaptureExpressions(const std::string& triggerSource, TNvTableCapture& capture) {
  static const std::string head = "RPL$QUOTE_STR(";
  static const std::string tail = ") INTO :QUOTEDVALUE;";
  const std::string upper = UpperCase(triggerSource);
  for (size_t at = upper.find(head); at != std::string::npos; at = upper.find(head, at + head.size())) {
    const size_t start = at + head.size();
    const size_t end = upper.find(tail, start);
    if (end == std::string::npos) break;
    const std::string expr = Trim(triggerSource.substr(start, end - start));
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

bool IsWrapperOf(const std::string& procedureSource, const std::string& base, std::string& procedure) {
  static const std::string logCall = "EXECUTE PROCEDURE RPL$GENERATE_LOG (";
  const std::string upper = UpperCase(procedureSource);
  // The statement it builds calls the wrapper itself.
  const std::string own = "'EXECUTE PROCEDURE " + UpperCase(base);
  const size_t stmt = upper.find(own);
  if (stmt == std::string::npos) return false;
  const size_t next = stmt + own.size();
  if (next < upper.size() && IsIdentifierChar(upper[next])) return false;
  const size_t at = upper.find(logCall);
  if (at == std::string::npos) return false;
  const size_t lit = at + logCall.size();
  if (lit >= procedureSource.size() || procedureSource[lit] != '\'') return false;
  size_t litEnd = lit;
  if (!ReadQuoted(procedureSource, litEnd)) return false;
  return NameArgument(procedureSource.substr(lit, litEnd - lit), procedure) && !procedure.empty();
}

bool IsSchemaObject(const std::string& name) {
  const std::string n = Trim(name);
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    if (SameText(n, confsql::SchemaObjectName(static_cast<confsql::TNvSchemaObject>(i)))) return true;
  return false;
}

bool IsReplicationTable(const std::string& name) {
  const std::string n = UpperCase(Trim(name));
  return IsSchemaObject(n) || n.rfind("RPL$", 0) == 0;
}

}  // namespace replidex
