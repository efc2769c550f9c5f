// The replicator's check of a log line against what the change capture of its
// origin database writes: the table's triggers (their names, expressions and
// the table's primary key) or the procedure's wrapper, read from the
// catalogue once per table and run. Nothing of a refused line is executed.
#include <replidex/NvReplicator/NvReplicator.h>

#include <algorithm>

#include <replidex/NvLog/NvLog.h>

namespace replidex {

namespace {

std::string Names(const std::array<std::string, 3>& names) {
  std::string out;
  for (const auto& n : names)
    if (!n.empty()) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

// The literal arguments of a statement already known to be a wrapper call.
int ArgumentCount(const std::string& statement) {
  const size_t open = statement.find('(');
  if (open == std::string::npos) return 0;
  int count = 0;
  bool any = false;
  for (size_t i = open + 1; i < statement.size();) {
    const char c = statement[i];
    if (c == '\'') {
      if (!sqllex::ReadQuoted(statement, i)) i = statement.size();
      any = true;
      continue;
    }
    if (c == ',') ++count;
    else if (c != ' ' && c != ')' && c != '\t') any = true;
    ++i;
  }
  return any ? count + 1 : 0;
}

}  // namespace

const TNvTableCapture& TNvReplicator::TableCapture(TNvDBParams* side, const std::string& table) {
  const auto key = std::make_pair(side, table);
  auto it = table_captures_.find(key);
  if (it != table_captures_.end()) return it->second;

  TNvTableCapture c;
  ExecOn(CatalogueQuery, side);
  CatalogueQuery->SetSQL(
      "select rdb$trigger_source from rdb$triggers where rdb$relation_name = :name and rdb$trigger_source "
      "containing 'RPL$generate_log'");
  CatalogueQuery->GetParam("name")->SetAsString(table);
  CatalogueQuery->Exec();
  while (CatalogueQuery->GetActive() && !CatalogueQuery->GetEof()) {
    const std::string source = CatalogueQuery->GetField("RDB$TRIGGER_SOURCE")->GetAsString();
    bool logsTable = false;
    for (const TNvCaptureCall& call : CaptureCalls(source)) {
      if (call.table != table) continue;
      logsTable = true;
      if (!c.captured) {
        c.call = call;
        c.captured = true;
      } else if (call.pkNames != c.call.pkNames || call.genNames != c.call.genNames ||
                 call.refField != c.call.refField) {
        c.refusal = "its capture triggers log different key or reference columns";
      }
    }
    if (logsTable) AddCaptureExpressions(source, c);
    CatalogueQuery->Next();
  }
  CatalogueQuery->Close();

  if (c.captured && c.refusal.empty()) {
    ExecOn(CatalogueQuery, side);
    CatalogueQuery->SetSQL(
        "select s.rdb$field_name from rdb$relation_constraints c join rdb$index_segments s on s.rdb$index_name = "
        "c.rdb$index_name where c.rdb$relation_name = :name and c.rdb$constraint_type = 'PRIMARY KEY' "
        "order by s.rdb$field_position");
    CatalogueQuery->GetParam("name")->SetAsString(table);
    CatalogueQuery->Exec();
    std::vector<std::string> primary;
    while (CatalogueQuery->GetActive() && !CatalogueQuery->GetEof()) {
      primary.push_back(Trim(CatalogueQuery->GetField("RDB$FIELD_NAME")->GetAsString()));
      CatalogueQuery->Next();
    }
    CatalogueQuery->Close();
    std::vector<std::string> configured;
    for (const auto& n : c.call.pkNames)
      if (!n.empty()) configured.push_back(n);
    bool same = configured.size() == primary.size() && !primary.empty();
    for (const auto& n : configured)
      if (std::find(primary.begin(), primary.end(), n) == primary.end()) same = false;
    if (primary.empty()) {
      c.refusal = "the table has no primary key";
    } else if (!same) {
      std::string pk;
      for (const auto& n : primary) pk += (pk.empty() ? "" : ", ") + n;
      c.refusal = "the key columns it is replicated with (" + Names(c.call.pkNames) + ") are not its primary key (" +
                  pk + ")";
    }
  }
  return table_captures_.emplace(key, std::move(c)).first->second;
}

const TNvWrapperCapture& TNvReplicator::WrapperCapture(TNvDBParams* side, const std::string& base) {
  const auto key = std::make_pair(side, base);
  auto it = wrapper_captures_.find(key);
  if (it != wrapper_captures_.end()) return it->second;
  TNvWrapperCapture w;
  ExecOn(CatalogueQuery, side);
  CatalogueQuery->SetSQL("select rdb$procedure_source from rdb$procedures where rdb$procedure_name = :name");
  CatalogueQuery->GetParam("name")->SetAsString(base);
  CatalogueQuery->Exec();
  if (CatalogueQuery->GetActive() && !CatalogueQuery->GetEof())
    w.wrapper = IsWrapperOf(CatalogueQuery->GetField("RDB$PROCEDURE_SOURCE")->GetAsString(), base, w.procedure);
  CatalogueQuery->Close();
  if (w.wrapper) {
    ExecOn(CatalogueQuery, side);
    CatalogueQuery->SetSQL("select count(*) as N from rdb$procedure_parameters where rdb$procedure_name = :name and "
                           "rdb$parameter_type = 0");
    CatalogueQuery->GetParam("name")->SetAsString(base);
    CatalogueQuery->Exec();
    w.inputs = CatalogueQuery->GetField("N")->GetAsInteger();
    CatalogueQuery->Close();
  }
  return wrapper_captures_.emplace(key, std::move(w)).first->second;
}

bool TNvReplicator::LineRefused() {
  auto* log = dynamic_cast<TNvLog*>(log_);
  return log && !log->FBN("REFUSAL").empty();
}

void TNvReplicator::CheckLoadedWhole() {
  auto* log = dynamic_cast<TNvLog*>(log_);
  if (!log) return;
  const std::string refusal = log->FBN("REFUSAL");
  if (refusal.empty()) return;
  const std::string table = Trim(log->FBN("TABLE_NAME"));
  const bool procedure = !Trim(log->FBN("PROCEDURE_STATEMENT")).empty();
  throw EReplError(std::string("The log line of ") + (procedure ? "procedure " : "table ") + table +
                   " was refused: " + refusal + "!");
}

void TNvReplicator::CheckCapturedLine() {
  const std::string table = Trim(log_->FBN("TABLE_NAME"));
  auto fail = [&](const std::string& what) {
    throw EReplError("The log line of table " + table + " was refused: " + what + "!");
  };
  if (IsReplicationTable(table)) fail("it is a table of the replication itself");
  TNvDBParams* origin = log_->GetdpOrigine();
  const std::string sideName = origin == LocalDB() ? "local" : "remote";
  const TNvTableCapture& c = TableCapture(origin, table);
  if (!c.captured) fail("the table is not replicated (no capture trigger of the " + sideName + " database logs it)");
  if (!c.refusal.empty()) fail(c.refusal);
  std::array<std::string, 3> keys, gens;
  for (int n = 0; n < 3; ++n) {
    const std::string d = std::to_string(n + 1);
    keys[n] = Trim(log_->FBN("PK" + d + "_NAME"));
    gens[n] = Trim(log_->FBN("GEN" + d + "_NAME"));
  }
  const std::string ref = Trim(log_->FBN("REF_FIELD"));
  if (ref != c.call.refField) {
    if (c.call.refField.empty()) fail("the table is not replicated by a reference column, the line names " + ref);
    if (ref.empty()) fail("the table is replicated by its reference column " + c.call.refField);
    fail("the table is replicated by its reference column " + c.call.refField + ", not " + ref);
  }
  if (keys != c.call.pkNames)
    fail("its key columns (" + Names(keys) + ") are not those the table is replicated with (" + Names(c.call.pkNames) +
         ")");
  if (gens != c.call.genNames)
    fail("its generated columns (" + Names(gens) + ") are not those the table is replicated with (" +
         Names(c.call.genNames) + ")");
  static const char* const columns[] = {"PK1_GEN", "PK2_GEN", "PK3_GEN", "GEN1_VALUE", "GEN2_VALUE", "GEN3_VALUE"};
  for (int p = 0; p < 6; ++p) {
    const std::string expr = Trim(log_->FBN(columns[p]));
    if (expr.empty()) continue;
    bool known = false;
    for (const auto& tmpl : c.templates[p])
      if (confsql::MatchesGeneratorTemplate(tmpl, expr)) known = true;
    if (!known) fail(std::string(columns[p]) + " is not an expression the capture of the table writes");
  }
}

void TNvReplicator::CheckProcedureLine(const std::string& statement, const std::string& procedure) {
  CheckProcedureStatement(statement, procedure);
  const std::string proc = Trim(procedure);
  auto fail = [&](const std::string& what) {
    throw EReplError("The log line of procedure " + proc + " was refused: " + what + "!");
  };
  if (proc.empty()) fail("it names no procedure");
  if (IsSchemaObject(proc)) fail("it names a procedure of the replication itself");
  // The statement's shape is checked: the called name follows the prefix.
  const std::string s = Trim(statement);
  size_t i = std::string("EXECUTE PROCEDURE ").size();
  const size_t start = i;
  while (i < s.size() && s[i] != '(' && s[i] != ' ') ++i;
  const std::string base = s.substr(start, i - start);
  if (IsSchemaObject(base)) fail("it calls " + base + ", a procedure of the replication itself");
  for (TNvDBParams* side : {log_->GetdpOrigine(), log_->GetdpDest()}) {
    const std::string sideName = side == LocalDB() ? "local" : "remote";
    const TNvWrapperCapture& w = WrapperCapture(side, base);
    if (!w.wrapper)
      fail("it calls " + base + ", which is not a wrapper of a replicated procedure in the " + sideName + " database");
    if (w.procedure != proc)
      fail("it calls " + base + ", the wrapper of " + w.procedure + " in the " + sideName + " database");
    if (side == log_->GetdpDest() && ArgumentCount(s) != w.inputs)
      fail("it passes " + std::to_string(ArgumentCount(s)) + " arguments to " + base + ", which takes " +
           std::to_string(w.inputs));
  }
}

}  // namespace replidex
