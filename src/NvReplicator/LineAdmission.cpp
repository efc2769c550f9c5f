// The admission of loaded RPL$LOG rows: each field against what the capture
// of both databases writes, read from their catalogues once per run.
#include "NvReplicator/LineAdmission.h"

#include <algorithm>
#include <cmath>

#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

// The characters of a key or reference value the log holds.
constexpr int kLogValueChars = 50;
const char kSep = '\x01';

const char* SideName(bool local) { return local ? "local" : "remote"; }

std::string Ordinal(size_t n) { return n == 0 ? "first" : n == 1 ? "second" : "third"; }

std::string Names(const std::array<std::string, 3>& names) {
  std::string out;
  for (const auto& n : names)
    if (!n.empty()) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

std::string PriorityText(const std::optional<int>& p) { return p ? std::to_string(*p) : "none"; }

// The priority a row carries: none for null, nothing for a text that is not
// an integer as the engine writes one.
bool RowPriority(const TNvLogValue& v, std::optional<int>& priority) {
  if (v.null) {
    priority.reset();
    return true;
  }
  std::string key, why;
  if (!CanonicalKeyText(TNvColumnType{8, 0, 0}, 3, TNvTextCount::Bytes, 50, v.text, key, why)) return false;
  priority = std::stoi(v.text);
  return true;
}

// The arguments of a statement already known to be a wrapper call, each as
// written; false when they are not separated as a wrapper writes them.
bool WrapperArguments(const std::string& statement, std::string& base, std::vector<std::string>& args) {
  static const std::string prefix = "EXECUTE PROCEDURE ";
  size_t i = prefix.size();
  const size_t start = i;
  while (i < statement.size() && sqllex::IsIdentifierChar(statement[i])) ++i;
  base = statement.substr(start, i - start);
  if (i == statement.size()) return true;
  if (statement[i] != '(' || statement.back() != ')') return false;
  ++i;
  while (i < statement.size()) {
    const size_t argStart = i;
    if (!sqllex::ReadLiteral(statement, i)) return false;
    args.push_back(statement.substr(argStart, i - argStart));
    if (statement.compare(i, 2, ", ") == 0) {
      i += 2;
      continue;
    }
    return i + 1 == statement.size() && statement[i] == ')';
  }
  return false;
}

bool IsTextType(int fieldType) { return fieldType == 14 || fieldType == 37 || fieldType == 40; }

// An integer in its one spelling: an optional '-', digits without a
// leading zero (0 alone), at most 17 of them.
bool IntegerText(const std::string& s, long long& value) {
  const size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
  const size_t digits = s.size() - start;
  if (digits == 0 || digits > 17 || (s[start] == '0' && (digits > 1 || start > 0))) return false;
  for (size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  value = std::stoll(s);
  return true;
}

// The exact text a wrapper writes for a floating argument other than zero:
// "M * power(2e0, Q)", M from 2^52 to 2^53 - 1 (from 1 at Q = -1074, the
// doubles below the normal ones), Q up to 971; for a FLOAT a value a float
// holds. One text for each value.
bool ExactFloatText(const std::string& s, bool single) {
  static const std::string mid = " * power(2e0, ";
  const size_t at = s.find(mid);
  if (at == std::string::npos || s.back() != ')') return false;
  const size_t q0 = at + mid.size();
  long long m = 0, q = 0;
  if (!IntegerText(s.substr(0, at), m) || !IntegerText(s.substr(q0, s.size() - 1 - q0), q)) return false;
  const long long magnitude = m < 0 ? -m : m;
  if (m == 0 || magnitude >= (1LL << 53) || q < -1074 || q > 971) return false;
  if (q > -1074 && magnitude < (1LL << 52)) return false;
  if (!single) return true;
  const double v = std::ldexp(static_cast<double>(m), static_cast<int>(q));
  const float f = static_cast<float>(v);
  return std::isfinite(f) && static_cast<double>(f) == v;
}

// DOUBLE PRECISION and FLOAT (not a NUMERIC of dialect 1 kept as a double).
bool IsFloatingType(const TNvColumnType& type) {
  return (type.fieldType == 27 || type.fieldType == 10 || type.fieldType == 11) && type.scale == 0;
}
bool IsQuotedType(int fieldType) {
  return IsTextType(fieldType) || fieldType == 12 || fieldType == 13 || fieldType == 35;
}

}  // namespace

TNvLineAdmission::TNvLineAdmission(TCatalogue catalogue) : catalogue_(std::move(catalogue)) {}

void TNvLineAdmission::Reset(const std::string& localCharSet, const std::string& remoteCharSet) {
  sides_[0] = TSide();
  sides_[1] = TSide();
  charsets_[0] = UpperCase(Trim(localCharSet));
  charsets_[1] = UpperCase(Trim(remoteCharSet));
}

namespace {

// What counts as one of a text of the capture, hashed: the catalogue rows
// whose change can change a row's admission.
std::string Hashed(const std::string& what) {
  return "count(*) || ':' || coalesce(sum(mod(hash(" + what + "), 1000000007)), 0)";
}

const std::string kCaptureTriggers =
    "rdb$triggers t where t.rdb$relation_name is not null and coalesce(t.rdb$trigger_inactive, 0) = 0 and "
    "t.rdb$trigger_source containing 'RPL$GENERATE_LOG'";
const std::string kWrappers = "rdb$procedures p where p.rdb$procedure_source containing 'RPL$GENERATE_LOG'";

// One statement per side and run: the database's dialect, how the texts it
// sends count their characters, the tables with an active capture trigger,
// the wrapper procedures, and the hashes of all that decides a row's
// admission.
const std::string kSideSql =
    "select (select mon$sql_dialect from mon$database) as D, (select trim(cs.rdb$character_set_name) || ':' || "
    "cs.rdb$bytes_per_character from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
    "rf.rdb$field_source join rdb$character_sets cs on cs.rdb$character_set_id = coalesce(f.rdb$character_set_id, 0) "
    "where rf.rdb$relation_name = 'RPL$LOG' and rf.rdb$field_name = 'PK1_VALUE') as LOG_CS, (select "
    "rdb$bytes_per_character from rdb$character_sets where rdb$character_set_name = :cs) as CONN_BYTES, (select "
    "list(distinct trim(t.rdb$relation_name), ascii_char(1)) from " +
    kCaptureTriggers + ") as TABLES, (select list(trim(p.rdb$procedure_name), ascii_char(1)) from " + kWrappers +
    ") as WRAPPERS, (select " +
    Hashed("t.rdb$trigger_name || ':' || coalesce(t.rdb$trigger_inactive, 0) || ':' || coalesce(t.rdb$relation_name, "
           "'') || ':' || t.rdb$trigger_source") +
    " from rdb$triggers t where t.rdb$trigger_source containing 'RPL$GENERATE_LOG') as H_TRIGGERS, (select " +
    Hashed("p.rdb$procedure_name || ':' || p.rdb$procedure_source") + " from " + kWrappers +
    ") as H_WRAPPERS, (select " +
    Hashed("rf.rdb$relation_name || ':' || rf.rdb$field_name || ':' || f.rdb$field_type || ':' || "
           "coalesce(f.rdb$field_scale, 0) || ':' || coalesce(f.rdb$character_length, 0)") +
    " from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source where "
    "rf.rdb$relation_name in (select t.rdb$relation_name from rdb$triggers t where t.rdb$trigger_source containing "
    "'RPL$GENERATE_LOG')) as H_COLUMNS, (select " +
    Hashed("c.rdb$relation_name || ':' || s.rdb$field_name || ':' || coalesce(s.rdb$field_position, 0)") +
    " from rdb$relation_constraints c join rdb$index_segments s on s.rdb$index_name = c.rdb$index_name where "
    "c.rdb$constraint_type = 'PRIMARY KEY') as H_KEYS, (select " +
    Hashed("pp.rdb$procedure_name || ':' || pp.rdb$parameter_number || ':' || pp.rdb$parameter_type || ':' || "
           "f.rdb$field_type || ':' || coalesce(f.rdb$field_scale, 0) || ':' || coalesce(f.rdb$character_length, 0)") +
    " from rdb$procedure_parameters pp join rdb$fields f on f.rdb$field_name = pp.rdb$field_source where "
    "pp.rdb$procedure_name in (select p.rdb$procedure_name from " +
    kWrappers + ")) as H_PARAMETERS from rdb$database";

std::set<std::string> Split(const std::string& list) {
  std::set<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\x01', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.insert(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

TNvLineAdmission::TSide& TNvLineAdmission::Side(bool local) {
  TSide& s = sides_[local ? 0 : 1];
  if (s.read) return s;
  const std::string& charset = charsets_[local ? 0 : 1];
  TNvQuery* q = catalogue_(local);
  q->SetSQL(kSideSql);
  q->GetParam("cs")->SetAsString(charset);
  q->Exec();
  s.dialect = q->GetField("D")->GetAsInteger() == 1 ? 1 : 3;
  const std::string logCs = UpperCase(Trim(q->GetField("LOG_CS")->GetAsString()));
  const bool connSingle = q->GetField("CONN_BYTES")->GetAsInteger() == 1;
  s.captured = Split(q->GetField("TABLES")->GetAsString());
  s.wrappers = Split(q->GetField("WRAPPERS")->GetAsString());
  s.fingerprint = std::to_string(s.dialect) + ':' + logCs;
  for (const char* h : {"H_TRIGGERS", "H_WRAPPERS", "H_COLUMNS", "H_KEYS", "H_PARAMETERS"})
    s.fingerprint += '\x01' + q->GetField(h)->GetAsString();
  q->Close();
  auto utf8 = [](const std::string& cs) { return cs == "UTF8" || cs == "UTF-8" || cs == "UNICODE_FSS"; };
  const std::string logName = logCs.substr(0, logCs.find(':'));
  const bool logSingle = logCs.size() > 2 && logCs.compare(logCs.size() - 2, 2, ":1") == 0;
  // The texts arrive in the connection's character set, or as the log
  // stores them when the connection has none.
  if (utf8(charset)) s.count = TNvTextCount::Utf8;
  else if (!charset.empty() && charset != "NONE") s.count = connSingle ? TNvTextCount::Bytes : TNvTextCount::Unknown;
  else if (utf8(logName)) s.count = TNvTextCount::Utf8;
  else s.count = logSingle ? TNvTextCount::Bytes : TNvTextCount::Unknown;
  s.read = true;
  return s;
}

const TNvTableCapture& TNvLineAdmission::Table(bool local, const std::string& name) {
  TSide& side = Side(local);
  auto it = side.tables.find(name);
  if (it != side.tables.end()) return it->second;
  TNvTableCapture c;
  if (!side.captured.count(name)) return side.tables.emplace(name, std::move(c)).first->second;
  // One statement: the sources of its active capture triggers, then its
  // columns with their types and their place in its primary key.
  TNvQuery* q = catalogue_(local);
  q->SetSQL(
      "select 0 as KIND, t.rdb$trigger_source as S, cast(null as integer) as FT, cast(null as integer) as SC, "
      "cast(null as integer) as CL, cast(null as integer) as PK from rdb$triggers t where t.rdb$relation_name = :name "
      "and coalesce(t.rdb$trigger_inactive, 0) = 0 and t.rdb$trigger_source containing 'RPL$generate_log' union all "
      "select 1, rf.rdb$field_name, f.rdb$field_type, f.rdb$field_scale, f.rdb$character_length, (select "
      "s.rdb$field_position from rdb$relation_constraints c join rdb$index_segments s on s.rdb$index_name = "
      "c.rdb$index_name where c.rdb$relation_name = rf.rdb$relation_name and c.rdb$constraint_type = 'PRIMARY KEY' "
      "and s.rdb$field_name = rf.rdb$field_name) from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
      "rf.rdb$field_source where rf.rdb$relation_name = :name");
  q->GetParam("name")->SetAsString(name);
  q->Exec();
  std::map<std::string, TNvColumnType> types;
  std::map<int, std::string> primaryAt;
  for (; q->GetActive() && !q->GetEof(); q->Next()) {
    if (q->GetFieldByIndex(0)->GetAsInteger() == 1) {
      const std::string column = Trim(q->GetFieldByIndex(1)->GetAsString());
      types[column] = TNvColumnType{q->GetFieldByIndex(2)->GetAsInteger(), q->GetFieldByIndex(3)->GetAsInteger(),
                                    q->GetFieldByIndex(4)->GetAsInteger()};
      if (!q->GetFieldByIndex(5)->GetIsNull()) primaryAt[q->GetFieldByIndex(5)->GetAsInteger()] = column;
      continue;
    }
    const std::string source = q->GetFieldByIndex(1)->GetAsString();
    bool logsTable = false;
    for (const TNvCaptureCall& call : CaptureCalls(source)) {
      if (call.table != name) continue;
      logsTable = true;
      if (!c.captured) {
        c.call = call;
        c.captured = true;
      } else if (call.pkNames != c.call.pkNames || call.genNames != c.call.genNames ||
                 call.refField != c.call.refField) {
        c.refusal = "its capture triggers log different key or reference columns";
      }
      if (std::find(c.priorities.begin(), c.priorities.end(), call.priority) == c.priorities.end())
        c.priorities.push_back(call.priority);
    }
    if (logsTable) AddCaptureExpressions(source, c);
  }
  q->Close();
  if (c.captured && c.refusal.empty()) {
    std::vector<std::string> primary;
    for (const auto& [at, column] : primaryAt) primary.push_back(column);
    std::vector<std::string> configured;
    for (const auto& n : c.call.pkNames)
      if (!n.empty()) configured.push_back(n);
    bool same = configured.size() == primary.size() && !primary.empty();
    for (const auto& n : configured)
      if (std::find(primary.begin(), primary.end(), n) == primary.end()) same = false;
    if (primary.empty()) {
      c.keyRefusal = "the table has no primary key in the " + std::string(SideName(local)) + " database";
    } else if (!same) {
      std::string pk;
      for (const auto& n : primary) pk += (pk.empty() ? "" : ", ") + n;
      c.keyRefusal = "the key columns it is replicated with (" + Names(c.call.pkNames) + ") are not its primary key (" +
                     pk + ") in the " + SideName(local) + " database";
    }
    for (size_t n = 0; n < confsql::kKeyColumns; ++n)
      if (!c.call.pkNames[n].empty()) c.keyTypes[n] = types[c.call.pkNames[n]];
    if (c.refusal.empty() && !c.call.refField.empty()) {
      auto ref = types.find(c.call.refField);
      if (ref == types.end())
        c.refusal = "its reference column " + c.call.refField + " is not a column of the table in the " +
                    SideName(local) + " database";
      else c.refType = ref->second;
    }
  }
  return side.tables.emplace(name, std::move(c)).first->second;
}

const TNvWrapperCapture& TNvLineAdmission::Wrapper(bool local, const std::string& base) {
  TSide& side = Side(local);
  auto it = side.wrapperCaptures.find(base);
  if (it != side.wrapperCaptures.end()) return it->second;
  TNvWrapperCapture w;
  if (side.wrappers.count(base)) {
    TNvQuery* q = catalogue_(local);
    q->SetSQL("select rdb$procedure_source from rdb$procedures where rdb$procedure_name = :name");
    q->GetParam("name")->SetAsString(base);
    q->Exec();
    if (q->GetActive() && !q->GetEof()) ReadWrapper(q->GetField("RDB$PROCEDURE_SOURCE")->GetAsString(), base, w);
    q->Close();
  }
  if (w.wrapper) {
    TNvQuery* q = catalogue_(local);
    q->SetSQL(
        "select f.rdb$field_type, f.rdb$field_scale, f.rdb$character_length from rdb$procedure_parameters pp join "
        "rdb$fields f on f.rdb$field_name = pp.rdb$field_source where pp.rdb$procedure_name = :name and "
        "pp.rdb$parameter_type = 0 order by pp.rdb$parameter_number");
    q->GetParam("name")->SetAsString(base);
    q->Exec();
    for (; q->GetActive() && !q->GetEof(); q->Next())
      w.inputs.push_back(TNvColumnType{q->GetFieldByIndex(0)->GetAsInteger(), q->GetFieldByIndex(1)->GetAsInteger(),
                                       q->GetFieldByIndex(2)->GetAsInteger()});
    q->Close();
  }
  return side.wrapperCaptures.emplace(base, std::move(w)).first->second;
}

TNvAdmission TNvLineAdmission::Admit(const TNvLogRow& row, bool local) {
  TNvAdmission a;
  if (!row.statement.null) a.refusal = AdmitCall(row, local);
  else a.refusal = AdmitTable(row, local, a.key);
  if (!a.Admitted()) a.key.clear();
  return a;
}

std::string TNvLineAdmission::AdmitTable(const TNvLogRow& row, bool local, std::string& key) {
  const std::string& table = row.table.text;
  if (row.table.null || table.empty()) return "it names no table";
  if (!IsPlainIdentifier(table)) return "its TABLE_NAME is not a plain identifier";
  if (IsReplicationTable(table)) return "it is a table of the replication itself";
  for (bool side : {local, !local}) {
    const TNvTableCapture& c = Table(side, table);
    if (!c.captured)
      return std::string("the table is not replicated (no active capture trigger of the ") + SideName(side) +
             " database logs it)";
    if (!c.refusal.empty()) return c.refusal;
  }
  const TNvTableCapture& c = Table(local, table);
  // The key names a line is found by must be the origin's primary key; the
  // destination is written by the same names, whatever its constraints.
  if (!c.keyRefusal.empty()) return c.keyRefusal;
  const TNvTableCapture& other = Table(!local, table);
  if (c.call.pkNames != other.call.pkNames || c.call.refField != other.call.refField)
    return "the capture triggers of the local and the remote database log different key or reference columns";

  // The names, exactly as the capture writes them (null where it has none).
  auto name = [](const TNvLogValue& v, const std::string& expected) {
    return expected.empty() ? v.null : !v.null && v.text == expected;
  };
  if (!name(row.refField, c.call.refField))
    return c.call.refField.empty()
               ? "its REF_FIELD is set, but the table is not replicated by a reference column"
               : "its REF_FIELD is not the reference column the table is replicated by (" + c.call.refField + ")";
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string col = "PK" + std::to_string(n + 1) + "_NAME";
    if (!name(row.pkName[n], c.call.pkNames[n]))
      return c.call.pkNames[n].empty()
                 ? "its " + col + " is set, but the table has no " + Ordinal(n) + " key column"
                 : "its " + col + " is not the key column the table is replicated with (" + c.call.pkNames[n] + ")";
  }
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string col = "GEN" + std::to_string(n + 1) + "_NAME";
    if (!name(row.genName[n], c.call.genNames[n]))
      return c.call.genNames[n].empty()
                 ? "its " + col + " is set, but the table has no " + Ordinal(n) + " generated column"
                 : "its " + col + " is not the generated column of the table (" + c.call.genNames[n] + ")";
  }
  std::optional<int> priority;
  if (!RowPriority(row.priority, priority) ||
      std::find(c.priorities.begin(), c.priorities.end(), priority) == c.priorities.end()) {
    std::string written;
    for (const auto& p : c.priorities) written += (written.empty() ? "" : ", ") + PriorityText(p);
    return "its PRIORITY is not the one the capture of the table writes (" + written + ")";
  }
  for (int p = 0; p < 6; ++p) {
    const TNvLogValue& v = p < 3 ? row.pkGen[static_cast<size_t>(p)] : row.genValue[static_cast<size_t>(p - 3)];
    if (v.null) continue;
    const std::string col = p < 3 ? "PK" + std::to_string(p + 1) + "_GEN" : "GEN" + std::to_string(p - 2) + "_VALUE";
    bool known = false;
    if (!c.unreadable[static_cast<size_t>(p)] && v.text == Trim(v.text))
      for (const auto& tmpl : c.templates[static_cast<size_t>(p)])
        if (confsql::MatchesGeneratorTemplate(tmpl, v.text)) known = true;
    if (!known) return col + " is not an expression the capture of the table writes";
  }

  // The values, in the text of their columns' types.
  const TSide& side = Side(local);
  std::string why;
  key = table;
  key += kSep;
  // A row with a reference value is loaded without its key values.
  const bool refRow = !row.refValue.text.empty();
  if (!c.call.refField.empty()) {
    if (!refRow) return "its REF_VALUE is null: a row without a reference value is not replicated";
    std::string ref;
    if (!CanonicalKeyText(c.refType, side.dialect, side.count, kLogValueChars, row.refValue.text, ref, why))
      return "its REF_VALUE " + why;
    key += ref;
    key += kSep;
    key += kSep;
    key += kSep;
    return std::string();
  }
  if (refRow) return "its REF_VALUE is set, but the table is not replicated by a reference column";
  key += kSep;
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string col = "PK" + std::to_string(n + 1) + "_VALUE";
    const TNvLogValue& v = row.pkValue[n];
    if (c.call.pkNames[n].empty()) {
      if (!v.null) return "its " + col + " is set, but the table has no " + Ordinal(n) + " key column";
    } else {
      if (v.null) return "its " + col + " is null";
      std::string k;
      if (!CanonicalKeyText(c.keyTypes[n], side.dialect, side.count, kLogValueChars, v.text, k, why))
        return "its " + col + " " + why;
      key += k;
    }
    if (n + 1 < confsql::kKeyColumns) key += kSep;
  }
  return std::string();
}

std::string TNvLineAdmission::AdmitCall(const TNvLogRow& row, bool local) {
  const std::string& proc = row.table.text;
  const std::string& statement = row.statement.text;
  if (row.table.null || Trim(proc).empty()) return "it names no procedure";
  if (!IsWrapperStatement(statement) || statement != Trim(statement))
    return "its statement is not a call of a procedure with literal arguments";
  if (IsSchemaObject(proc)) return "it names a procedure of the replication itself";
  std::string base;
  std::vector<std::string> args;
  const bool separated = WrapperArguments(statement, base, args);
  if (IsSchemaObject(base)) return "it calls " + base + ", a procedure of the replication itself";
  for (bool side : {local, !local}) {
    const TNvWrapperCapture& w = Wrapper(side, base);
    if (!w.wrapper)
      return "it calls " + base + ", which is not a wrapper of a replicated procedure in the " + SideName(side) +
             " database";
    if (w.procedure != proc)
      return "it calls " + base + ", the wrapper of " + w.procedure + " in the " + SideName(side) + " database";
  }
  const TNvWrapperCapture& w = Wrapper(local, base);
  // Every field but the call number is left null by a wrapper.
  auto unset = [&](const TNvLogValue& v, const std::string& col) -> std::string {
    return v.null || v.text.empty() ? std::string() : "its " + col + " is set, which a wrapper never writes";
  };
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string d = std::to_string(n + 1);
    for (const auto& [v, col] : {std::pair<const TNvLogValue&, std::string>{row.pkName[n], "PK" + d + "_NAME"},
                                 {row.pkGen[n], "PK" + d + "_GEN"},
                                 {row.genName[n], "GEN" + d + "_NAME"},
                                 {row.genValue[n], "GEN" + d + "_VALUE"}}) {
      if (!v.null) return "its " + col + " is set, which a wrapper never writes";
    }
    if (n > 0) {
      const std::string why = unset(row.pkValue[n], "PK" + d + "_VALUE");
      if (!why.empty()) return why;
    }
  }
  if (!row.refField.null) return "its REF_FIELD is set, which a wrapper never writes";
  if (!row.refValue.text.empty()) return "its REF_VALUE is set, which a wrapper never writes";
  const TNvLogValue& number = row.pkValue[0];
  if (number.null || number.text.empty()) return "it has no call number (PK1_VALUE)";
  std::string k, why;
  if (!CanonicalKeyText(TNvColumnType{8, 0, 0}, 3, TNvTextCount::Bytes, kLogValueChars, number.text, k, why))
    return "its call number (PK1_VALUE) " + why;
  std::optional<int> priority;
  if (!RowPriority(row.priority, priority) || priority != w.priority)
    return "its PRIORITY is not the one the wrapper writes (" + PriorityText(w.priority) + ")";
  if (!separated) return "its PROCEDURE_STATEMENT is not written as the wrapper writes it";
  for (bool side : {local, !local}) {
    const size_t inputs = Wrapper(side, base).inputs.size();
    if (args.size() != inputs)
      return "it passes " + std::to_string(args.size()) + " arguments to " + base + ", which takes " +
             std::to_string(inputs);
  }
  // Each argument as the wrapper writes a value of its parameter's type: a
  // text, date or time between quotes, a number bare.
  const TSide& s = Side(local);
  for (size_t a = 0; a < args.size(); ++a) {
    const TNvColumnType& type = w.inputs[a];
    const std::string& arg = args[a];
    // A parameter of a type whose text is not known here passes as the
    // literal it is; a null argument is written as null.
    if (!KnownKeyType(type) || arg == "null") continue;
    std::string text = arg;
    bool ok = true;
    if (IsQuotedType(type.fieldType)) {
      size_t i = 0;
      ok = sqllex::ReadQuoted(arg, i, '\'', &text) && i == arg.size();
    } else if (IsFloatingType(type) && arg.find(' ') != std::string::npos) {
      // The exact form of a floating value (zero keeps the engine's text).
      if (ExactFloatText(arg, type.fieldType == 10)) continue;
      ok = false;
    } else {
      ok = !arg.empty() && arg[0] != '\'';
    }
    // A CHAR parameter holds its value padded; the statement has room for
    // all of it.
    std::string comparable;
    if (ok) ok = CanonicalKeyText(type, s.dialect, s.count, 32765, text, comparable, why);
    if (!ok)
      return "its argument " + std::to_string(a + 1) + " is not the text the wrapper writes for a value of type " +
             ColumnTypeName(type);
  }
  return std::string();
}

std::string TNvLineAdmission::Fingerprint() {
  return charsets_[0] + kSep + charsets_[1] + kSep + Side(true).fingerprint + kSep + Side(false).fingerprint;
}

}  // namespace replidex
